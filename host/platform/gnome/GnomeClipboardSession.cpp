/*
 * Drives mutter's remote-desktop clipboard over a private session-bus connection. start() runs on
 * the opening thread: it creates and starts a session, subscribes to its signals and to bus-name
 * changes, enables the clipboard, and only then launches the event thread. From then on, every bus
 * call and signal is handled on that thread. It is the one that runs inbox commands (own, read),
 * dispatches signals and feeds pending pipe writes. The board inherited from ClipboardEngine holds
 * the owner state and the change count; signals and own() update it. A closed session, lost bus
 * name or failed bus ends the board.
 */
#include "host/platform/gnome/GnomeClipboardSession.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "host/base/Log.h"
#include "host/platform/Pasteboard.h"
#include "host/platform/linux/CommandInbox.h"
#include "host/platform/linux/SelectionPipes.h"
#include "host/platform/wayland/OwnerBoard.h"

namespace zelto {

// Helpers in a namespace of their own: the GNOME backend's files share one unity build.
namespace waylandclipboard {
namespace {

constexpr const char* kService = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kServicePath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kSessionInterface = "org.gnome.Mutter.RemoteDesktop.Session";
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// Converts a timeout to the microseconds sd_bus_call takes; kCallTimeout of 1000 ms becomes
// 1000000.
std::uint64_t usec(std::chrono::milliseconds ms) {
    return static_cast<std::uint64_t>(ms.count()) * 1000;
}

// Appends an empty a{sv} dictionary, the options argument for calls that need none.
int appendEmptyOptions(sd_bus_message* m) {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    return r < 0 ? r : sd_bus_message_close_container(m);
}

// {"mime-types": <as>}
int appendSelectionOptions(sd_bus_message* m, const std::vector<std::string>& types) {
    // sd_bus_message_append_strv wants a null-terminated char* array, built here over the strings
    // without copying them.
    std::vector<char*> strv;
    strv.reserve(types.size() + 1);
    for (const auto& t : types)
        strv.push_back(const_cast<char*>(t.c_str()));
    strv.push_back(nullptr);
    int r;
    // The containers nest a{sv} → entry sv → variant as. For example, {"text/plain"} becomes
    // {"mime-types": <["text/plain"]>}. The two closes after the strings end the variant and the
    // entry, and the return closes the dictionary.
    if ((r = sd_bus_message_open_container(m, 'a', "{sv}")) < 0 ||
        (r = sd_bus_message_open_container(m, 'e', "sv")) < 0 ||
        (r = sd_bus_message_append(m, "s", "mime-types")) < 0 ||
        (r = sd_bus_message_open_container(m, 'v', "as")) < 0 ||
        (r = sd_bus_message_append_strv(m, strv.data())) < 0 ||
        (r = sd_bus_message_close_container(m)) < 0 || (r = sd_bus_message_close_container(m)) < 0)
        return r;
    return sd_bus_message_close_container(m);
}

// sd_bus_message_read_strv allocates each string and the array, so both are freed once copied; a
// null array gives an empty list.
std::vector<std::string> takeStrv(char** strv) {
    std::vector<std::string> out;
    for (char** p = strv; p && *p; ++p) {
        out.emplace_back(*p);
        free(*p);
    }
    free(strv);
    return out;
}

// The owner-changed options: the owner's types (mutter 43 wraps them in a struct, (as)) and
// whether the owner is this session.
struct OwnerChange {
    std::vector<std::string> types;
    bool sessionIsOwner = false;
};

// Walks every dictionary entry and keeps only the two keys it knows. It skips any other key, or a
// known key with an unexpected type, and returns the first negative sd-bus code it meets.
int readOwnerChange(sd_bus_message* m, OwnerChange& change) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0)
        return r;
    // Entering an entry returns 0 at the end of the array, which ends the loop. A negative result
    // is returned after the loop instead of exiting the array.
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0)
            return r;
        const char* contents = nullptr;
        if ((r = sd_bus_message_peek_type(m, nullptr, &contents)) < 0)
            return r;
        if (std::strcmp(key, "mime-types") == 0 &&
            (std::strcmp(contents, "as") == 0 || std::strcmp(contents, "(as)") == 0)) {
            // In the wrapped (as) form, the struct has to be entered and left around the string
            // array, inside the variant.
            const bool wrapped = contents[0] == '(';
            if ((r = sd_bus_message_enter_container(m, 'v', contents)) < 0)
                return r;
            if (wrapped && (r = sd_bus_message_enter_container(m, 'r', "as")) < 0)
                return r;
            char** strv = nullptr;
            if ((r = sd_bus_message_read_strv(m, &strv)) < 0)
                return r;
            change.types = takeStrv(strv);
            if (wrapped && (r = sd_bus_message_exit_container(m)) < 0)
                return r;
            if ((r = sd_bus_message_exit_container(m)) < 0)
                return r;
        } else if (std::strcmp(key, "session-is-owner") == 0 && std::strcmp(contents, "b") == 0) {
            // The "v" read with "b" reads the variant's boolean in one step, so no exit is needed
            // here.
            int is = 0;
            if ((r = sd_bus_message_read(m, "v", "b", &is)) < 0)
                return r;
            change.sessionIsOwner = is != 0;
        } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
            return r;
        }
        if ((r = sd_bus_message_exit_container(m)) < 0)
            return r;
    }
    if (r < 0)
        return r;
    return sd_bus_message_exit_container(m);
}

} // namespace
} // namespace waylandclipboard

