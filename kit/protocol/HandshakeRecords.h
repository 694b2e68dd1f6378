#pragma once
// The records of a connection's first control messages and of the host's state push: the client's
// `Hello`, the host's `HelloAck` with the handshake nonce, a new device's `PairRequest` with its
// PIN proof, the host's `PairResponse` with the issued token, and the `HostState` snapshot.
// Plain values, safe to copy between queues; their JSON form follows the field tables below.
//
// Proof and token lengths are not checked here: a proof of the wrong length simply fails the
// comparison in the pairing code.
#include <cstdint>
#include <optional>
#include <vector>

#include "kit/json/Json.h"
#include "kit/models/Devices.h"
#include "kit/models/Files.h"

namespace zelto {

// The client's first message, and its second when it holds a device token.
struct Hello {
    // The host accepts only WireProtocol::kVersion.
    std::uint32_t protocolVersion = 0;
    DeviceInfo device;
    // Absent on first contact; from a paired device, the token proof over the nonce of the host's
    // last HelloAck.
    std::optional<Bytes> authProof = std::nullopt;
};
ZELTO_RECORD(Hello, protocolVersion, device, authProof)

// The host's answer to a Hello.
struct HelloAck {
    std::uint32_t protocolVersion = 0;
    // The host's own identity.
    DeviceInfo device;
    // The connection's handshake nonce (16 random bytes) over which the client computes its token
    // or PIN proof. The ack that confirms authentication repeats the current one.
    Bytes nonce;
    bool authenticated = false;
};
ZELTO_RECORD(HelloAck, protocolVersion, device, nonce, authenticated)

// A new device's PIN proof over the current nonce.
struct PairRequest {
    Bytes pinProof;
};
ZELTO_RECORD(PairRequest, pinProof)

// The pairing result; on success it carries the device token the host has just issued.
struct PairResponse {
    bool success = false;
    std::optional<Bytes> token = std::nullopt;
};
ZELTO_RECORD(PairResponse, success, token)

// The host snapshot pushed to authenticated clients.
struct HostState {
    std::vector<DisplayInfo> displays;
    std::vector<WindowInfo> windows;
    std::vector<RunningAppInfo> apps;
    SystemMetrics metrics;
};
ZELTO_RECORD(HostState, displays, windows, apps, metrics)

} // namespace zelto
