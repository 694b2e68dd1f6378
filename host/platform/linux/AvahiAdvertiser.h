#pragma once
// DNS-SD advertising through the Avahi daemon (avahi-client over the system D-Bus). The client is
// made with AVAHI_CLIENT_NO_FAIL, so a daemon that is not running yet is waited for instead of
// failing, and a daemon that restarts is reconnected to; either way the host keeps serving and the
// absence costs one log line. Where the system bus itself is missing, the advertiser waits for its
// socket to appear (inotify on the way to it) rather than trying again on a clock. A name conflict
// on the network picks Avahi's alternative name ("Name #2", ...).
//
// Threads: `advertise` and `withdraw` from any thread: each takes the Avahi loop's own lock and
// returns at once. Everything else, and every callback, runs on the advertiser's Avahi thread
// (an unnamed thread of Avahi's threaded poll), which holds that lock while it works; the fields
// are touched only there or under that lock, which the thread-safety analysis holds them to
// (`loop_`, the loop's lock as an annotated capability).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "host/base/Guarded.h"
#include "host/platform/BonjourAdvertiser.h"

struct AvahiClient;
struct AvahiEntryGroup;
struct AvahiThreadedPoll;
struct AvahiTimeout;
struct AvahiWatch;

namespace zelto {

class AvahiAdvertiser final : public BonjourAdvertiser {
public:
    // Every callback runs on the advertiser's own Avahi thread while it holds the advertiser's
    // lock: it must return quickly and must not call advertise() or withdraw().
    struct Callbacks {
        // Failures worth a line in the log (a missing daemon, a refused registration, a rename);
        // by default Log::server.event, so a user at a terminal sees why clients cannot find
        // the host.
        std::function<void(const std::string&)> log;
        // Diagnostic detail (connected, registered under a name); by default Log::server.v.
        std::function<void(const std::string&)> verbose;
        // The advertisement is established on the network under `name` (after any renaming).
        std::function<void(const std::string& name)> onEstablished;
    };

    explicit AvahiAdvertiser(Callbacks callbacks = {});
    // Withdraws the advertisement and stops the Avahi thread.
    ~AvahiAdvertiser() override;

    AvahiAdvertiser(const AvahiAdvertiser&) = delete;
    AvahiAdvertiser& operator=(const AvahiAdvertiser&) = delete;

    void advertise(const std::string& name, const std::string& type, std::uint16_t port) override;
    void withdraw() override;

private:
    struct Service {
        std::string name; // the name in use, after conflicts renamed it
        std::string type;
        std::uint16_t port = 0;
    };

    // The Avahi loop's own lock, which its thread holds while it runs callbacks.
    class ZELTO_CAPABILITY("mutex") LoopLock {
    public:
        explicit LoopLock(AvahiThreadedPoll* const& poll) : poll_(poll) {}
        void lock() ZELTO_ACQUIRE();
        void unlock() ZELTO_RELEASE();
        // In a callback of the loop: its thread holds the lock while it calls back.
        void heldByTheLoop() const ZELTO_ASSERT_CAPABILITY(this) {}

    private:
        AvahiThreadedPoll* const& poll_;
    };

    // The C callbacks of avahi-client, defined beside the implementation.
    friend struct AvahiGlue;

    void connect() ZELTO_REQUIRES(loop_);
    void waitForBus() ZELTO_REQUIRES(loop_);
    void stopWaitingForBus() ZELTO_REQUIRES(loop_);
    void scheduleReconnect(int milliseconds) ZELTO_REQUIRES(loop_);
    void publish() ZELTO_REQUIRES(loop_);
    void logLine(const std::string& text) const;
    void verboseLine(const std::string& text) const;

    Callbacks callbacks_;
    AvahiThreadedPoll* poll_ = nullptr;
    bool pollRunning_ = false;
    LoopLock loop_{poll_};
    AvahiClient* client_ ZELTO_GUARDED_BY(loop_) = nullptr;
    AvahiEntryGroup* group_ ZELTO_GUARDED_BY(loop_) = nullptr;
    AvahiTimeout* reconnect_ ZELTO_GUARDED_BY(loop_) = nullptr;
    // While the system bus is missing: an inotify descriptor on the nearest folder on the way to
    // its socket, its watch, and the name awaited in that folder.
    int busWatchFd_ ZELTO_GUARDED_BY(loop_) = -1;
    AvahiWatch* busWatch_ ZELTO_GUARDED_BY(loop_) = nullptr;
    std::string busAwaited_ ZELTO_GUARDED_BY(loop_);
    // The client reached the daemon and the daemon is serving.
    bool running_ ZELTO_GUARDED_BY(loop_) = false;
    bool absenceLogged_ ZELTO_GUARDED_BY(loop_) = false; // one line per absence of the daemon
    std::optional<Service> wanted_ ZELTO_GUARDED_BY(loop_);
};

} // namespace zelto
