// The GNOME clipboard session against a stand-in compositor on a private session bus: which owner
// changes count, how transfers are served, and what an ended session answers. The stand-in speaks
// the compositor's clipboard calls and signals and nothing else; the real compositor is met by the
// end-to-end scenarios.
#include <fcntl.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/platform/gnome/GnomeClipboardSession.h"
#include "host/platform/x11/X11Pasteboard.h"

namespace zelto {
namespace {

using namespace std::chrono_literals;

constexpr const char* kName = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kSessionPath = "/org/gnome/Mutter/RemoteDesktop/Session/t1";
constexpr const char* kSessionInterface = "org.gnome.Mutter.RemoteDesktop.Session";

// Polls every 5 ms for up to 20 s and returns false on timeout, so an ASSERT on the result fails
// instead of hanging. A condition that is already true returns at once without sleeping.
bool waitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A message bus of its own for the test program, set as the session bus while it lives.
class PrivateSessionBus {
public:
    // With both print flags set to 1, the forked daemon writes its address line and then its pid
    // line to stdout. The loop reads to EOF, which comes once the forking parent has exited. If no
    // pid line arrives, pid_ stays -1 and ok() reports the failure.
    PrivateSessionBus() {
        FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 "
                            "2>/dev/null",
                            "r");
        std::string text;
        char buffer[512];
        while (out && std::fgets(buffer, sizeof buffer, out))
            text += buffer;
        if (out)
            ::pclose(out);
        std::istringstream lines(text);
        std::string address, pid;
        std::getline(lines, address);
        std::getline(lines, pid);
        if (!pid.empty())
            pid_ = static_cast<pid_t>(std::stol(pid));
        // The earlier address is kept so the destructor can put it back.
        if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            old_ = old;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    // Stops the forked daemon and restores the variable, so code run after this object is gone
    // does not look for a bus that has ended.
    ~PrivateSessionBus() {
        if (pid_ > 0)
            ::kill(pid_, SIGTERM);
        if (old_)
            ::setenv("DBUS_SESSION_BUS_ADDRESS", old_->c_str(), 1);
        else
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    bool ok() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    std::optional<std::string> old_;
};

// The compositor's side of the clipboard calls, on a thread and connection of its own.
class StandInCompositor {
public:
    // What SetSelection does before it answers.
    std::function<void(sd_bus*)> beforeSetSelectionAnswer;

    // sd_bus_open_user connects to the address in DBUS_SESSION_BUS_ADDRESS, which is the private
    // bus once the fixture's bus_ has been built. If connecting or taking the name fails, no
    // thread is started and ok() is false.
    StandInCompositor() {
        if (sd_bus_open_user(&bus_) < 0 || sd_bus_request_name(bus_, kName, 0) < 0)
            return;
        sd_bus_add_object_vtable(bus_, nullptr, "/org/gnome/Mutter/RemoteDesktop", kName,
                                 kServiceTable, this);
        sd_bus_add_object_vtable(bus_, nullptr, kSessionPath, kSessionInterface, kSessionTable,
                                 this);
        thread_ = std::thread([this] { run(); });
    }
    // The thread is joined and the connection closed before the kept read ends of the pipes are
    // closed.
    ~StandInCompositor() {
        stop();
        for (auto& [serial, fd] : writeEnds_)
            ::close(fd);
    }
    bool ok() const { return thread_.joinable(); }

    // Runs `command` with the bus on the stand-in's thread and waits for it.
    void onThread(const std::function<void(sd_bus*)>& command) {
        // The queued command captures this frame by reference, so onThread returns only after
        // run() has executed it. run() takes queued commands at the start of each turn, and the
        // bus wait between turns is at most 5 ms.
        std::atomic<bool> done{false};
        {
            std::lock_guard lock(mutex_);
            commands_.push_back([&] {
                command(bus_);
                done = true;
            });
        }
        waitFor([&] { return done.load(); });
    }

