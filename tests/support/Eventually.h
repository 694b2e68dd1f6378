#pragma once
// Waiting in tests by condition, never by a fixed sleep:
//
//   ASSERT_TRUE(test::eventually([&] { return sink.frames() >= 3; }));
//   EXPECT_TRUE(test::staysFalse([&] { return sink.frames() > 3; }, test::kQuietWindow));
//
// `eventually` polls until the condition holds or the deadline passes (generous, for a loaded
// machine and a sanitizer build: a passing test never waits it out). `staysFalse` is for negative
// checks: call it after a positive sync point (the reply or event that shows the work was done),
// and it fails as soon as the unwanted thing shows up within the window. `between` runs between
// polls where the condition needs a loop driven (Qt's processEvents). Called on the test's thread.
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

namespace zelto::test {

inline constexpr std::chrono::milliseconds kEventuallyTimeout{10000};
// How long a negative check watches after its sync point: long past any reaction that would come
// from the same cause on a busy machine.
inline constexpr std::chrono::milliseconds kQuietWindow{300};

// Whether `condition` held before `timeout` passed; polls every `interval`.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds timeout = kEventuallyTimeout,
                std::chrono::milliseconds interval = std::chrono::milliseconds(2),
                const std::function<void()>& between = {}) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (between)
            between();
        else
            std::this_thread::sleep_for(interval);
    }
}

// Whether `condition` stayed false through the whole `window`; returns false at once when it
// turns true.
template <class Condition>
bool staysFalse(Condition&& condition, std::chrono::milliseconds window = kQuietWindow,
                std::chrono::milliseconds interval = std::chrono::milliseconds(2),
                const std::function<void()>& between = {}) {
    return !eventually(std::forward<Condition>(condition), window, interval, between);
}

} // namespace zelto::test
