#pragma once
// A main thread for logic tests: posted work waits until the test runs it with runPending(), on
// the test's thread, which then counts as the main thread.
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "host/base/MainExecutor.h"

namespace zelto::test {

class FakeMainExecutor final : public MainExecutor {
public:
    void post(std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(work));
        ++posted_;
    }
    bool isMainThread() const override {
        std::lock_guard lock(mutex_);
        return running_ && runner_ == std::this_thread::get_id();
    }

    // Runs what was posted so far (and what that posts), in order; returns how many ran.
    int runPending() {
        int ran = 0;
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard lock(mutex_);
                if (pending_.empty()) {
                    running_ = false;
                    return ran;
                }
                work = std::move(pending_.front());
                pending_.pop_front();
                running_ = true;
                runner_ = std::this_thread::get_id();
            }
            work();
            ++ran;
        }
    }
    // How many pieces of work were ever posted.
    int posted() const {
        std::lock_guard lock(mutex_);
        return posted_;
    }

private:
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> pending_;
    int posted_ = 0;
    bool running_ = false;
    std::thread::id runner_;
};

} // namespace zelto::test
