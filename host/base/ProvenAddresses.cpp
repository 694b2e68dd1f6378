/*
 * Keeps a list of network addresses from which paired devices were seen, each with its device and
 * the date it was last seen, and persists it to one file. The constructor loads the file once:
 * only a regular file within a size limit is read, its bad, future-dated, expired and surplus
 * entries are dropped and logged, and an unusable file is renamed aside. `remember` adds or
 * refreshes an entry, prunes the list and writes it back, all under `mutex_`. `contains` answers
 * from `live_`, a map from address to newest sighting that is rebuilt whenever `remember` clears
 * `built_` or the devices snapshot changes. Entries of devices no longer paired are skipped by
 * every reader and dropped at the next prune.
 */
#include "host/base/ProvenAddresses.h"

#include <asio/ip/address.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>

#include "host/base/Guarded.h"
#include "host/base/HostSupportPaths.h"
#include "host/base/Log.h"
#include "host/base/OwnedFd.h"
#include "host/base/StoreList.h"

namespace zelto {

namespace {

// Converts a span of hours to seconds as a double, for comparison with differences of
// `secondsSince1970`: 24 hours give 86400.0.
double seconds(std::chrono::hours hours) {
    return std::chrono::duration<double>(hours).count();
}

// A null devices pointer yields an empty set, so every entry then counts as belonging to no paired
// device.
std::set<Uuid> pairedIn(const std::shared_ptr<const std::vector<TrustedDevice>>& devices) {
    std::set<Uuid> ids;
    if (devices)
        for (const auto& device : *devices)
            ids.insert(device.deviceID);
    return ids;
}

constexpr const char* kConsequence = "paired devices earn their head start through a crowd again";

// What was found in the file's place.
struct FileContent {
    // `missing` is kept only when the open fails with ENOENT; every other failure becomes
    // `unreadable`.
    enum class State { missing, read, notRegular, tooLarge, unreadable } state = State::missing;
    std::string text;
    int error = 0; // for unreadable
};

// Opened without waiting (a FIFO in the file's place would hold an ordinary open until a writer
// came) and looked at before a byte is read: only a regular file of at most `limit` bytes is read.
FileContent readRegularFile(const std::filesystem::path& file, std::size_t limit) {
    FileContent content;
    const OwnedFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        // An absent file is the ordinary first start and is not reported.
        if (errno != ENOENT) {
            content.state = FileContent::State::unreadable;
            content.error = errno;
        }
        return content;
    }
    struct stat status {};
    // The check runs on the opened descriptor, so the object checked is the one that will be read.
    if (::fstat(fd.get(), &status) != 0) {
        content.state = FileContent::State::unreadable;
        content.error = errno;
        return content;
    }
    if (!S_ISREG(status.st_mode)) {
        content.state = FileContent::State::notRegular;
        return content;
    }
    if (static_cast<std::uintmax_t>(status.st_size) > limit) {
        content.state = FileContent::State::tooLarge;
        return content;
    }
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            content.state = FileContent::State::unreadable;
            content.error = errno;
            return content;
        }
        content.text.append(buffer, static_cast<std::size_t>(n));
        // Checked after each chunk as well, since the size from fstat may be out of date: a file
        // that grows past `limit` after the check is still refused, with no text kept.
        if (content.text.size() > limit) { // it grew while it was read
            content.state = FileContent::State::tooLarge;
            content.text.clear();
            return content;
        }
    }
    content.state = FileContent::State::read;
    return content;
}

bool isAddress(const std::string& text) {
    std::error_code ec;
    (void)asio::ip::make_address(text, ec);
    return !ec;
}

// Gives texts such as "1 entry not readable" or "3 entries dated in the future".
std::string counted(std::size_t n, const char* what) {
    return std::to_string(n) + (n == 1 ? " entry " : " entries ") + what;
}

} // namespace

ProvenAddresses::ProvenAddresses(std::filesystem::path file, Devices devices,
                                 std::shared_ptr<const Clock> clock)
    : file_(std::move(file)), devices_(std::move(devices)), clock_(std::move(clock)) {
    load();
}

