#include "host/runtime/HostServices.h"

#include "host/base/Guarded.h"
#include "host/media/StandInMedia.h"
#include "host/platform/StandInPlatform.h"
#include "host/services/StandInServices.h"

namespace zelto {

HostServices::HostServices(Members m)
    : ServiceRoster(std::move(m.roster)), identity(std::move(m.identity)),
      launcher(m.launcher ? std::move(m.launcher) : std::make_shared<StandInAppLauncher>()),
      makeStreamSession(m.makeStreamSession ? std::move(m.makeStreamSession)
                                            : StreamSessionFactory(&StandInStreamSession::create)),
      makeFileTransfer(m.makeFileTransfer ? std::move(m.makeFileTransfer) : FileTransferFactory([] {
          // The cast gives the lambda the factory's exact return type.
          return std::static_pointer_cast<FileTransfer>(std::make_shared<StandInFileTransfer>());
      })),
      makeFileBrowser(m.makeFileBrowser
                          ? std::move(m.makeFileBrowser)
                          : FileBrowserFactory([](const std::shared_ptr<FileTransfer>&) {
                                return std::static_pointer_cast<FileBrowser>(
                                    std::make_shared<StandInFileBrowser>());
                            })),
      catalog(std::make_shared<ServiceCatalog>(
          scanner, [extras = extras] { return extras->serviceDescriptors(); })),
      broadcast(std::move(m.broadcast)) {}

// Asks for each account's avatar separately by username, so the time this takes grows with the
// number of accounts.
std::vector<UserAccount> HostServices::buildUserAccounts() const {
    std::vector<UserAccount> list;
    for (const auto& account : users->accounts()) {
        UserAccount row;
        row.uid = account.uid;
        row.username = account.username;
        row.fullName = account.fullName;
        row.isLoggedIn = account.isLoggedIn;
        row.isActive = account.isActive;
        row.avatarPNG = users->avatarPNG(account.username);
        list.push_back(std::move(row));
    }
    return list;
}

// The queue is created on the first call and never reset in the code shown, so the reference
// returned stays valid for the bundle's life.
SerialQueue& HostServices::userListQueue() {
    LockGuard lock(queuesMutex_);
    if (!userListQueue_)
        userListQueue_ = std::make_unique<SerialQueue>("zelto.users");
    return *userListQueue_;
}

SerialQueue& HostServices::passwordQueue() {
    LockGuard lock(queuesMutex_);
    if (!passwordQueue_)
        passwordQueue_ = std::make_unique<SerialQueue>("zelto.passwords");
    return *passwordQueue_;
}

} // namespace zelto
