/*
 * Each accepted post appends to a mutex-guarded deque and adds one to the eventfd counter; the
 * event thread swaps the whole deque out under the lock and runs it unlocked.
 */
#include "host/platform/linux/CommandInbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "host/base/Guarded.h"

namespace zelto {

CommandInbox::CommandInbox() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

bool CommandInbox::post(std::function<void()> command) {
    {
        LockGuard lock(mutex_);
        if (finished_)
            return false;
        commands_.push_back(std::move(command));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    return true;
}

void CommandInbox::runAll() {
    std::deque<std::function<void()>> batch;
    {
        LockGuard lock(mutex_);
        // Swapping leaves commands_ empty, so a command that posts again lands in the next batch
        // rather than in this loop.
        batch.swap(commands_);
    }
    for (auto& command : batch)
        command();
}

void CommandInbox::clearWake() {
    std::uint64_t n;
    [[maybe_unused]] auto got = ::read(wake_.get(), &n, sizeof n);
}

void CommandInbox::finish() {
    {
        LockGuard lock(mutex_);
        finished_ = true;
    }
    runAll();
}

} // namespace zelto
