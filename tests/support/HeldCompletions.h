#pragma once
// The completions a fake service receives, answered with a value the test sets: at once on the
// calling thread, or, while the test holds them, kept until it releases them all with `complete`.
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace zelto::test {

template <class Value> class HeldCompletions {
public:
    using Completion = std::function<void(Value)>;

    void request(Completion c) {
        std::unique_lock lock(mutex_);
        if (hold_) {
            pending_.push_back(std::move(c));
            return;
        }
        auto v = value_;
        lock.unlock();
        c(std::move(v));
    }
    void set(Value v) {
        std::lock_guard lock(mutex_);
        value_ = std::move(v);
    }
    void hold(bool h) {
        std::lock_guard lock(mutex_);
        hold_ = h;
    }
    std::size_t complete() {
        std::vector<Completion> pending;
        Value v;
        {
            std::lock_guard lock(mutex_);
            pending.swap(pending_);
            v = value_;
        }
        for (auto& c : pending)
            c(v);
        return pending.size();
    }

private:
    std::mutex mutex_;
    bool hold_ = false;
    Value value_{};
    std::vector<Completion> pending_;
};

} // namespace zelto::test
