#pragma once
// The bundle of long-lived services that every client connection (and the connection server)
// receives: the ServiceRoster, built once by the runtime and held strongly.
//
// Besides the roster it carries the factories of the services a connection owns itself
// (a StreamSession per stream, one FileTransfer per connection, a FileBrowser made on first use),
// the host's identity for the handshake, and the application launcher. A factory or launcher left
// empty is filled with a stand-in by the constructor; without an identity the handshake announces
// the fallback name and model kFallbackHostName.
//
// `broadcast` sends a message to every authenticated client. While it is absent, announcements to
// all clients are not sent.
//
// Threads: filled once by whoever builds the host and only read after, from every connection's
// queue. `userListQueue` and `passwordQueue` may be asked from any thread: each queue is made at
// the first ask, under the bundle's lock, and lives as long as the bundle.
#include <functional>
#include <memory>
#include <vector>

#include "host/base/Guarded.h"
#include "host/base/SerialQueue.h"
#include "host/media/StreamSession.h"
#include "host/platform/AppLauncher.h"
#include "host/platform/HostIdentity.h"
#include "host/runtime/ServiceRoster.h"
#include "host/services/files/FileBrowser.h"
#include "host/services/files/FileTransfer.h"
#include "host/services/scan/ServiceCatalog.h"
#include "kit/models/Users.h"

namespace zelto {

struct ControlMessage;

using FileTransferFactory = std::function<std::shared_ptr<FileTransfer>()>;
using FileBrowserFactory =
    std::function<std::shared_ptr<FileBrowser>(std::shared_ptr<FileTransfer> transfer)>;

class HostServices : public ServiceRoster {
public:
    // Everything the bundle is made of; build with designated initialisers.
    struct Members {
        ServiceRoster roster;

        std::shared_ptr<HostIdentity> identity = nullptr;
        std::shared_ptr<AppLauncher> launcher = nullptr;
        StreamSessionFactory makeStreamSession = nullptr;
        FileTransferFactory makeFileTransfer = nullptr;
        FileBrowserFactory makeFileBrowser = nullptr;
        // Sends a message to every authenticated client; empty: announcements to all clients
        // are not sent.
        std::function<void(const ControlMessage&)> broadcast = nullptr;
    };

    explicit HostServices(Members members);

    HostServices(const HostServices&) = delete;
    HostServices& operator=(const HostServices&) = delete;

    const std::shared_ptr<HostIdentity> identity;
    const std::shared_ptr<AppLauncher> launcher;
    const StreamSessionFactory makeStreamSession;
    const FileTransferFactory makeFileTransfer;
    const FileBrowserFactory makeFileBrowser;
    // The scanned services followed by the user's custom services (made from `scanner` and
    // `extras`); the list clients are sent and the relay's allowlist.
    const std::shared_ptr<ServiceCatalog> catalog;

    const std::function<void(const ControlMessage&)> broadcast;

    // The user list for `userList`: every account of the user-session service, in its order, with
    // its picture when there is one. Blocks the calling thread (account lookups may be slow).
    std::vector<UserAccount> buildUserAccounts() const;

    // Where every client's user lists are built ("zelto.users") and passwords checked
    // ("zelto.passwords"): one service queue each for the whole host, made on first use. Checks
    // waiting their turn wait there, holding no thread each, and never hold up a user list.
    SerialQueue& userListQueue();
    SerialQueue& passwordQueue();

private:
    Mutex queuesMutex_;
    std::unique_ptr<SerialQueue> userListQueue_ ZELTO_GUARDED_BY(queuesMutex_);
    std::unique_ptr<SerialQueue> passwordQueue_ ZELTO_GUARDED_BY(queuesMutex_);
};

} // namespace zelto