// Answers nothing only when the text is not a JSON list; each element that fails to decode or has
// no valid address is counted and skipped instead.
std::optional<ProvenAddresses::Reading> ProvenAddresses::read(std::string_view text, Date now) {
    Reading reading;
    std::size_t unreadable = 0;
    std::size_t future = 0;
    const bool isList = readListEntries(text, [&](std::size_t, const JsonReader& element) {
        ProvenAddress entry;
        try {
            readJson(element, entry);
        } catch (const DecodeError&) {
            ++unreadable;
            return;
        }
        if (!isAddress(entry.address)) {
            ++unreadable;
            return;
        }
        if (entry.seen > now) {
            ++future;
            return;
        }
        // The same cut that `prune` and `contains` apply, so a loaded entry is never one that
        // would be treated as expired.
        if (now.secondsSince1970 - entry.seen.secondsSince1970 >= seconds(kKeptFor))
            return; // expired, as it would have been at the next write
        reading.entries.push_back(std::move(entry));
    });
    if (!isList)
        return std::nullopt;
    // Newest first, with the stable sort keeping file order among equal dates, so the cut below
    // keeps each device's newest kPerDevice entries: a device with kPerDevice + 2 entries loses
    // its two oldest.
    std::stable_sort(
        reading.entries.begin(), reading.entries.end(),
        [](const ProvenAddress& a, const ProvenAddress& b) { return a.seen > b.seen; });
    std::unordered_map<std::string, std::size_t> kept;
    const auto before = reading.entries.size();
    std::erase_if(reading.entries, [&](const ProvenAddress& entry) {
        return ++kept[entry.deviceID.string()] > kPerDevice;
    });
    const std::size_t beyond = before - reading.entries.size();
    if (unreadable > 0)
        reading.leftOut.push_back(counted(unreadable, "not readable"));
    if (future > 0)
        reading.leftOut.push_back(counted(future, "dated in the future"));
    if (beyond > 0)
        reading.leftOut.push_back(counted(beyond, "beyond a device's newest ") +
                                  std::to_string(kPerDevice));
    return reading;
}

void ProvenAddresses::load() {
    const auto name = file_.filename().string();
    const auto content = readRegularFile(file_, kMaxFileBytes);
    std::optional<Reading> reading;
    std::string why;
    switch (content.state) {
    case FileContent::State::missing:
        return;
    case FileContent::State::unreadable:
        // Left where it is: the next write replaces it whole.
        Log::auth.alert("%s could not be read (%s); %s", name.c_str(), std::strerror(content.error),
                        kConsequence);
        return;
    case FileContent::State::notRegular:
        why = "is not a regular file";
        break;
    case FileContent::State::tooLarge:
        why = "is larger than " + std::to_string(kMaxFileBytes / 1024) + " KiB";
        break;
    case FileContent::State::read:
        reading = read(content.text, Date::fromTimePoint(clock_->wallNow()));
        if (!reading)
            why = "is not a list of proven addresses";
        break;
    }
    // Reached for a file that is not regular, too large, or not a list.
    if (!reading) {
        // Out of the way, so that the next write can put a regular file in its place.
        const auto secondsNow =
            std::chrono::duration_cast<std::chrono::seconds>(clock_->wallNow().time_since_epoch())
                .count();
        auto aside = file_;
        // The aside name is the file's path followed by ".corrupt-" and the wall clock's seconds
        // since the epoch.
        aside += ".corrupt-" + std::to_string(secondsNow);
        if (::rename(file_.c_str(), aside.c_str()) == 0)
            Log::auth.alert("%s %s; it was set aside as %s, and %s", name.c_str(), why.c_str(),
                            aside.c_str(), kConsequence);
        else
            Log::auth.alert("%s %s and could not be set aside (%s); %s", name.c_str(), why.c_str(),
                            std::strerror(errno), kConsequence);
        return;
    }
    {
        // Only the constructor loads; the lock costs nothing and keeps the field's one rule.
        const LockGuard lock(mutex_);
        // The entries are held newest first, the order that `remember` and `prune` keep.
        entries_ = std::move(reading->entries);
    }
    if (reading->leftOut.empty())
        return;
    std::string which;
    for (const auto& part : reading->leftOut)
        which += (which.empty() ? "" : ", ") + part;
    Log::auth.alert("%s: left out %s; %s", name.c_str(), which.c_str(), kConsequence);
}

