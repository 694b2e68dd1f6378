#pragma once
// A thread-safe list of the calls a fake received, each written as one line of text
// ("pointer(down,left,500,500)"), with waits for calls that arrive from other queues.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace zelto::test {

class CallRecorder {
public:
    using Timeout = std::chrono::milliseconds;
    static constexpr Timeout kDefaultTimeout{5000};

    void record(std::string call) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
        }
        changed_.notify_all();
    }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }

    // How many recorded calls are exactly `call`.
    std::size_t count(const std::string& call) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
    }

    // Waits until at least `n` calls were recorded.
    bool waitForCount(std::size_t n, Timeout timeout = kDefaultTimeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
    }

    // Waits until `call` has been recorded at least once.
    bool waitFor(const std::string& call, Timeout timeout = kDefaultTimeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
        });
    }

    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> calls_;
};

} // namespace zelto::test
