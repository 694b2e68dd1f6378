#pragma once
// The login manager's sessions as the system services need them: an idle inhibition held while a
// client keeps the host awake, locking and unlocking the host user's session, and bringing
// another user's session to the screen. Backed by logind on Linux.
//
// Threads: every call is synchronous and may block for a bus round trip; callers run it on their
// own service queue. Calls are safe from any thread.
#include <sys/types.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelto {

// A call the login manager refused or could not be reached for; what() is its error text.
class LoginSessionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An inhibition held for as long as the object lives.
class InhibitLock {
public:
    virtual ~InhibitLock() = default;
};

class LoginSessions {
public:
    struct Session {
        std::string id;
        uid_t uid = 0;
        std::string user;
        std::string seat; // empty for sessions without a seat (ssh, cron)
    };

    virtual ~LoginSessions() = default;

    // Blocks the system's idle action until the returned lock is destroyed. Throws
    // LoginSessionError.
    virtual std::unique_ptr<InhibitLock> inhibitIdle(const std::string& who,
                                                     const std::string& why) = 0;
    // Every session the login manager knows. Throws LoginSessionError.
    virtual std::vector<Session> sessions() = 0;
    // Whether the session's screen is locked. Throws LoginSessionError.
    virtual bool isLocked(const std::string& sessionID) = 0;
    // Each throws LoginSessionError.
    virtual void lock(const std::string& sessionID) = 0;
    virtual void unlock(const std::string& sessionID) = 0;
    virtual void activate(const std::string& sessionID) = 0;
};

} // namespace zelto
