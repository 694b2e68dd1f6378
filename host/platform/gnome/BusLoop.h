#pragma once
// A session-bus connection with a thread of its own: the thread dispatches the signals the bus
// delivers (they arrive whenever the compositor sends them) and runs, in order, the work other
// threads hand it. sd-bus connections are not thread-safe, so nothing else touches the
// connection: every use of it is a piece of work run on the loop's thread.
//
// Threads: `post` and `run` from any thread except the loop's own (`run` there would wait for
// itself); the work and the signal handlers run on the loop's thread.
#include <systemd/sd-bus.h>

#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "host/base/Guarded.h"

namespace zelto {

// A call to the compositor's services failed, or they are not there.
class MutterError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class BusLoop {
public:
    using Work = std::function<void(sd_bus*)>;

    // Connects to the session bus and starts the thread; throws MutterError.
    BusLoop();
    // Stops the thread (work not yet started is dropped) and closes the connection.
    ~BusLoop();

    BusLoop(const BusLoop&) = delete;
    BusLoop& operator=(const BusLoop&) = delete;

    // Runs `work` on the loop's thread after the work posted before it.
    void post(Work work);
    // Runs `work` on the loop's thread and waits for it; an exception it throws is thrown here.
    void run(const Work& work);
    // Empty while the connection lives; why it was lost otherwise.
    std::string lostReason() const;

private:
    void loop();
    void wake();

    sd_bus* bus_ = nullptr;
    int wakeFd_ = -1;
    mutable Mutex mutex_;
    std::deque<Work> work_ ZELTO_GUARDED_BY(mutex_);
    bool stopping_ ZELTO_GUARDED_BY(mutex_) = false;
    std::string lost_ ZELTO_GUARDED_BY(mutex_);
    std::thread thread_;
};

// A method call on `bus` that waits for its reply; throws MutterError with the bus's message.
// The reply is unreferenced by the caller (or use BusReply).
struct BusReply {
    sd_bus_message* message = nullptr;
    BusReply() = default;
    BusReply(const BusReply&) = delete;
    BusReply& operator=(const BusReply&) = delete;
    ~BusReply() { sd_bus_message_unref(message); }
};

// Throws MutterError naming `what` when `rc` is an error.
void busCheck(int rc, const char* what);
// Throws MutterError with the text of `error` (or of `rc`) naming `what`; frees `error`.
[[noreturn]] void busFail(int rc, sd_bus_error& error, const char* what);

} // namespace zelto
