#include "host/base/ProvenAddresses.h"

#include <algorithm>
#include <set>

#include "host/base/FileText.h"
#include "host/base/HostSupportPaths.h"
#include "host/base/Log.h"

namespace zelto {

namespace {

double seconds(std::chrono::hours hours) {
    return std::chrono::duration<double>(hours).count();
}

std::set<Uuid> pairedIn(const std::shared_ptr<const std::vector<TrustedDevice>>& devices) {
    std::set<Uuid> ids;
    if (devices)
        for (const auto& device : *devices)
            ids.insert(device.deviceID);
    return ids;
}

} // namespace

ProvenAddresses::ProvenAddresses(std::filesystem::path file, Devices devices,
                                 std::shared_ptr<const Clock> clock)
    : file_(std::move(file)), devices_(std::move(devices)), clock_(std::move(clock)) {
    const auto text = readFileTextIfReadable(file_);
    if (!text)
        return;
    try {
        entries_ = fromJson<std::vector<ProvenAddress>>(*text);
    } catch (const DecodeError&) {
        if (const auto aside = HostSupportPaths::setAsideIfUndecodable(
                file_, &HostSupportPaths::decodesAs<std::vector<ProvenAddress>>))
            Log::auth.info("%s could not be read; kept as %s (devices earn their head start "
                           "again)",
                           file_.filename().c_str(), aside->filename().c_str());
    }
}

void ProvenAddresses::remember(const Uuid& device, const std::string& address) {
    if (address.empty())
        return;
    const Date now = Date::fromTimePoint(clock_->wallNow());
    const std::lock_guard lock(mutex_);
    const auto known = std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) {
        return entry.deviceID == device && entry.address == address;
    });
    if (known != entries_.end() &&
        now.secondsSince1970 - known->seen.secondsSince1970 < seconds(kRefreshAfter))
        return;
    if (known != entries_.end())
        entries_.erase(known);
    entries_.insert(entries_.begin(), ProvenAddress{device, address, now});
    prune(now);
    built_ = false;
    write();
}

bool ProvenAddresses::contains(const std::string& address) const {
    const Date now = Date::fromTimePoint(clock_->wallNow());
    const std::lock_guard lock(mutex_);
    rebuildIfDevicesChanged();
    const auto it = live_.find(address);
    return it != live_.end() &&
           now.secondsSince1970 - it->second.secondsSince1970 < seconds(kKeptFor);
}

std::vector<ProvenAddress> ProvenAddresses::entries() const {
    const auto paired = pairedIn(devices_());
    const std::lock_guard lock(mutex_);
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
    std::erase_if(entries_, [&](const ProvenAddress& entry) {
        if (!paired.contains(entry.deviceID) ||
            now.secondsSince1970 - entry.seen.secondsSince1970 >= seconds(kKeptFor))
            return true;
        return ++kept[entry.deviceID.string()] > kPerDevice;
    });
}

void ProvenAddresses::rebuildIfDevicesChanged() const {
    auto devices = devices_();
    if (built_ && devices == seenDevices_)
        return;
    const auto paired = pairedIn(devices);
    live_.clear();
    for (const auto& entry : entries_) {
        if (!paired.contains(entry.deviceID))
            continue;
        auto& seen = live_[entry.address];
        seen = std::max(seen, entry.seen);
    }
    seenDevices_ = std::move(devices);
    built_ = true;
}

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
