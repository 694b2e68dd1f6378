/*
 * Runs one sd-bus session connection on a dedicated thread. Other threads queue work under the
 * mutex and write to an eventfd. The thread swaps the queue out, runs each piece with the bus, and
 * drains every incoming message so signal handlers fire. It then polls the eventfd and the bus
 * descriptor until the next wake, bus event or sd-bus deadline. run() wraps post() with a promise
 * so its caller blocks for the outcome, and the destructor stops and joins the thread before
 * closing the bus.
 */
#include "host/platform/gnome/BusLoop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <future>

#include "host/base/Guarded.h"

namespace zelto {

void busCheck(int rc, const char* what) {
    if (rc < 0)
        throw MutterError(std::string(what) + ": " + std::strerror(-rc));
}

// The message is copied out before sd_bus_error_free, since freeing the error releases
// `error.message`.
void busFail(int rc, sd_bus_error& error, const char* what) {
    std::string message = std::string(what) + ": ";
    message += error.message ? error.message : std::strerror(-rc);
    sd_bus_error_free(&error);
    throw MutterError(message);
}

BusLoop::BusLoop() {
    busCheck(sd_bus_open_user(&bus_), "cannot connect to the session bus");
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        // The constructor body throws here, so the destructor never runs; the bus opened above has
        // to be closed by hand.
        sd_bus_flush_close_unref(bus_);
        throw MutterError(std::string("eventfd: ") + std::strerror(errno));
    }
    thread_ = std::thread([this] { loop(); });
}

BusLoop::~BusLoop() {
    {
        LockGuard lock(mutex_);
        stopping_ = true;
        // Work still queued is dropped here, so the thread finds `stopping_` on its next pass and
        // returns without running it.
        work_.clear();
    }
    wake();
    thread_.join();
    // The bus is closed only after join, because the loop's thread is the only one that touches it
    // while it runs.
    sd_bus_flush_close_unref(bus_);
    ::close(wakeFd_);
}

void BusLoop::wake() {
    // Writing 1 adds to the eventfd counter, so wakes posted before the thread polls are never
    // lost; the loop's read resets the counter.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wakeFd_, &one, sizeof one);
}

void BusLoop::post(Work work) {
    {
        LockGuard lock(mutex_);
        if (stopping_)
            return;
        work_.push_back(std::move(work));
    }
    wake();
}

void BusLoop::run(const Work& work) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    // Capturing `work` by reference holds because this call does not return until `future` is
    // ready. If the work is dropped, the last copy of `done` dies unfulfilled and get() throws
    // std::future_error. That happens when the loop is already stopping or the destructor clears
    // the queue.
    post([&work, done](sd_bus* bus) {
        try {
            work(bus);
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    future.get();
}

std::string BusLoop::lostReason() const {
    LockGuard lock(mutex_);
    return lost_;
}

void BusLoop::loop() {
    for (;;) {
        std::deque<Work> work;
        {
            LockGuard lock(mutex_);
            if (stopping_)
                return;
            // The queue is swapped out under the lock, so work runs unlocked and new posts made
            // meanwhile wait for the next pass.
            work.swap(work_);
        }
        for (auto& w : work)
            w(bus_);
        // Everything the bus has delivered, signals included.
        int rc = 0;
        do
            rc = sd_bus_process(bus_, nullptr);
        while (rc > 0);
        if (rc < 0) {
            LockGuard lock(mutex_);
            // Only the first failure is kept; later passes see the same error and leave it alone.
            if (lost_.empty())
                lost_ = std::string("the session bus connection was lost: ") + std::strerror(-rc);
        }
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {-1, 0, 0}};
        nfds_t count = 1;
        int timeout = -1;
        // After a failure only the eventfd is polled, with no timeout, so the thread sleeps until
        // new work or stopping.
        if (rc >= 0) {
            fds[1].fd = sd_bus_get_fd(bus_);
            const int events = sd_bus_get_events(bus_);
            fds[1].events = static_cast<short>(events < 0 ? POLLIN : events);
            count = fds[1].fd >= 0 ? 2 : 1;
            std::uint64_t until = 0;
            // sd_bus_get_timeout gives an absolute CLOCK_MONOTONIC deadline in microseconds, and
            // UINT64_MAX means none. The wait is rounded up to whole milliseconds so poll does not
            // wake early. For example, a deadline 500 µs away gives (500 + 999) / 1000 = 1 ms, and
            // a deadline already past gives 0.
            if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
                timespec now{};
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                const std::uint64_t nowMicros =
                    static_cast<std::uint64_t>(now.tv_sec) * 1000000u + now.tv_nsec / 1000;
                timeout =
                    until <= nowMicros ? 0 : static_cast<int>((until - nowMicros + 999) / 1000);
            }
        }
        ::poll(fds, count, timeout);
        if (fds[0].revents & POLLIN) {
            std::uint64_t value = 0;
            [[maybe_unused]] const auto n = ::read(wakeFd_, &value, sizeof value);
        }
    }
}

} // namespace zelto
