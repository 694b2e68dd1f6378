#pragma once
// Records what would be advertised; thread-safe, so a server may call it from its own queue.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/platform/BonjourAdvertiser.h"

namespace zelto {

class FakeBonjourAdvertiser final : public BonjourAdvertiser {
public:
    struct Advertisement {
        std::string name; // as passed in
        std::string type;
        std::uint16_t port = 0;
        bool operator==(const Advertisement&) const = default;
    };
    struct Call {
        enum Kind { kAdvertise, kWithdraw } kind;
        Advertisement ad; // empty for kWithdraw
        bool operator==(const Call&) const = default;
    };

    void advertise(const std::string& name, const std::string& type, std::uint16_t port) override {
        std::lock_guard lock(mutex_);
        current_ = Advertisement{name, type, port};
        calls_.push_back({Call::kAdvertise, *current_});
    }

    void withdraw() override {
        std::lock_guard lock(mutex_);
        current_.reset();
        calls_.push_back({Call::kWithdraw, {}});
    }

    // What is advertised now, if anything.
    std::optional<Advertisement> current() const {
        std::lock_guard lock(mutex_);
        return current_;
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<Advertisement> current_;
    std::vector<Call> calls_;
};

} // namespace zelto
