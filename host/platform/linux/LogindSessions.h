#pragma once
// The login manager's sessions through logind's D-Bus interface (org.freedesktop.login1 on the
// system bus; DBUS_SYSTEM_BUS_ADDRESS points elsewhere when set). The idle inhibition is the
// descriptor logind hands out: the inhibition lasts until it is closed.
//
// Threads: any thread; each call opens its own bus connection, so calls from different threads
// never share one.
#include "host/platform/LoginSessions.h"

namespace zelto {

class LogindSessions final : public LoginSessions {
public:
    std::unique_ptr<InhibitLock> inhibitIdle(const std::string& who,
                                             const std::string& why) override;
    std::vector<Session> sessions() override;
    bool isLocked(const std::string& sessionID) override;
    void lock(const std::string& sessionID) override;
    void unlock(const std::string& sessionID) override;
    void activate(const std::string& sessionID) override;
};

} // namespace zelto
