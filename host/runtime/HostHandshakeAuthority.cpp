/*
 * Answers the handshake's questions by handing each to the shared services: token proofs go to the
 * trust store, PIN attempts to the pairing state, and trusting a device also replaces the PIN.
 */
#include "host/runtime/HostHandshakeAuthority.h"

#include "host/base/HostDevice.h"
#include "host/base/TrustStore.h"
#include "host/runtime/HostServices.h"
#include "host/runtime/PairingState.h"
#include "kit/auth/Pairing.h"

namespace zelto {

std::optional<TrustedDevice> HostHandshakeAuthority::deviceForTokenProof(ByteView proof,
                                                                         ByteView nonce) {
    return services_.trustStore->matchesAnyToken(proof, nonce);
}

HandshakeAuthority::PinAttempt HostHandshakeAuthority::attemptPIN(ByteView proof, ByteView nonce,
                                                                  const std::string& address) {
    // Only lockedOut and accepted map across directly; rejected breaks out to the shared return
    // below, which also covers any value outside the three cases.
    switch (services_.pairing->attemptPIN(proof, nonce, address)) {
    case PairingState::Attempt::lockedOut:
        return PinAttempt::lockedOut;
    case PairingState::Attempt::accepted:
        return PinAttempt::accepted;
    case PairingState::Attempt::rejected:
        break;
    }
    return PinAttempt::rejected;
}

Bytes HostHandshakeAuthority::trustDevice(const DeviceInfo& device) {
    auto token = services_.trustStore->addDevice(device.deviceID, device.name);
    // A PIN pairs one device: the next pairing needs a fresh one.
    services_.pairing->regenerate();
    return token;
}

DeviceInfo HostHandshakeAuthority::hostDevice() {
    const auto* identity = services_.identity.get();
    // Without an identity service, the record is built with no computer name, hardware model or OS
    // version.
    if (!identity)
        return HostDevice::info(*services_.trustStore, {});
    return HostDevice::info(
        *services_.trustStore,
        {identity->computerName(), identity->hardwareModel(), identity->osVersion()});
}

Bytes HostHandshakeAuthority::newNonce() {
    return Pairing::randomNonce();
}

} // namespace zelto
