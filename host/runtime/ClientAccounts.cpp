#include "host/runtime/ClientAccounts.h"

#include <unistd.h>

#include "host/base/ClientTexts.h"
#include "host/base/SecretText.h"
#include "host/runtime/HostServices.h"
#include "kit/protocol/ControlMessage.h"

namespace zelto {

namespace {

using M = ControlMessage;

// The name this computer goes by in texts for the client; empty when it has none.
std::string computerName(const HostServices& services) {
    return services.identity ? services.identity->computerName() : std::string();
}

// The userSwitchResult for `uid` that reports how an unlock ended: only a host that cannot unlock
// at all answers `notPermitted`; a refused password or nothing to unlock is a `failed` unlock.
UserSwitchResult unlockResult(UserSessionManager& users, std::uint32_t uid,
                              UserSessionManager::UnlockOutcome outcome,
                              const std::string& hostName) {
    using Outcome = UserSessionManager::UnlockOutcome;
    UserSwitchResult result;
    result.uid = uid;
    switch (outcome) {
    case Outcome::unlocked:
        result.status = UserSwitchStatus::unlockAttempted;
        break;
    case Outcome::passwordRejected:
        result.status = UserSwitchStatus::failed;
        result.message = std::string(ClientTexts::kUnlockPasswordRejected);
        break;
    case Outcome::nothingLocked:
        result.status = UserSwitchStatus::failed;
        result.message = ClientTexts::unlockNothingLocked(hostName);
        break;
    case Outcome::notPossible:
        result.status = UserSwitchStatus::notPermitted;
        result.message = ClientTexts::unlockNotPossible(hostName);
        break;
    }
    result.secureInputActive = users.secureInputActive();
    return result;
}

} // namespace

ClientAccounts::ClientAccounts(ClientLink& link, std::shared_ptr<HostServices> services)
    : link_(link), services_(std::move(services)) {}

void ClientAccounts::requestUserList() {
    // The queues' jobs never hold the bundle that owns the queues.
    services_->userListQueue().async(
        [weak = link_.sink(), bundle = std::weak_ptr<HostServices>(services_)] {
            auto services = bundle.lock();
            if (!services)
                return;
            auto accounts = services->buildUserAccounts();
            if (auto self = weak.lock())
                self->send(M::UserList{std::move(accounts)});
        });
}

void ClientAccounts::switchUser(const SwitchUserRequest& request) {
    auto& users = *services_->users;
    const auto uid = request.uid;
    const auto outcome = users.switchToUser(uid);
    UserSwitchResult result;
    result.uid = uid;
    switch (outcome.kind) {
    case UserSessionManager::SwitchOutcome::Kind::switched:
        result.status = UserSwitchStatus::switched;
        break;
    case UserSessionManager::SwitchOutcome::Kind::unavailable:
        result.status = UserSwitchStatus::unavailable;
        result.message = ClientTexts::userSwitchUnavailable(computerName(*services_));
        break;
    case UserSessionManager::SwitchOutcome::Kind::failed:
        result.status = UserSwitchStatus::failed;
        result.message = outcome.message;
        break;
    }
    result.secureInputActive = users.secureInputActive();
    link_.send(M::UserSwitchResult{result});

    if (outcome.kind != UserSessionManager::SwitchOutcome::Kind::switched ||
        !request.unlockPassword || request.unlockPassword->empty())
        return;
    // The unlock waits for the switch to settle, then takes its turn with the host's other
    // password checks. `this` is owned by the dispatcher, which outlives every job of `after`.
    link_.after(
        kUnlockAfterSwitchDelay, [this, uid, password = SecretText::copy(*request.unlockPassword)] {
            services_->passwordQueue().async([weak = link_.sink(), uid, password,
                                              manager = services_->users,
                                              name = computerName(*services_)] {
                // The switched-to user's session, with that user's password.
                auto result = unlockResult(
                    *manager, uid, manager->attemptUnlockAfterSwitch(uid, password->text()), name);
                if (auto c = weak.lock())
                    c->send(M::UserSwitchResult{std::move(result)});
            });
        });
}

void ClientAccounts::unlockSession(const std::string& password) {
    services_->passwordQueue().async([weak = link_.sink(), manager = services_->users,
                                      name = computerName(*services_),
                                      password = SecretText::copy(password)] {
        // The answer names the user the host runs as, whatever account the console shows.
        auto result = unlockResult(*manager, static_cast<std::uint32_t>(::getuid()),
                                   manager->attemptUnlock(password->text()), name);
        if (auto self = weak.lock())
            self->send(M::UserSwitchResult{std::move(result)});
    });
}

void ClientAccounts::verifyCredentials(const CredentialCheck& check) {
    services_->passwordQueue().async([weak = link_.sink(), manager = services_->users,
                                      username = check.username,
                                      password = SecretText::copy(check.password)] {
        const bool valid = manager->verifyCredentials(username, password->text());
        if (auto self = weak.lock())
            self->send(M::CredentialResult{CredentialCheckResult{username, valid}});
    });
}

} // namespace zelto
