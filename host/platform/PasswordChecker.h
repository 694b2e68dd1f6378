#pragma once
// Checks a user's password with the system's authentication stack (PAM on Linux). The password
// is handed on and never kept, copied into logs or left in memory this side owns.
//
// Threads: check() blocks for as long as the stack takes (seconds for a wrong password); any
// thread (the host runs checks one at a time on "zelto.passwords").
#include <string>

namespace zelto {

class PasswordChecker {
public:
    enum class Verdict {
        valid,
        invalid,
        // The check could not be made (no authentication service, or no right to read that
        // user's password); says nothing about the password.
        unavailable,
    };

    virtual ~PasswordChecker() = default;
    virtual Verdict check(const std::string& username, const std::string& password) = 0;
};

} // namespace zelto
