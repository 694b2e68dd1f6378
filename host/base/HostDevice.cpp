/*
 * Gives the host a stable device UUID kept in the trust store's settings, and builds the
 * DeviceInfo record from it and the machine's description.
 */
#include "host/base/HostDevice.h"

#include "host/base/TrustStore.h"

namespace zelto {

Uuid HostDevice::id(TrustStore& trustStore) {
    // A UUID already stored is returned without an update.
    if (auto id = trustStore.settings().hostDeviceID)
        return *id;
    Uuid result;
    trustStore.updateSettings([&](HostSettings& settings) {
        // Checked again inside the update, since another caller may have stored one after the read
        // above; the first stored UUID wins.
        if (!settings.hostDeviceID)
            settings.hostDeviceID = Uuid::random();
        result = *settings.hostDeviceID;
    });
    return result;
}

DeviceInfo HostDevice::info(TrustStore& trustStore, const Description& description) {
    DeviceInfo info;
    info.name = description.computerName.empty() ? kFallbackHostName : description.computerName;
    info.model = description.hardwareModel.empty() ? kFallbackHostName : description.hardwareModel;
    info.osVersion = description.osVersion;
    info.deviceID = id(trustStore);
    return info;
}

} // namespace zelto
