#pragma once
// The host's user accounts and the client's requests to switch to one, unlock a session or check
// a password. Passwords travel only inside these values and are never stored or logged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/json/Json.h"

namespace zelto {

// One regular account of the host; identified by its uid.
struct UserAccount {
    enum class SessionState { active, signedInBackground, signedOut };

    std::uint32_t uid = 0;
    std::string username;
    std::string fullName;
    bool isLoggedIn = false;
    bool isActive = false;
    std::optional<Bytes> avatarPNG = std::nullopt;

    std::uint32_t id() const { return uid; }
    // `active` whenever the account owns the console, whatever `isLoggedIn` says.
    SessionState sessionState() const {
        if (isActive)
            return SessionState::active;
        return isLoggedIn ? SessionState::signedInBackground : SessionState::signedOut;
    }
};
ZELTO_RECORD(UserAccount, uid, username, fullName, isLoggedIn, isActive, avatarPNG)
// Named by text both ways; it has no place in any JSON document.
ZELTO_STRING_ENUM(UserAccount::SessionState, active, signedInBackground, signedOut)

struct SwitchUserRequest {
    std::uint32_t uid = 0;
    // Typed into the login window after the switch.
    std::optional<std::string> unlockPassword = std::nullopt;
};
ZELTO_RECORD(SwitchUserRequest, uid, unlockPassword)

enum class UserSwitchStatus { switched, unlockAttempted, unavailable, notPermitted, failed };
ZELTO_STRING_ENUM(UserSwitchStatus, switched, unlockAttempted, unavailable, notPermitted, failed)

// The answer to `switchUser` and `unlockSession`.
struct UserSwitchResult {
    std::uint32_t uid = 0;
    UserSwitchStatus status = UserSwitchStatus::failed;
    std::optional<std::string> message = std::nullopt;
    bool secureInputActive = false;
};
ZELTO_RECORD(UserSwitchResult, uid, status, message, secureInputActive)

struct CredentialCheck {
    std::string username;
    std::string password;
};
ZELTO_RECORD(CredentialCheck, username, password)

struct CredentialCheckResult {
    std::string username;
    bool valid = false;
};
ZELTO_RECORD(CredentialCheckResult, username, valid)

} // namespace zelto
