#include "host/base/TrustStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "host/base/FileText.h"
#include "host/base/Guarded.h"
#include "host/base/HostSupportPaths.h"
#include "host/base/Log.h"
#include "host/base/StoreHealth.h"
#include "host/base/TrustListReading.h"
#include "kit/auth/Pairing.h"
#include "kit/base/Base64.h"

namespace zelto {

namespace {

[[noreturn]] void failLoad(const std::filesystem::path& file, int error) {
    throw TrustStore::LoadError("cannot read " + file.string() + ": " + std::strerror(error) +
                                " (the file is left as it is)");
}

// The whole file, or nothing when there is no file. Any other failure to read it (a folder in its
// place, no permission, an I/O error, no descriptors left) throws: taking such a file for an
// empty one would replace every pairing with nothing at the next write.
std::optional<std::string> readWhole(const std::filesystem::path& file) {
    try {
        return readFileText(file);
    } catch (const std::system_error& e) {
        if (e.code().value() == ENOENT)
            return std::nullopt;
        failLoad(file, e.code().value());
    }
}

template <class T> std::optional<T> decodeFile(const std::filesystem::path& file) {
    auto text = readWhole(file);
    if (!text)
        return std::nullopt;
    try {
        return fromJson<T>(*text);
    } catch (const DecodeError&) {
        return std::nullopt;
    }
}

// True when the file now holds `value`. A failure reaches the journal and standard error.
template <class T> bool writeStoreFile(const T& value, const std::filesystem::path& file) {
    std::string text;
    try {
        text = toStoreJson(value);
    } catch (const EncodeError&) {
        return false; // an unencodable value is not written, silently
    }
    if (auto aside = HostSupportPaths::setAsideIfUndecodable(file, &HostSupportPaths::decodesAs<T>))
        Log::auth.info("trust store file %s could not be read; kept as %s", file.filename().c_str(),
                       aside->filename().c_str());
    if (auto failure = HostSupportPaths::saveStore(file, text)) {
        Log::auth.alert("trust store write failed: %s", failure->what());
        return false;
    }
    return true;
}

std::vector<Bytes> decodeTokens(const std::vector<TrustedDevice>& devices) {
    std::vector<Bytes> tokens;
    tokens.reserve(devices.size());
    for (const auto& d : devices)
        if (auto token = base64Decode(d.tokenBase64))
            tokens.push_back(std::move(*token));
    return tokens;
}

} // namespace

TrustStore::TrustStore(const std::optional<std::filesystem::path>& directory,
                       std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)), directory_(HostSupportPaths::directory(directory)),
      trustURL_(directory_ / "trust.json"), settingsURL_(directory_ / "settings.json") {
    HostSupportPaths::ensure(directory_);
    // A host that could not keep a pairing must not start as if it could.
    try {
        HostSupportPaths::requireWritable(directory_);
    } catch (const HostSupportPaths::FolderError& e) {
        throw LoadError(e.what());
    }
    queue_.sync([this] { load(); });
    provenAddresses_ = std::make_unique<ProvenAddresses>(
        directory_ / ProvenAddresses::kFileName, [this] { return devicesSnapshot(); }, clock_);
    // Only now: a folder that cannot be read stops the start before anything is removed.
    for (const auto& removed : HostSupportPaths::removeLeftoverTemporaries(directory_))
        Log::auth.info("removed %s, left by an interrupted store write",
                       removed.filename().c_str());
}

void TrustStore::load() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    // A damaged entry costs only its own device: it is set aside on its own, the others stay
    // paired. Only a file that is not a list at all is set aside whole, and said so: every device
    // must pair again, and nobody should have to guess why.
    const auto text = readWhole(trustURL_);
    std::optional<TrustListReading> reading;
    if (text)
        reading = readTrustList(*text);
    if (reading) {
        devices_ = std::move(reading->devices);
        if (!reading->damaged.empty())
            setAsideDamagedEntries(reading->damaged);
    } else if (text) {
        HostSupportPaths::setAsideAtStart(
            trustURL_, [](std::string_view t) { return readTrustList(t).has_value(); }, Log::auth,
            "Every device must pair again", "the list of paired devices");
    }
    if (auto settings = decodeFile<HostSettings>(settingsURL_))
        settingsStorage_ = std::move(*settings);
    else
        HostSupportPaths::setAsideAtStart<HostSettings>(
            settingsURL_, Log::auth, "The host's settings are back to their defaults",
            "the saved settings");
    publishDevices();
}