    static void emitOwnerChanged(sd_bus* bus, const std::vector<std::string>& types,
                                 bool sessionIsOwner, bool wrapped = true) {
        sd_bus_message* m = nullptr;
        sd_bus_message_new_signal(bus, &m, kSessionPath, kSessionInterface,
                                  "SelectionOwnerChanged");
        std::vector<char*> strv;
        for (const auto& t : types)
            strv.push_back(const_cast<char*>(t.c_str()));
        // sd_bus_message_append_strv reads until a null entry.
        strv.push_back(nullptr);
        sd_bus_message_open_container(m, 'a', "{sv}");
        sd_bus_message_open_container(m, 'e', "sv");
        sd_bus_message_append(m, "s", "mime-types");
        // The compositor wraps the list in a struct; a plain list is read too.
        sd_bus_message_open_container(m, 'v', wrapped ? "(as)" : "as");
        if (wrapped)
            sd_bus_message_open_container(m, 'r', "as");
        sd_bus_message_append_strv(m, strv.data());
        if (wrapped)
            sd_bus_message_close_container(m);
        sd_bus_message_close_container(m);
        sd_bus_message_close_container(m);
        // sd-bus takes a D-Bus boolean as an int.
        sd_bus_message_append(m, "{sv}", "session-is-owner", "b", int(sessionIsOwner));
        sd_bus_message_close_container(m);
        // The signal has no destination, so it is broadcast to any matching subscriber on the bus.
        sd_bus_send(bus, m, nullptr);
        sd_bus_message_unref(m);
    }

    void emitTransfer(const std::string& type, std::uint32_t serial) {
        // type and serial are captured by reference, which stays valid because onThread waits for
        // the command to run.
        onThread([&](sd_bus* bus) {
            sd_bus_emit_signal(bus, kSessionPath, kSessionInterface, "SelectionTransfer", "su",
                               type.c_str(), serial);
        });
    }

    // What the session wrote for `serial`, read to its end, once it said it was done.
    std::optional<std::pair<bool, Bytes>> written(std::uint32_t serial) {
        // Waits for SelectionWriteDone with this serial and returns nullopt after 20 s. The pair
        // holds the success flag the session reported and the bytes drained from the pipe. The
        // bytes are empty when no SelectionWrite was made for the serial.
        if (!waitFor([&] {
                std::lock_guard lock(mutex_);
                return done_.count(serial) > 0;
            }))
            return std::nullopt;
        std::lock_guard lock(mutex_);
        const auto it = received_.find(serial);
        return std::make_pair(done_[serial], it == received_.end() ? Bytes{} : it->second);
    }
    // True once SelectionWrite has made a pipe for the serial, because selectionWrite adds entries
    // to both maps.
    bool askedToWrite(std::uint32_t serial) {
        std::lock_guard lock(mutex_);
        return writeEnds_.count(serial) > 0 || received_.count(serial) > 0;
    }
    std::vector<std::string> offered() {
        std::lock_guard lock(mutex_);
        return offered_;
    }
    std::map<std::string, Bytes> readable; // what SelectionRead answers, by type

    // run() sees the flag after at most one 5 ms wait. Closing the connection releases the bus
    // name, and the test of a compositor leaving the bus depends on that. A second call finds
    // nothing to join or close, which is why the destructor can call it again.
    void stop() {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
        if (bus_)
            sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
    }

private:
    // Each turn runs queued commands, then handles every pending message, then drains the transfer
    // pipes, and then waits up to 5000 µs for bus traffic.
    void run() {
        while (!stopping_) {
            std::deque<std::function<void()>> batch;
            {
                std::lock_guard lock(mutex_);
                // Swapping the whole queue lets other threads add commands while this batch runs
                // outside the lock.
                batch.swap(commands_);
            }
            for (auto& command : batch)
                command();
            // sd_bus_process returns a positive value while it did work, so this loop empties
            // everything already received.
            while (sd_bus_process(bus_, nullptr) > 0) {
            }
            // Draining on each turn frees room in a pipe whose writer has more than the pipe
            // holds. Without it the 300 KiB transfer would stall.
            drainWrites();
            sd_bus_wait(bus_, 5000);
        }
    }

    // Reads what the session wrote so far into each transfer's pipe.
    void drainWrites() {
        // The read ends are non-blocking, so each inner loop stops at EAGAIN once the pipe is
        // empty, or at 0 after the session has closed its end. The descriptors stay in the map
        // until the destructor runs.
        std::lock_guard lock(mutex_);
        for (auto& [serial, fd] : writeEnds_) {
            std::uint8_t buffer[65536];
            ssize_t n;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
                received_[serial].insert(received_[serial].end(), buffer, buffer + n);
        }
    }

