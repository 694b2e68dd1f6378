#pragma once
// A logind stand-in on a private bus of the test's own: a dbus-daemon on a socket in a temporary
// folder with python-dbusmock's logind template on it. Tests point the code under test at it
// with DBUS_SYSTEM_BUS_ADDRESS = address(). Both processes are ended when the object goes.
//
// available() is false (with the reason in whyNot()) when dbus-daemon or dbusmock is missing, so
// the test can skip. Tests only; one thread.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace zelto::test {

class LogindMock {
public:
    LogindMock();
    ~LogindMock();
    LogindMock(const LogindMock&) = delete;
    LogindMock& operator=(const LogindMock&) = delete;

    bool available() const { return whyNot_.empty(); }
    const std::string& whyNot() const { return whyNot_; }
    const std::string& address() const { return address_; }

    // Adds a session (and its seat and user when new); `seat` may be "" for none.
    void addSession(const std::string& id, const std::string& seat, std::uint32_t uid,
                    const std::string& user, bool active);
    // The inhibitors logind holds now, as "what:who:why:mode" texts.
    std::vector<std::string> inhibitors();
    // The names of the manager's methods called so far, with their first text argument, in
    // order ("LockSession c1").
    std::vector<std::string> calls();
    // Sets the session's LockedHint.
    void setLocked(const std::string& id, bool locked);

private:
    // dbus-send with the arguments after the bus address; its standard output. Throws on failure.
    std::string send(const std::vector<std::string>& args);

    std::unique_ptr<TempDir> dir_;
    std::string address_;
    std::string whyNot_;
    pid_t daemon_ = -1;
    pid_t mock_ = -1;
};

} // namespace zelto::test
