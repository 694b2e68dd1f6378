#pragma once
// The host as a device its clients know: a UUID made once and kept in the trust store's settings,
// and the device record every helloAck announces (the machine's name, model and system version
// with that UUID).
//
// Threads: any thread; the trust store's own queue orders the first making of the UUID, so
// callers that race for it all get the same one.
#include <string>

#include "kit/base/Uuid.h"
#include "kit/models/Devices.h"

namespace zelto {

class TrustStore;

// The name and model announced when the machine gives none.
inline constexpr const char* kFallbackHostName = "Linux computer";

class HostDevice {
public:
    // What the machine says about itself; empty where it says nothing.
    struct Description {
        std::string computerName;
        std::string hardwareModel;
        std::string osVersion;
    };

    // The host's persistent device UUID, made and stored on first use.
    static Uuid id(TrustStore& trustStore);
    // The host's device record: an empty name or model is announced as kFallbackHostName.
    static DeviceInfo info(TrustStore& trustStore, const Description& description);
};

} // namespace zelto
