#pragma once
// An EventPoster that records every event and settle() call. Thread-safe: the injector posts on
// its queue while the test thread reads.
#include <mutex>
#include <string>
#include <vector>

#include "host/platform/EventPoster.h"

namespace zelto::test {

class FakeEventPoster final : public EventPoster {
public:
    explicit FakeEventPoster(bool available = true) : available_(available) {}

    bool isAvailable() override {
        std::lock_guard lock(mutex_);
        return available_;
    }
    void post(const SyntheticEvent& event) override {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
        log_.push_back("post");
    }
    void settle() override {
        std::lock_guard lock(mutex_);
        log_.push_back("settle");
    }

    std::vector<SyntheticEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // "post" and "settle" in the order they came.
    std::vector<std::string> log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }

private:
    mutable std::mutex mutex_;
    bool available_;
    std::vector<SyntheticEvent> events_;
    std::vector<std::string> log_;
};

} // namespace zelto::test
