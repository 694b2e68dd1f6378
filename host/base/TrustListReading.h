#pragma once
// Reads trust.json entry by entry, so that one damaged entry costs only its own device: every
// entry that reads as a paired device is kept, every other one is set apart with the reason.
// An entry is damaged when it is not an object of the four keys with their types, its deviceID is
// not a UUID, or its token is not the Base64 of a 32-byte token (such a device could never
// authenticate, and a short or empty token would be a weak key for its proofs).
//
// Threads: stateless; called on the trust store's queue.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/TrustedDevice.h"

namespace zelto {

struct DamagedTrustEntry {
    std::size_t index = 0; // its position in the list, from 0
    std::string json;      // the entry as it was, compact
    std::string why;       // for people: "deviceID: not a UUID"
};

struct TrustListReading {
    std::vector<TrustedDevice> devices; // in list order
    std::vector<DamagedTrustEntry> damaged;
};

// nullopt when `text` cannot be read as a list at all (not JSON, not an array).
std::optional<TrustListReading> readTrustList(std::string_view text);

// The damaged entries as a store file: an array of them as they were, store-formatted.
std::string damagedEntriesText(const std::vector<DamagedTrustEntry>& damaged);

} // namespace zelto