    static int createSession(sd_bus_message* m, void*, sd_bus_error*) {
        return sd_bus_reply_method_return(m, "o", kSessionPath);
    }
    // Start, Stop and EnableClipboard are answered with an empty reply, and their arguments are
    // not read.
    static int ignore(sd_bus_message* m, void*, sd_bus_error*) {
        return sd_bus_reply_method_return(m, "");
    }
    // Every dict entry's value is read as a variant holding "as", whatever its key, and all types
    // are gathered into offered_. The hook runs before the reply, so a signal it sends on this
    // connection is queued ahead of the reply to SetSelection.
    static int setSelection(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<StandInCompositor*>(userdata);
        std::vector<std::string> types;
        sd_bus_message_enter_container(m, 'a', "{sv}");
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read(m, "s", &key);
            char** strv = nullptr;
            sd_bus_message_enter_container(m, 'v', "as");
            sd_bus_message_read_strv(m, &strv);
            for (char** p = strv; p && *p; ++p) {
                types.emplace_back(*p);
                free(*p);
            }
            free(strv);
            sd_bus_message_exit_container(m);
            sd_bus_message_exit_container(m);
        }
        {
            std::lock_guard lock(self->mutex_);
            self->offered_ = types;
        }
        if (self->beforeSetSelectionAnswer)
            self->beforeSetSelectionAnswer(sd_bus_message_get_bus(m));
        return sd_bus_reply_method_return(m, "");
    }
    // An unknown type gets a FileNotFound error, which the session's read turns into no
    // descriptor. Otherwise the read end goes out as 'h'; sd-bus duplicates a descriptor it sends,
    // so the local copy is closed after the reply is built.
    static int selectionRead(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        auto* self = static_cast<StandInCompositor*>(userdata);
        const char* type = nullptr;
        sd_bus_message_read(m, "s", &type);
        auto it = self->readable.find(type);
        if (it == self->readable.end())
            return sd_bus_error_set(error, "org.freedesktop.DBus.Error.FileNotFound",
                                    "No selection owner available");
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) < 0)
            return -errno;
        // Small enough for the pipe: written whole, then the end.
        [[maybe_unused]] auto n = ::write(fds[1], it->second.data(), it->second.size());
        ::close(fds[1]);
        const int r = sd_bus_reply_method_return(m, "h", fds[0]);
        ::close(fds[0]);
        return r;
    }
    // The read end is kept under the serial, and an empty received_ entry marks that a write was
    // asked for. The local write end is closed after the reply, so the session's copy is the only
    // one and closing it gives EOF here.
    static int selectionWrite(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<StandInCompositor*>(userdata);
        std::uint32_t serial = 0;
        sd_bus_message_read(m, "u", &serial);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) < 0)
            return -errno;
        {
            std::lock_guard lock(self->mutex_);
            self->writeEnds_[serial] = fds[0];
            self->received_[serial];
        }
        const int r = sd_bus_reply_method_return(m, "h", fds[1]);
        ::close(fds[1]);
        return r;
    }
    // Draining once more before done_ is set means that written(), which waits on done_, sees
    // every byte the session wrote.
    static int selectionWriteDone(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<StandInCompositor*>(userdata);
        std::uint32_t serial = 0;
        int ok = 0;
        sd_bus_message_read(m, "ub", &serial, &ok);
        self->drainWrites();
        {
            std::lock_guard lock(self->mutex_);
            self->done_[serial] = ok != 0;
        }
        return sd_bus_reply_method_return(m, "");
    }

    static constexpr sd_bus_vtable kServiceTable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("CreateSession", "", "o", &StandInCompositor::createSession, 0),
        SD_BUS_VTABLE_END,
    };
    static constexpr sd_bus_vtable kSessionTable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Start", "", "", &StandInCompositor::ignore, 0),
        SD_BUS_METHOD("Stop", "", "", &StandInCompositor::ignore, 0),
        SD_BUS_METHOD("EnableClipboard", "a{sv}", "", &StandInCompositor::ignore, 0),
        SD_BUS_METHOD("SetSelection", "a{sv}", "", &StandInCompositor::setSelection, 0),
        SD_BUS_METHOD("SelectionRead", "s", "h", &StandInCompositor::selectionRead, 0),
        SD_BUS_METHOD("SelectionWrite", "u", "h", &StandInCompositor::selectionWrite, 0),
        SD_BUS_METHOD("SelectionWriteDone", "ub", "", &StandInCompositor::selectionWriteDone, 0),
        SD_BUS_SIGNAL("SelectionOwnerChanged", "a{sv}", 0),
        SD_BUS_SIGNAL("SelectionTransfer", "su", 0),
        SD_BUS_SIGNAL("Closed", "", 0),
        SD_BUS_VTABLE_END,
    };

    // Once the thread runs, bus_ is used only on that thread and in stop() after the join.
    // commands_, offered_, writeEnds_, received_ and done_ are guarded by mutex_.
    sd_bus* bus_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::deque<std::function<void()>> commands_;
    std::vector<std::string> offered_;
    std::map<std::uint32_t, int> writeEnds_;
    std::map<std::uint32_t, Bytes> received_;
    std::map<std::uint32_t, bool> done_;
};

