#pragma once
// Password checks through PAM (service "zelto-host"; without its own file PAM uses "other"):
// authentication, then account management, so the password of an expired or locked account is
// never taken as valid.
//
// Only root may read every user's password hash. A process that is not root, checking a user
// other than itself, without read access to /etc/shadow, would be turned away by the helper as
// if the password were wrong; that case is reported as `unavailable` before PAM is asked.
//
// Threads: `check` from any thread, blocking it for the whole conversation; each check has its
// own PAM handle.
#include "host/platform/PasswordChecker.h"

namespace zelto {

class PamPasswordChecker final : public PasswordChecker {
public:
    Verdict check(const std::string& username, const std::string& password) override;
};

} // namespace zelto
