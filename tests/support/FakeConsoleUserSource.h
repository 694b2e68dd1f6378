/*
 * Stands in for the console-user source. The test sets the current user, and consoleUser() returns
 * a copy of it while counting each query. observe() keeps a single handler, replacing any earlier
 * one, and setConsoleUser() calls that handler only when the user really changes.
 */
#pragma once
// A console-user source driven by the test: setConsoleUser() changes the answer and, when it
// differs, calls the observer synchronously on the test's thread.
#include <mutex>
#include <optional>
#include <string>

#include "host/platform/ConsoleUserSource.h"

namespace zelto {

class FakeConsoleUserSource final : public ConsoleUserSource {
public:
    explicit FakeConsoleUserSource(std::optional<std::string> user = std::nullopt)
        : user_(std::move(user)) {}

    std::optional<std::string> consoleUser() const override {
        std::lock_guard lock(mutex_);
        ++queries_;
        return user_;
    }

    void observe(ChangeHandler onChange) override {
        std::lock_guard lock(mutex_);
        handler_ = std::move(onChange);
    }

    void setConsoleUser(std::optional<std::string> user) {
        ChangeHandler handler;
        {
            std::lock_guard lock(mutex_);
            // Equal values, including two empty optionals, stop here, so setting "alice" twice
            // calls the handler only once.
            if (user == user_)
                return;
            user_ = user;
            handler = handler_;
        }
        // The handler is called after the lock is released, so it may call back into consoleUser()
        // without deadlocking on the non-recursive mutex.
        if (handler)
            handler(user);
    }

    bool isObserved() const {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(handler_);
    }
    int queries() const {
        std::lock_guard lock(mutex_);
        return queries_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> user_;
    ChangeHandler handler_;
    mutable int queries_ = 0;
};

} // namespace zelto