void TrustStore::setAsideDamagedEntries(const std::vector<DamagedTrustEntry>& damaged) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(clock_->wallNow().time_since_epoch())
            .count();
    std::filesystem::path aside = trustURL_;
    aside += ".damaged-" + std::to_string(seconds);
    for (int n = 2; std::filesystem::exists(aside); ++n) {
        aside = trustURL_;
        aside += ".damaged-" + std::to_string(seconds) + "-" + std::to_string(n);
    }
    std::string which;
    for (const auto& entry : damaged) {
        which += which.empty() ? "" : "; ";
        which += "entry " + std::to_string(entry.index + 1) + " (" + entry.why + ")";
    }
    const std::string count =
        damaged.size() == 1 ? std::string("A paired device must pair again")
                            : std::to_string(damaged.size()) + " paired devices must pair again";
    // The entries are kept before the list loses them: a side file that cannot be written
    // leaves trust.json as it is (its next write drops them), and that is said too.
    try {
        HostSupportPaths::replaceFile(aside, damagedEntriesText(damaged));
    } catch (const std::system_error& e) {
        const std::string notice = count + ": " + which +
                                   " of the list of paired devices could not be read, nor kept "
                                   "aside (" +
                                   e.what() + ")";
        Log::auth.alert("%s", notice.c_str());
        StoreHealth::process().setAside(notice);
        return;
    }
    const std::string notice = count + ": " + which +
                               " of the list of paired devices could not be read; kept as " +
                               aside.string();
    Log::auth.alert("%s", notice.c_str());
    StoreHealth::process().setAside(notice);
    // The list without them, so they are set aside once, not at every start.
    std::string rest;
    try {
        rest = toStoreJson(devices_);
    } catch (const EncodeError&) {
        return;
    }
    if (auto failure = HostSupportPaths::saveStore(trustURL_, rest))
        Log::auth.alert("trust store write failed: %s", failure->what());
}

void TrustStore::publishDevices() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    auto published = std::make_shared<const std::vector<TrustedDevice>>(devices_);
    const LockGuard lock(publishedMutex_);
    published_ = std::move(published);
}

std::shared_ptr<const std::vector<TrustedDevice>> TrustStore::devicesSnapshot() const {
    const LockGuard lock(publishedMutex_);
    return published_;
}

// A file whose last write failed is written again with the next change of either file, so what
// stayed in memory reaches the disk as soon as the disk takes it.
bool TrustStore::writeTrust() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    trustUnsaved_ = !writeStoreFile(devices_, trustURL_);
    if (settingsUnsaved_)
        settingsUnsaved_ = !writeStoreFile(settingsStorage_, settingsURL_);
    return !trustUnsaved_;
}

void TrustStore::writeSettings() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    settingsUnsaved_ = !writeStoreFile(settingsStorage_, settingsURL_);
    if (trustUnsaved_)
        trustUnsaved_ = !writeStoreFile(devices_, trustURL_);
}

std::optional<TrustedDevice> TrustStore::matchesAnyToken(ByteView proof, ByteView nonce) const {
    auto devices = trustedDevices();
    // The HMACs run here, on the caller's thread, not while the store's queue is held.
    for (const auto& device : devices) {
        auto token = base64Decode(device.tokenBase64);
        if (!token)
            continue;
        if (Pairing::constantTimeEquals(Pairing::tokenProof(*token, nonce), proof))
            return device;
    }
    return std::nullopt;
}

Bytes TrustStore::addDevice(const Uuid& deviceID, const std::string& name) {
    Bytes token = Pairing::randomToken();
    auto callback = queue_.sync([&] {
        auto before = devices_;
        std::erase_if(devices_, [&](const TrustedDevice& d) { return d.deviceID == deviceID; });
        devices_.push_back(
            {deviceID, name, base64Encode(token), Date::fromTimePoint(clock_->wallNow())});
        if (!writeTrust()) {
            // A token that is not on disk would be refused after a restart: the pairing is
            // undone (the file still holds the list as it was) and the caller told.
            devices_ = std::move(before);
            trustUnsaved_ = false;
            const auto failures = StoreHealth::process().failures();
            const auto reason = failures.find(trustURL_.string());
            throw WriteError(reason != failures.end() ? reason->second : "write failed");
        }
        publishDevices();
        return onTrustChanged_;
    });
    if (callback)
        callback();
    return token;
}

void TrustStore::revokeAll() {
    auto callback = queue_.sync([&] {
        devices_.clear();
        writeTrust();
        publishDevices();
        return onTrustChanged_;
    });
    if (callback)
        callback();
}

std::vector<TrustedDevice> TrustStore::trustedDevices() const {
    return queue_.sync([&] { return devices_; });
}

std::vector<Bytes> TrustStore::trustedTokens() const {
    return decodeTokens(trustedDevices());
}

HostSettings TrustStore::settings() const {
    return queue_.sync([&] { return settingsStorage_; });
}

void TrustStore::setSettings(const HostSettings& settings) {
    queue_.sync([&] {
        settingsStorage_ = settings;
        writeSettings();
    });
}

void TrustStore::updateSettings(const std::function<void(HostSettings&)>& change) {
    queue_.sync([&] {
        change(settingsStorage_);
        writeSettings();
    });
}

void TrustStore::rememberSpawnConfig(const AgentSpawnConfig& config) {
    updateSettings([&](HostSettings& s) {
        auto& recent = s.recentAgentConfigs;
        std::erase_if(recent, [&](const AgentSpawnConfig& c) { return c == config; });
        recent.insert(recent.begin(), config);
        if (recent.size() > HostSettings::kMaxRecentAgentConfigs)
            recent.resize(HostSettings::kMaxRecentAgentConfigs);
    });
}

void TrustStore::setOnTrustChanged(std::function<void()> callback) {
    queue_.sync([&] { onTrustChanged_ = std::move(callback); });
}

} // namespace zelto