// Board, inbox, stopping and startThread used below are inherited from ClipboardEngine; Impl adds
// the bus, the session's object path and two signal subscriptions.
struct GnomeClipboardSession::Impl final : ClipboardEngine {
    ~Impl() override;

    // Setup, on the opening thread before the event thread starts.
    void start();

    // Event thread only.
    void run() override;
    // The session's method `method` with the arguments `append` adds; the reply, or none (logged).
    waylandclipboard::Message call(const char* method,
                                   const std::function<int(sd_bus_message*)>& append);
    static int onSessionSignal(sd_bus_message* m, void* userdata, sd_bus_error*);
    static int onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*);
    void onOwnerChanged(sd_bus_message* m);
    void onTransfer(const std::string& mimeType, std::uint32_t serial);
    void writeDone(std::uint32_t serial, bool ok);
    void progressSends();
    void end(const char* why);
    std::int64_t own(waylandclipboard::Offer offer) override;
    OwnedFd read(const std::string& mimeType) override;

    // Owned by Impl; it is null until start() opens it, and it is closed in the destructor after
    // both slots are released.
    sd_bus* bus = nullptr;
    std::string sessionPath;
    sd_bus_slot* sessionSlot = nullptr;
    sd_bus_slot* nameSlot = nullptr;

    // Event thread only.
    // The compositor's serial of its answer to our last SetSelection: an owner change it sent
    // before that answer happened before our change.
    std::uint64_t ownAnswerCookie = 0;
    // Our transfers under way, each tagged with its serial.
    PipeSends sends{kSendTimeout};
};

GnomeClipboardSession::Impl::~Impl() {
    // Both slots are dropped before the bus is closed. This also runs when start() throws partway,
    // which leaves the bus null when even connecting failed.
    sd_bus_slot_unref(sessionSlot);
    sd_bus_slot_unref(nameSlot);
    if (bus)
        sd_bus_flush_close_unref(bus);
}

