#pragma once
// The addresses each paired device proved itself from recently: the connection admission lets a
// newcomer from one of them in ahead of any crowd (see WaitingRoom). Per device the last
// kPerDevice addresses (an IPv4 address, or a whole IPv6 address, never a network) of the last
// kKeptFor are kept, in proven-addresses.json beside the trust store's files, written whole and
// atomically like them, only when an address is new or its time is more than kRefreshAfter old.
// An address counts only while its device is paired: a device forgotten from the trust store
// takes its addresses with it at once, and out of the file at its next write. A file that does
// not decode is set aside and costs only the head start (every device earns it again).
//
// Threads: any; a mutex guards the state. `contains` is asked on every accept and does no I/O;
// `remember` writes the file on the caller's thread (a small file, once per new address).
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/base/Clock.h"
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

private:
    // Under mutex_.
    void prune(Date now);
    void rebuildIfDevicesChanged() const;
    void write();

    const std::filesystem::path file_;
    const Devices devices_;
    const std::shared_ptr<const Clock> clock_;
    mutable std::mutex mutex_;
    std::vector<ProvenAddress> entries_;
    // Each address of a paired device, with the latest time one proved itself from it.
    mutable std::shared_ptr<const std::vector<TrustedDevice>> seenDevices_;
    mutable bool built_ = false;
    mutable std::unordered_map<std::string, Date> live_;
};

} // namespace zelto
