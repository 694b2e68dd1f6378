#pragma once
// Work for an event thread that sleeps in poll(): any thread posts a command and wakes it through
// an eventfd in its poll set; the event thread runs what was posted, in order, each time round.
// Once the event thread finishes, later posts are refused, so no caller waits for an answer that
// will never come. The clipboard backends' event threads (X11, data control, GNOME) use one each.
//
// Threads: post() and ask() from any thread (ask() blocks until the event thread has run the
// work); runAll(), clearWake() and finish() on the event thread only.
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "host/base/Guarded.h"
#include "host/base/OwnedFd.h"

namespace zelto {

class CommandInbox {
public:
    // Makes the eventfd; ready() is false when that failed.
    CommandInbox();

    CommandInbox(const CommandInbox&) = delete;
    CommandInbox& operator=(const CommandInbox&) = delete;

    bool ready() const { return static_cast<bool>(wake_); }
    // For the event thread's poll set (POLLIN).
    int wakeFd() const { return wake_.get(); }

    // Any thread. False once finished: the command will never run.
    bool post(std::function<void()> command);
    // Any thread but the event thread. Runs `work` on the event thread and waits for its answer;
    // none once finished.
    template <typename T> std::optional<T> ask(std::function<T()> work) {
        auto promise = std::make_shared<std::promise<T>>();
        auto answer = promise->get_future();
        if (!post([promise, work = std::move(work)] { promise->set_value(work()); }))
            return std::nullopt;
        return answer.get();
    }

    // Event thread only. Runs the commands posted so far.
    void runAll();
    // Event thread only. Takes the wake-up, after poll() said the eventfd is readable.
    void clearWake();
    // Event thread only, as it ends. Refuses later posts and runs those already posted.
    void finish();

private:
    OwnedFd wake_;
    Mutex mutex_;
    std::deque<std::function<void()>> commands_ ZELTO_GUARDED_BY(mutex_);
    bool finished_ ZELTO_GUARDED_BY(mutex_) = false;
};

} // namespace zelto