waylandclipboard::Message
GnomeClipboardSession::Impl::call(const char* method,
                                  const std::function<int(sd_bus_message*)>& append) {
    sd_bus_message* m = nullptr;
    // Every call goes to the session object whose path CreateSession returned. `request` owns the
    // message, so it is freed on every return below.
    int r = sd_bus_message_new_method_call(bus, &m, waylandclipboard::kService, sessionPath.c_str(),
                                           waylandclipboard::kSessionInterface, method);
    waylandclipboard::Message request(m);
    if (r >= 0 && append)
        r = append(m);
    if (r < 0) {
        Log::clipboard.error("GNOME clipboard: %s not sent: %s", method, std::strerror(-r));
        return {};
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // Blocks this thread up to kCallTimeout for the reply. A failure is logged and returns an
    // empty Message, which callers test before reading.
    r = sd_bus_call(bus, m, waylandclipboard::usec(kCallTimeout), &error, &reply);
    if (r < 0)
        Log::clipboard.info("GNOME clipboard: %s failed: %s", method,
                            error.message ? error.message : std::strerror(-r));
    sd_bus_error_free(&error);
    return waylandclipboard::Message(r < 0 ? nullptr : reply);
}

void GnomeClipboardSession::Impl::start() {
    int r = sd_bus_open_user(&bus);
    if (r < 0)
        throw PasteboardError(std::string("no session bus: ") + std::strerror(-r));
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // CreateSession takes no arguments and answers with the new session's object path.
    r = sd_bus_call_method(bus, waylandclipboard::kService, waylandclipboard::kServicePath,
                           waylandclipboard::kService, "CreateSession", &error, &reply, "");
    // `created` keeps the reply alive, because `path` points into it until it is copied into
    // sessionPath.
    waylandclipboard::Message created(reply);
    const char* path = nullptr;
    if (r >= 0)
        r = sd_bus_message_read(reply, "o", &path);
    if (r < 0) {
        std::string why = error.message ? error.message : std::strerror(-r);
        sd_bus_error_free(&error);
        throw PasteboardError("the compositor's remote-desktop service refused a session: " + why);
    }
    sessionPath = path;
    // Signals first, so no owner change after the clipboard is enabled goes unseen.
    r = sd_bus_match_signal(bus, &sessionSlot, nullptr, sessionPath.c_str(),
                            waylandclipboard::kSessionInterface, nullptr, &Impl::onSessionSignal,
                            this);
    if (r >= 0)
        r = sd_bus_match_signal(bus, &nameSlot, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "NameOwnerChanged",
                                &Impl::onNameOwnerChanged, this);
    if (r < 0)
        throw PasteboardError(std::string("no signals from the session bus: ") + std::strerror(-r));
    // Start and then EnableClipboard, each one bus call. A throw here destroys Impl in open(),
    // which releases the slots and the bus.
    if (!call("Start", nullptr) || !call("EnableClipboard", waylandclipboard::appendEmptyOptions))
        throw PasteboardError("the compositor's remote-desktop session did not start its "
                              "clipboard");
    // The event thread starts last, so before this only the opening thread has used the bus and
    // afterwards only the event thread does.
    startThread("zelto.clipgnome");
}

// ---- the event thread ----------------------------------------------------------------------

void GnomeClipboardSession::Impl::run() {
    while (true) {
        // Queued commands run first, so own() and read() from other threads make their bus calls
        // on this thread.
        inbox.runAll();
        if (stopping)
            break;
        int r;
        // Dispatching everything pending is what calls onSessionSignal and onNameOwnerChanged.
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r < 0) {
            end("the session bus closed");
            break;
        }
        progressSends();

        std::vector<pollfd> fds;
        // The order of fds matters: index 0 is the bus and index 1 the inbox wake, which is
        // checked below; the pipe fds follow.
        fds.push_back({sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0});
        fds.push_back({inbox.wakeFd(), POLLIN, 0});
        sends.addPollFds(fds);
        int timeoutMs = sends.pollTimeoutMs();
        std::uint64_t busDeadline = 0;
        if (sd_bus_get_timeout(bus, &busDeadline) >= 0 && busDeadline != UINT64_MAX) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const std::uint64_t nowUsec = static_cast<std::uint64_t>(now.tv_sec) * 1000000 +
                                          static_cast<std::uint64_t>(now.tv_nsec) / 1000;
            // The bus deadline is rounded up to whole milliseconds and capped at 60000. For
            // example, a deadline 2500 µs away gives 3 ms. When the sends also want a timeout, the
            // smaller of the two wins; a negative sends timeout means only the bus's counts.
            const auto busMs = static_cast<int>(std::min<std::uint64_t>(
                busDeadline > nowUsec ? (busDeadline - nowUsec + 999) / 1000 : 0, 60000));
            timeoutMs = timeoutMs < 0 ? busMs : std::min(timeoutMs, busMs);
        }
        ::poll(fds.data(), fds.size(), timeoutMs);
        if (fds[1].revents & POLLIN)
            inbox.clearWake();
    }
    // Nobody waits forever: commands already posted still run (against an ended session), later
    // ones are refused by the inbox, and transfers under way are given up.
    const bool wasAlive = board.end();
    inbox.finish();
    for (const auto serial : sends.abandon()) {
        if (stopping && wasAlive)
            writeDone(static_cast<std::uint32_t>(serial), false);
    }
    if (stopping && wasAlive)
        call("Stop", nullptr);
}

void GnomeClipboardSession::Impl::end(const char* why) {
    // The line is logged only when board.end() returns true.
    if (board.end())
        Log::clipboard.event(std::string("GNOME clipboard ended: ") + why);
}

int GnomeClipboardSession::Impl::onSessionSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    const char* member = sd_bus_message_get_member(m);
    // A signal arriving after the board has ended is ignored. Returning 0 lets any other handler
    // for the same message run.
    if (!member || !self->board.alive())
        return 0;
    if (std::strcmp(member, "SelectionOwnerChanged") == 0) {
        self->onOwnerChanged(m);
    } else if (std::strcmp(member, "SelectionTransfer") == 0) {
        const char* mimeType = nullptr;
        std::uint32_t serial = 0;
        if (sd_bus_message_read(m, "su", &mimeType, &serial) >= 0)
            self->onTransfer(mimeType, serial);
    } else if (std::strcmp(member, "Closed") == 0) {
        self->end("the compositor closed the session");
    }
    return 0;
}

int GnomeClipboardSession::Impl::onNameOwnerChanged(sd_bus_message* m, void* userdata,
                                                    sd_bus_error*) {
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    // An empty new owner means the compositor's name left the bus. A change of owner to another
    // connection does not end the session.
    if (sd_bus_message_read(m, "sss", &name, &before, &after) >= 0 &&
        std::strcmp(name, waylandclipboard::kService) == 0 && (!after || !*after))
        static_cast<Impl*>(userdata)->end("the compositor left the session bus");
    return 0;
}

