/*
 * Runs a capture's watch loop on a thread of its own, which the owner rearms or ends through an
 * eventfd, while the ready function is only replaced or called under the mutex. start keeps the
 * function before the thread begins. stop sets stopping_ before it writes the eventfd, so wait
 * reads the flag after the write wakes it, then joins and clears the function.
 */
#include "host/platform/linux/ReadyWatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "host/base/Guarded.h"

namespace zelto {

bool ReadyWatcher::start(std::function<void()> ready, const std::function<void()>& watch) {
    {
        LockGuard lock(mutex_);
        ready_ = std::move(ready);
    }
    // A second start only replaces the ready function; the running thread and its eventfd stay as
    // they are.
    if (thread_.joinable())
        return true;
    fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (fd_ < 0) {
        LockGuard lock(mutex_);
        ready_ = nullptr;
        return false;
    }
    stopping_ = false;
    thread_ = std::thread(watch);
    return true;
}

void ReadyWatcher::stop() {
    if (thread_.joinable()) {
        stopping_ = true;
        wake();
        thread_.join();
        ::close(fd_);
        fd_ = -1;
    }
    LockGuard lock(mutex_);
    ready_ = nullptr;
}

void ReadyWatcher::wake() {
    if (fd_ < 0)
        return;
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
}

ReadyWatcher::Wait ReadyWatcher::wait(int socket, bool armed) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {socket, POLLIN, 0}};
    // With armed false only the eventfd is polled; EINTR retries, and any other poll failure ends
    // the thread.
    while (::poll(fds, armed ? 2 : 1, -1) < 0)
        if (errno != EINTR)
            return Wait{.end = true};
    Wait result;
    if (fds[0].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)!::read(fd_, &count, sizeof count);
        result.end = stopping_;
        result.woken = true;
    }
    result.socket = (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    return result;
}

void ReadyWatcher::tell() {
    LockGuard lock(mutex_);
    if (ready_)
        ready_();
}

} // namespace zelto