// Reads until end of file or error and returns what was read.
Bytes readAll(int fd) {
    Bytes out;
    std::uint8_t buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        out.insert(out.end(), buffer, buffer + n);
    return out;
}

class GnomeClipboardSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.ok()) << "dbus-daemon did not start";
        ASSERT_TRUE(compositor_.ok()) << "the stand-in compositor did not start";
        session_ = GnomeClipboardSession::open();
    }

    // Another client copies: the change reaches the session.
    void otherOwner(const std::vector<std::string>& types, bool wrapped = true) {
        compositor_.onThread(
            [&](sd_bus* bus) { StandInCompositor::emitOwnerChanged(bus, types, false, wrapped); });
    }

    PrivateSessionBus bus_;
    StandInCompositor compositor_;
    std::unique_ptr<GnomeClipboardSession> session_;
};

TEST_F(GnomeClipboardSessionTest, AnotherOwnersCopyMovesTheCountAndItsTypesAreRead) {
    const auto start = session_->changeCount();
    EXPECT_FALSE(session_->owner().types.has_value()) << "an owner from before is unknown";

    otherOwner({"text/plain;charset=utf-8", "text/plain"});
    ASSERT_TRUE(waitFor([&] { return session_->changeCount() == start + 1; }));
    auto owner = session_->owner();
    EXPECT_TRUE(owner.alive);
    EXPECT_FALSE(owner.ours);
    EXPECT_EQ(owner.types, (std::vector<std::string>{"text/plain;charset=utf-8", "text/plain"}));

    otherOwner({"image/png"}, /*wrapped=*/false);
    ASSERT_TRUE(waitFor([&] { return session_->changeCount() == start + 2; }));
    EXPECT_EQ(session_->owner().types, (std::vector<std::string>{"image/png"}));

    compositor_.readable["image/png"] = Bytes{1, 2, 3};
    auto fd = session_->read("image/png");
    ASSERT_TRUE(fd);
    EXPECT_EQ(readAll(fd.get()), (Bytes{1, 2, 3}));
    EXPECT_FALSE(session_->read("text/plain")) << "the compositor refused it";
}

TEST_F(GnomeClipboardSessionTest, OurOwnCopyIsCountedOnceAndAChangeFromBeforeItIsSuperseded) {
    // The compositor reports another client's copy, then answers our SetSelection, then reports
    // our own ownership: only ours counts, and our offer stays.
    compositor_.beforeSetSelectionAnswer = [](sd_bus* bus) {
        StandInCompositor::emitOwnerChanged(bus, {"STRING"}, false);
    };
    const auto start = session_->changeCount();
    // The foreign owner change sent from the hook reaches the session before the SetSelection
    // reply. own() still counts one change, so the change from before is superseded. The text
    // offer is offered to the compositor as the four types below.
    const auto counted = session_->own(waylandclipboard::textOffer("mine"));
    EXPECT_EQ(counted, start + 1);
    EXPECT_EQ(compositor_.offered(),
              (std::vector<std::string>{"text/plain;charset=utf-8", "UTF8_STRING", "text/plain",
                                        "STRING"}));
    // Our own ownership signal does not move the count again. Only the foreign copy that follows
    // does, which makes start + 2.
    compositor_.onThread([](sd_bus* bus) {
        StandInCompositor::emitOwnerChanged(bus, {"text/plain;charset=utf-8"}, true);
    });
    // A later copy of another client marks the point where every earlier signal was seen.
    otherOwner({"image/png"});
    ASSERT_TRUE(
        waitFor([&] { return session_->owner().types == std::vector<std::string>{"image/png"}; }));
    EXPECT_EQ(session_->changeCount(), start + 2);
    EXPECT_FALSE(session_->owner().ours) << "another client's copy ends our offer";
}