void GnomeClipboardSession::Impl::onOwnerChanged(sd_bus_message* m) {
    std::uint64_t cookie = 0;
    // A sender's cookies increase with each message, so comparing the signal's cookie with our
    // SetSelection reply's cookie orders the two.
    sd_bus_message_get_cookie(m, &cookie);
    waylandclipboard::OwnerChange change;
    if (waylandclipboard::readOwnerChange(m, change) < 0) {
        Log::clipboard.error("GNOME clipboard: an owner change could not be read");
        return;
    }
    // Ours was counted by own(); one from before ours is superseded by it.
    if (change.sessionIsOwner || cookie < ownAnswerCookie)
        return;
    board.another(std::move(change.types), true);
}

void GnomeClipboardSession::Impl::onTransfer(const std::string& mimeType, std::uint32_t serial) {
    std::shared_ptr<const Bytes> data;
    // Only an offer of our own can serve a transfer; the bytes are taken from the first entry
    // whose type matches exactly.
    if (const auto ours = board.owner().ours) {
        for (const auto& [type, bytes] : *ours) {
            if (type == mimeType) {
                data = bytes;
                break;
            }
        }
    }
    if (!data) {
        // With no data for that type, the transfer is answered as failed at once.
        writeDone(serial, false);
        return;
    }
    auto reply = call("SelectionWrite", [serial](sd_bus_message* m) {
        return sd_bus_message_append(m, "u", serial);
    });
    int fd = -1;
    if (!reply || sd_bus_message_read(reply.get(), "h", &fd) < 0)
        return; // the compositor gives the transfer up on its own
    // The message owns its descriptor: keep a copy of our own.
    if (!sends.add(OwnedFd(fcntl(fd, F_DUPFD_CLOEXEC, 3)), std::move(data), serial)) {
        writeDone(serial, false);
        return;
    }
    // Writing starts now rather than waiting for the next pass of the loop.
    progressSends();
}

void GnomeClipboardSession::Impl::writeDone(std::uint32_t serial, bool ok) {
    call("SelectionWriteDone", [serial, ok](sd_bus_message* m) {
        // sd-bus reads a "b" argument as an int, hence the cast.
        return sd_bus_message_append(m, "ub", serial, static_cast<int>(ok));
    });
}

void GnomeClipboardSession::Impl::progressSends() {
    // Each transfer that has finished, failed or run out of time is reported under its tag, which
    // is the compositor's serial.
    for (const auto& ended : sends.progress())
        writeDone(static_cast<std::uint32_t>(ended.tag), ended.ok);
}

std::int64_t GnomeClipboardSession::Impl::own(waylandclipboard::Offer offer) {
    // With the session ended or nothing offered, nothing changes and the current count is
    // returned.
    if (!board.alive() || offer.empty())
        return board.changeCount();
    std::vector<std::string> offered;
    for (const auto& [type, _] : offer)
        offered.push_back(type);
    auto reply = call("SetSelection", [&offered](sd_bus_message* m) {
        return waylandclipboard::appendSelectionOptions(m, offered);
    });
    if (!reply)
        return board.changeCount();
    // The reply's cookie marks the point before which owner changes are stale (see
    // onOwnerChanged).
    sd_bus_message_get_cookie(reply.get(), &ownAnswerCookie);
    // The offer is shared, so transfers under way keep their bytes even after a later own()
    // replaces it.
    return board.ours(std::make_shared<const waylandclipboard::Offer>(std::move(offer)),
                      std::move(offered));
}

OwnedFd GnomeClipboardSession::Impl::read(const std::string& mimeType) {
    // An ended session answers with no descriptor, without a bus call.
    if (!board.alive())
        return {};
    auto reply = call("SelectionRead", [&mimeType](sd_bus_message* m) {
        return sd_bus_message_append(m, "s", mimeType.c_str());
    });
    int fd = -1;
    if (!reply || sd_bus_message_read(reply.get(), "h", &fd) < 0)
        return {};
    // As in onTransfer, the reply owns its descriptor, so the caller gets a close-on-exec
    // duplicate that outlives it.
    return OwnedFd(fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

// ---- the public face -------------------------------------------------------------------------

std::unique_ptr<GnomeClipboardSession> GnomeClipboardSession::open() {
    auto impl = std::make_unique<Impl>();
    // If start() throws, `impl` is destroyed here and nothing is returned.
    impl->start();
    return std::unique_ptr<GnomeClipboardSession>(new GnomeClipboardSession(std::move(impl)));
}

} // namespace zelto
