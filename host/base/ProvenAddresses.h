#pragma once
// The addresses each paired device proved itself from recently: the connection admission lets a
// newcomer from one of them in ahead of any crowd (see WaitingRoom). Per device the last
// kPerDevice addresses (an IPv4 address, or a whole IPv6 address, never a network) of the last
// kKeptFor are kept, in proven-addresses.json beside the trust store's files, written whole and
// atomically like them, only when an address is new or its time is more than kRefreshAfter old.
// An address counts only while its device is paired: a device forgotten from the trust store
// takes its addresses with it at once, and out of the file at its next write.
//
// The file is read at start as the trust store reads its own: it must be a regular file (anything
// else in its place, a FIFO or a folder, is set aside without being opened for a wait), of at most
// kMaxFileBytes (a larger one is set aside unread), and is read entry by entry: an entry that is
// not a device, an address and a date, one dated in the future (it would never expire) and those
// beyond a device's newest kPerDevice are left out. Whatever is set aside or left out costs only
// the head start (every device earns it again) and is said on standard error and in the journal.
//
// Threads: any; a mutex guards the state. `contains` is asked on every accept and does no I/O;
// `remember` writes the file on the caller's thread (a small file, once per new address).
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/base/Clock.h"
#include "host/base/Guarded.h"
#include "host/base/TrustedDevice.h"
#include "kit/json/Json.h"

namespace zelto {

struct ProvenAddress {
    Uuid deviceID;
    std::string address;
    Date seen;
};
ZELTO_RECORD(ProvenAddress, deviceID, address, seen)

class ProvenAddresses {
public:
    static constexpr std::size_t kPerDevice = 8;
    static constexpr std::chrono::hours kKeptFor{24 * 30};
    static constexpr std::chrono::hours kRefreshAfter{1};
    static constexpr const char* kFileName = "proven-addresses.json";
    // Far more than the entries of any number of devices a person pairs (about 150 bytes each).
    static constexpr std::size_t kMaxFileBytes = 1 << 20;

    // The paired devices as the trust store last published them.
    using Devices = std::function<std::shared_ptr<const std::vector<TrustedDevice>>()>;

    // Reads `file` (a missing one is empty).
    ProvenAddresses(std::filesystem::path file, Devices devices,
                    std::shared_ptr<const Clock> clock = Clock::system());

    // `device` proved itself from `address` now.
    void remember(const Uuid& device, const std::string& address);
    // Whether a paired device proved itself from `address` within kKeptFor.
    bool contains(const std::string& address) const;
    // What the file would hold now: the entries of paired devices, newest first per device.
    std::vector<ProvenAddress> entries() const;

    // The entries of a file's `text` that are kept at `now`, newest first, and why any were left
    // out ("2 entries not readable"); nothing when the text is not a list at all.
    struct Reading {
        std::vector<ProvenAddress> entries;
        std::vector<std::string> leftOut;
    };
    static std::optional<Reading> read(std::string_view text, Date now);

private:
    // Reads the file at construction; says what it set aside or left out.
    void load();
    void prune(Date now) ZELTO_REQUIRES(mutex_);
    void rebuildIfDevicesChanged() const ZELTO_REQUIRES(mutex_);
    void write() ZELTO_REQUIRES(mutex_);

    const std::filesystem::path file_;
    const Devices devices_;
    const std::shared_ptr<const Clock> clock_;
    mutable Mutex mutex_;
    std::vector<ProvenAddress> entries_ ZELTO_GUARDED_BY(mutex_);
    // Each address of a paired device, with the latest time one proved itself from it.
    mutable std::shared_ptr<const std::vector<TrustedDevice>> seenDevices_ ZELTO_GUARDED_BY(mutex_);
    mutable bool built_ ZELTO_GUARDED_BY(mutex_) = false;
    mutable std::unordered_map<std::string, Date> live_ ZELTO_GUARDED_BY(mutex_);
};

} // namespace zelto
