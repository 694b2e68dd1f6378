/*
 * Answers the computer name, hardware model and OS version from fields fixed at construction. Only
 * the name can change later, through setComputerName(), and the mutex lets that change race safely
 * with reads from another thread.
 */
#pragma once
// A host identity with settable answers (defaults look like a small Linux box).
#include <mutex>
#include <string>

#include "host/platform/HostIdentity.h"

namespace zelto {

class FakeHostIdentity final : public HostIdentity {
public:
    FakeHostIdentity(std::string name = "Test Box", std::string model = "Test Model",
                     std::string os = "Debian GNU/Linux 12 (bookworm)")
        : name_(std::move(name)), model_(std::move(model)), os_(std::move(os)) {}

    // Each getter returns a copy taken under the lock, so a caller never sees a name that is
    // halfway through being replaced.
    std::string computerName() const override {
        std::lock_guard lock(mutex_);
        return name_;
    }
    std::string hardwareModel() const override {
        std::lock_guard lock(mutex_);
        return model_;
    }
    std::string osVersion() const override {
        std::lock_guard lock(mutex_);
        return os_;
    }

    void setComputerName(std::string name) {
        std::lock_guard lock(mutex_);
        name_ = std::move(name);
    }

private:
    mutable std::mutex mutex_;
    std::string name_, model_, os_;
};

} // namespace zelto
