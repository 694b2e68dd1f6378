#pragma once
// One paired client device as the trust store keeps it (an entry of trust.json). Kept here, below
// the services, because the HTTP relay accepts these devices' tokens as its credentials.
//
// Threads: a plain value; the trust store publishes immutable lists of them to any thread.
#include <string>

#include "kit/json/Json.h"

namespace zelto {

struct TrustedDevice {
    // The client's device UUID, given by the handshake at pairing.
    Uuid deviceID;
    // The client's device name at pairing.
    std::string name;
    // The 32-byte device token issued at pairing, padded Base64 (44 characters).
    std::string tokenBase64;
    // When the pairing was recorded.
    Date addedAt;
};
ZELTO_RECORD(TrustedDevice, deviceID, name, tokenBase64, addedAt)

} // namespace zelto
