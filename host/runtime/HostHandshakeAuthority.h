#pragma once
// What a client's handshake learns from and does to the host: which trusted device a token proof
// names (the trust store), one whole PIN attempt with its lockout (the pairing state), trusting a
// newly paired device (after which the PIN is replaced), the host's own device record, and fresh
// nonces.
//
// Threads: called on the connection's queue by its handshake; the calls wait on the trust store's
// and the pairing state's queues (leaf waits).
#include "host/runtime/ClientHandshake.h"

namespace zelto {

class HostServices;

class HostHandshakeAuthority final : public HandshakeAuthority {
public:
    // `services` must outlive the authority.
    explicit HostHandshakeAuthority(HostServices& services) : services_(services) {}

    std::optional<TrustedDevice> deviceForTokenProof(ByteView proof, ByteView nonce) override;
    PinAttempt attemptPIN(ByteView proof, ByteView nonce, const std::string& address) override;
    Bytes trustDevice(const DeviceInfo& device) override;
    DeviceInfo hostDevice() override;
    Bytes newNonce() override;

private:
    HostServices& services_;
};

} // namespace zelto
