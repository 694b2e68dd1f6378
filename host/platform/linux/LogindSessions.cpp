/*
 * Drives logind's Manager object over the system bus through sd-bus, opening a fresh connection
 * for each operation. Bus owns the connection, the reply and the error buffer. Its check() turns
 * any negative return into a LoginSessionError, so each operation either returns or throws.
 * inhibitIdle() asks for a blocking idle inhibition and keeps a duplicate of the returned
 * descriptor. sessions() walks the ListSessions array, and isLocked() resolves a session's path
 * and reads its LockedHint. lock, unlock and activate share callWithSession().
 */
#include "host/platform/linux/LogindSessions.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>

namespace zelto {
namespace {

constexpr const char* kLogindService = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";

// Owns one system-bus connection and one reply for the length of a call.
class Bus {
public:
    Bus() {
        const int rc = sd_bus_open_system(&bus_);
        if (rc < 0)
            throw LoginSessionError(std::string("cannot reach the system bus: ") +
                                    std::strerror(-rc));
    }
    // The reply and error are released before the connection, which is flushed and then closed.
    ~Bus() {
        sd_bus_message_unref(reply_);
        sd_bus_error_free(&error_);
        sd_bus_flush_close_unref(bus_);
    }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    sd_bus* get() { return bus_; }
    sd_bus_error* error() { return &error_; }
    // sd-bus fills this slot on a call; the destructor unrefs whatever it holds.
    sd_bus_message** reply() { return &reply_; }

    // Throws the bus error of a failed call (its message, else its name, else errno's text).
    void check(int rc, const char* what) {
        if (rc >= 0)
            return;
        // A failed Inhibit whose bus error has a message gives "Inhibit: " followed by that
        // message. Without a message or name, the text of -rc is used.
        std::string text = std::string(what) + ": ";
        if (error_.message != nullptr)
            text += error_.message;
        else if (error_.name != nullptr)
            text += error_.name;
        else
            text += std::strerror(-rc);
        throw LoginSessionError(text);
    }

private:
    sd_bus* bus_ = nullptr;
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
    sd_bus_message* reply_ = nullptr;
};

class FdInhibitLock final : public InhibitLock {
public:
    explicit FdInhibitLock(int fd) : fd_(fd) {}
    ~FdInhibitLock() override { ::close(fd_); }

private:
    int fd_;
};

// These Manager methods take only a session id; the reply is checked and then dropped with the
// Bus.
void callWithSession(const char* method, const std::string& sessionID) {
    Bus bus;
    bus.check(sd_bus_call_method(bus.get(), kLogindService, kPath, kManager, method, bus.error(),
                                 bus.reply(), "s", sessionID.c_str()),
              method);
}

} // namespace

std::unique_ptr<InhibitLock> LogindSessions::inhibitIdle(const std::string& who,
                                                         const std::string& why) {
    Bus bus;
    // The arguments are what is inhibited ("idle"), who, why and the mode "block".
    bus.check(sd_bus_call_method(bus.get(), kLogindService, kPath, kManager, "Inhibit", bus.error(),
                                 bus.reply(), "ssss", "idle", who.c_str(), why.c_str(), "block"),
              "Inhibit");
    int fd = -1;
    bus.check(sd_bus_message_read(*bus.reply(), "h", &fd), "Inhibit");
    // The reply owns its descriptor: keep a duplicate beyond it.
    const int held = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (held < 0)
        throw LoginSessionError(std::string("Inhibit: ") + std::strerror(errno));
    // Destroying the returned lock closes the duplicate.
    return std::make_unique<FdInhibitLock>(held);
}

std::vector<LoginSessions::Session> LogindSessions::sessions() {
    Bus bus;
    bus.check(sd_bus_call_method(bus.get(), kLogindService, kPath, kManager, "ListSessions",
                                 bus.error(), bus.reply(), ""),
              "ListSessions");
    sd_bus_message* m = *bus.reply();
    // Each element is (id, uid, user, seat, object path); the path is read but not kept.
    bus.check(sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(susso)"), "ListSessions");
    std::vector<Session> result;
    for (;;) {
        const char* id = nullptr;
        std::uint32_t uid = 0;
        const char* user = nullptr;
        const char* seat = nullptr;
        const char* path = nullptr;
        // Returns 1 for each element read and 0 at the array's end. A negative value throws in
        // check() below.
        const int rc = sd_bus_message_read(m, "(susso)", &id, &uid, &user, &seat, &path);
        bus.check(rc, "ListSessions");
        if (rc == 0)
            break;
        // Null strings become empty, since constructing a std::string from a null pointer is not
        // allowed.
        result.push_back(
            Session{id ? id : "", static_cast<uid_t>(uid), user ? user : "", seat ? seat : ""});
    }
    return result;
}

bool LogindSessions::isLocked(const std::string& sessionID) {
    Bus bus;
    bus.check(sd_bus_call_method(bus.get(), kLogindService, kPath, kManager, "GetSession",
                                 bus.error(), bus.reply(), "s", sessionID.c_str()),
              "GetSession");
    const char* path = nullptr;
    bus.check(sd_bus_message_read(*bus.reply(), "o", &path), "GetSession");
    const std::string sessionPath = path ? path : "";
    int locked = 0;
    // LockedHint is read as a boolean ('b') into an int; any nonzero value counts as locked.
    bus.check(sd_bus_get_property_trivial(bus.get(), kLogindService, sessionPath.c_str(),
                                          kSessionInterface, "LockedHint", bus.error(), 'b',
                                          &locked),
              "LockedHint");
    return locked != 0;
}

void LogindSessions::lock(const std::string& sessionID) {
    callWithSession("LockSession", sessionID);
}

void LogindSessions::unlock(const std::string& sessionID) {
    callWithSession("UnlockSession", sessionID);
}

void LogindSessions::activate(const std::string& sessionID) {
    callWithSession("ActivateSession", sessionID);
}

} // namespace zelto
