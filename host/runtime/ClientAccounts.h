#pragma once
// One client's requests about the computer's user accounts: the list of users, a switch to
// another user (with an unlock of that user's session when the client sends a password), an
// unlock of the host user's session, and a check of a user name and password.
//
// User lists are built on the host's user-list queue; unlocks and credential checks take their
// turn on the host's password queue with every other client's (HostServices), so one client's
// slow check never holds up its connection. Answers go to the client only while it is still
// connected. Passwords are held only as secret texts, wiped once the last copy of a job goes, and
// never logged.
//
// Threads: made, called and destroyed on its connection's queue, by the dispatcher that owns it.
#include <chrono>
#include <memory>
#include <string>

#include "host/runtime/ClientLink.h"
#include "kit/models/Users.h"

namespace zelto {

class HostServices;

class ClientAccounts {
public:
    // How long an unlock after a switch waits for the switch to settle.
    static constexpr std::chrono::milliseconds kUnlockAfterSwitchDelay{800};

    ClientAccounts(ClientLink& link, std::shared_ptr<HostServices> services);

    ClientAccounts(const ClientAccounts&) = delete;
    ClientAccounts& operator=(const ClientAccounts&) = delete;

    // Answers `userList`.
    void requestUserList();
    // Answers `userSwitchResult` at once, and once more after the unlock when there is one.
    void switchUser(const SwitchUserRequest& request);
    // Answers `userSwitchResult` for the user the host runs as.
    void unlockSession(const std::string& password);
    // Answers `credentialResult`.
    void verifyCredentials(const CredentialCheck& check);

private:
    ClientLink& link_;
    const std::shared_ptr<HostServices> services_;
};

} // namespace zelto
