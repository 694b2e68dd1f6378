#pragma once
// Which client devices have paired with this host, with the token each received, and the host's
// persisted settings. One instance lives for the whole process (shared by every connection, the
// menu, the agent registry and the relay).
//
// Files in the data folder: trust.json (the devices, oldest pairing first) and settings.json.
// Both are loaded once by the constructor and rewritten whole, atomically and owner-only, after
// every change of their content; a file that exists but does not decode gives the defaults and is
// renamed aside at once ("<name>.corrupt-<seconds>"), which is said on standard error, in the
// journal and in the panel (StoreHealth): the user learns why every device must pair again.
// trust.json is read entry by entry (TrustListReading): an entry that cannot be read is kept
// in a side file ("trust.json.damaged-<seconds>"), said the same way, and the list is rewritten
// without it at once; the other devices stay paired. Only a file that is not a list at all is
// set aside whole. Only a
// missing file counts as empty: one that cannot be read at all fails the construction
// (`LoadError`), and the file is left untouched; so does a data folder in which no file can be
// created. Temporary files left by interrupted writes are removed at construction. A failed write
// is logged ("trust store write failed: %s", journal and standard error) and the change stays in
// memory, to be written again with the next change of either file, except for a new pairing: its
// token must be on disk before the device is told it paired, so `addDevice` undoes it and throws
// `WriteError`.
//
// Threads: every call runs its work synchronously on the store's own queue ("zelto.truststore")
// and may come from any thread or queue; the store never waits on another queue. Token proofs are
// computed on the caller's thread over a snapshot. `devicesSnapshot` waits on no queue: it reads
// the list the store publishes (under a mutex) whenever its devices change. `onTrustChanged` runs
// on the thread that changed the devices, after the queue work.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/base/Clock.h"
#include "host/base/Guarded.h"
#include "host/base/HostSettings.h"
#include "host/base/ProvenAddresses.h"
#include "host/base/SerialQueue.h"
#include "host/base/TrustListReading.h"
#include "host/base/TrustedDevice.h"
#include "kit/base/Bytes.h"

namespace zelto {

class TrustStore final {
public:
    // A store file exists but cannot be read.
    class LoadError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // `directory` absent: the default data folder. The folder is created (0700) when missing.
    // Throws LoadError when trust.json or settings.json cannot be read, or no file can be made in
    // the folder.
    explicit TrustStore(const std::optional<std::filesystem::path>& directory = std::nullopt,
                        std::shared_ptr<const Clock> clock = Clock::system());

    TrustStore(const TrustStore&) = delete;
    TrustStore& operator=(const TrustStore&) = delete;

    const std::filesystem::path& directory() const { return directory_; }
    const std::filesystem::path& trustURL() const { return trustURL_; }
    const std::filesystem::path& settingsURL() const { return settingsURL_; }

    // The paired device whose token produced `proof` over `nonce`, if any. A token authenticates
    // only the device it was issued to: the caller must accept the match only when its deviceID
    // is the identity the peer claims.
    std::optional<TrustedDevice> matchesAnyToken(ByteView proof, ByteView nonce) const;

    // A pairing could not be saved; what() is the reason (the system's error text).
    class WriteError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Records a pairing (replacing any earlier one of the same device) and returns its new
    // 32-byte token. Throws WriteError, with the device list unchanged, when trust.json cannot be
    // written.
    Bytes addDevice(const Uuid& deviceID, const std::string& name);
    // Forgets every paired device (trust.json then holds an empty array).
    void revokeAll();

    std::vector<TrustedDevice> trustedDevices() const;
    // The devices as last published: an immutable list, replaced (never changed) by every change
    // of the devices, before the call that changed them returns. Any thread, without waiting on
    // the store's queue; for checks on every request (the relay's token check).
    std::shared_ptr<const std::vector<TrustedDevice>> devicesSnapshot() const;
    // The decoded tokens in list order; a device whose token is not valid Base64 is skipped.
    std::vector<Bytes> trustedTokens() const;

    HostSettings settings() const;
    void setSettings(const HostSettings& settings);
    // Reads, changes and writes the settings in one visit, so concurrent changes of different
    // fields are not lost. `change` runs on the store's queue and must not call the store.
    void updateSettings(const std::function<void(HostSettings&)>& change);
    // Moves `config` to the front of the recent configurations (equal entries removed, at most
    // ten kept).
    void rememberSpawnConfig(const AgentSpawnConfig& config);

    // Set once, before the store is shared.
    void setOnTrustChanged(std::function<void()> callback);

    // The addresses the paired devices proved themselves from (proven-addresses.json in the same
    // folder); a device forgotten here is forgotten there. Lives as long as the store.
    ProvenAddresses& provenAddresses() const { return *provenAddresses_; }

private:
    void load();
    // Keeps the entries of trust.json that cannot be read in a side file and rewrites the list
    // without them; says so in the log and the panel. On the queue, at load.
    void setAsideDamagedEntries(const std::vector<DamagedTrustEntry>& damaged);
    bool writeTrust();
    void writeSettings();
    // Publishes a copy of devices_; on the queue, after each change.
    void publishDevices();

    const std::shared_ptr<const Clock> clock_;
    const std::filesystem::path directory_;
    const std::filesystem::path trustURL_;
    const std::filesystem::path settingsURL_;
    // Everything below is touched only on queue_.
    std::vector<TrustedDevice> devices_;
    mutable Mutex publishedMutex_;
    // The last published copy of devices_; read from any thread.
    std::shared_ptr<const std::vector<TrustedDevice>> published_ ZELTO_GUARDED_BY(publishedMutex_);
    HostSettings settingsStorage_;
    std::function<void()> onTrustChanged_;
    std::unique_ptr<ProvenAddresses> provenAddresses_; // set once by the constructor
    bool trustUnsaved_ = false;
    bool settingsUnsaved_ = false;
    // Declared last, so destroyed first: its thread stops before the state above goes away.
    mutable SerialQueue queue_{"zelto.truststore"};
};

} // namespace zelto