// An empty address is ignored. A pair seen less than kRefreshAfter ago is left as is, with nothing
// written, which keeps repeated sightings from rewriting the file each time.
void ProvenAddresses::remember(const Uuid& device, const std::string& address) {
    if (address.empty())
        return;
    const Date now = Date::fromTimePoint(clock_->wallNow());
    const LockGuard lock(mutex_);
    const auto known = std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) {
        return entry.deviceID == device && entry.address == address;
    });
    if (known != entries_.end() &&
        now.secondsSince1970 - known->seen.secondsSince1970 < seconds(kRefreshAfter))
        return;
    if (known != entries_.end())
        entries_.erase(known);
    // Inserting at the front keeps the list newest first, which the per-device cut in `prune`
    // relies on.
    entries_.insert(entries_.begin(), ProvenAddress{device, address, now});
    prune(now);
    // Clearing `built_` makes the next `contains` rebuild `live_` from the changed list.
    built_ = false;
    write();
}

// True when a paired device saw the address less than kKeptFor ago; age is checked here because
// `live_` is built without regard to it.
bool ProvenAddresses::contains(const std::string& address) const {
    const Date now = Date::fromTimePoint(clock_->wallNow());
    const LockGuard lock(mutex_);
    rebuildIfDevicesChanged();
    const auto it = live_.find(address);
    return it != live_.end() &&
           now.secondsSince1970 - it->second.secondsSince1970 < seconds(kKeptFor);
}

std::vector<ProvenAddress> ProvenAddresses::entries() const {
    // The devices snapshot is taken before the lock is acquired.
    const auto paired = pairedIn(devices_());
    const LockGuard lock(mutex_);
    std::vector<ProvenAddress> list;
    for (const auto& entry : entries_)
        if (paired.contains(entry.deviceID))
            list.push_back(entry);
    return list;
}

void ProvenAddresses::prune(Date now) {
    // Newest first: each device keeps its first kPerDevice entries that are recent enough.
    const auto paired = pairedIn(devices_());
    std::unordered_map<std::string, std::size_t> kept;
    // Walks the list newest first: an entry goes when its device is no longer paired or it has
    // expired; otherwise the first kPerDevice entries of each device stay.
    std::erase_if(entries_, [&](const ProvenAddress& entry) {
        if (!paired.contains(entry.deviceID) ||
            now.secondsSince1970 - entry.seen.secondsSince1970 >= seconds(kKeptFor))
            return true;
        return ++kept[entry.deviceID.string()] > kPerDevice;
    });
}

void ProvenAddresses::rebuildIfDevicesChanged() const {
    auto devices = devices_();
    // Rebuilding is skipped while the list is unchanged and the devices snapshot equals the one
    // last built from.
    if (built_ && devices == seenDevices_)
        return;
    const auto paired = pairedIn(devices);
    live_.clear();
    for (const auto& entry : entries_) {
        if (!paired.contains(entry.deviceID))
            continue;
        // Several paired devices may share an address; the map keeps the latest of their
        // sightings.
        auto& seen = live_[entry.address];
        seen = std::max(seen, entry.seen);
    }
    seenDevices_ = std::move(devices);
    built_ = true;
}

// Runs under the lock from `remember`. When encoding throws, nothing is written and the file keeps
// its previous contents.
void ProvenAddresses::write() {
    std::string text;
    try {
        text = toStoreJson(entries_);
    } catch (const EncodeError&) {
        return;
    }
    // A failed write keeps the addresses in memory; they are written again with the next one.
    if (const auto failure = HostSupportPaths::saveStore(file_, text))
        Log::auth.error("proven addresses write failed: %s", failure->what());
}

} // namespace zelto