TEST_F(GnomeClipboardSessionTest, EveryCountedChangeIsToldToTheChangeCallback) {
    std::mutex mutex;
    std::vector<std::int64_t> told;
    // The callback may run on a thread of the session's, so the list it fills is guarded by the
    // test's own mutex.
    session_->onChange([&] {
        std::lock_guard lock(mutex);
        told.push_back(session_->changeCount());
    });
    auto taken = [&] {
        std::lock_guard lock(mutex);
        // exchange returns what was told so far and empties the list for the next check.
        return std::exchange(told, {});
    };
    const auto start = session_->changeCount();
    otherOwner({"text/plain"});
    ASSERT_TRUE(waitFor([&] { return session_->changeCount() == start + 1; }));
    EXPECT_EQ(taken(), std::vector<std::int64_t>{start + 1});
    // Our own copy is told before own() returns.
    const auto counted = session_->own(waylandclipboard::textOffer("mine"));
    EXPECT_EQ(taken(), std::vector<std::int64_t>{counted});
    // Clearing the callback keeps it from firing after mutex and told, which it captures by
    // reference, have gone.
    session_->onChange(nullptr);
}

TEST_F(GnomeClipboardSessionTest, TransfersOfOurOfferAreWrittenWholeAndOthersRefused) {
    Bytes png(300 * 1024); // more than a pipe holds at once
    // The values follow a pattern that is not periodic in small steps, so misplaced or repeated
    // chunks make the comparison fail.
    for (std::size_t i = 0; i < png.size(); ++i)
        png[i] = static_cast<std::uint8_t>(i * 31 + i / 977);
    session_->own(waylandclipboard::pngOffer(png));
    ASSERT_TRUE(session_->owner().ours);

    // The test chooses the serials, and the session echoes the same serial in SelectionWriteDone.
    compositor_.emitTransfer("image/png", 7);
    const auto served = compositor_.written(7);
    ASSERT_TRUE(served.has_value());
    EXPECT_TRUE(served->first);
    EXPECT_EQ(served->second, png);

    // This type is not in the PNG offer, so the session reports failure without asking for a pipe.
    compositor_.emitTransfer("text/plain;charset=utf-8", 8);
    const auto refused = compositor_.written(8);
    ASSERT_TRUE(refused.has_value());
    EXPECT_FALSE(refused->first);
    EXPECT_FALSE(compositor_.askedToWrite(8));
}

TEST_F(GnomeClipboardSessionTest, AClosedSessionAnswersNothingAtOnce) {
    compositor_.readable["text/plain;charset=utf-8"] = Bytes{'x'};
    compositor_.onThread([](sd_bus* bus) {
        sd_bus_emit_signal(bus, kSessionPath, kSessionInterface, "Closed", "");
    });
    ASSERT_TRUE(waitFor([&] { return !session_->owner().alive; }));
    const auto count = session_->changeCount();
    EXPECT_FALSE(session_->read("text/plain;charset=utf-8"));
    // own() on an ended session leaves the count unchanged and sends no SetSelection, so nothing
    // is offered.
    EXPECT_EQ(session_->own(waylandclipboard::textOffer("lost")), count);
    EXPECT_TRUE(compositor_.offered().empty());
}

TEST_F(GnomeClipboardSessionTest, ACompositorThatLeavesTheBusEndsTheSession) {
    compositor_.stop();
    ASSERT_TRUE(waitFor([&] { return !session_->owner().alive; }));
    EXPECT_FALSE(session_->read("text/plain;charset=utf-8"));
}

TEST(GnomeClipboardSessionOpenTest, WithoutTheServiceOpeningFails) {
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.ok());
    // No process owns the compositor's name on this fresh bus, so open() is expected to throw.
    EXPECT_THROW(GnomeClipboardSession::open(), PasteboardError);
}

} // namespace
} // namespace zelto
