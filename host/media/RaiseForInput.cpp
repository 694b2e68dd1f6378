/*
 * Throttles raise attempts for one process, taking the time from the TimerSource and posting the
 * raise itself to the main thread.
 */
#include "host/media/RaiseForInput.h"

#include "host/media/WindowRaiser.h"

namespace zelto {

RaiseForInput::RaiseForInput(std::shared_ptr<WindowControl> windows,
                             std::shared_ptr<MainExecutor> mainThread,
                             std::shared_ptr<TimerSource> timers)
    : windows_(std::move(windows)), mainThread_(std::move(mainThread)), timers_(std::move(timers)) {
}

void RaiseForInput::raise(std::optional<std::uint32_t> windowID, const std::string& title) {
    if (!pid_)
        return;
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(timers_->now().time_since_epoch())
            .count());
    // Strictly more than kInterval must have passed: with the last attempt at 5.0 s, an attempt at
    // 6.0 s returns, while one at 6.1 s posts and becomes the last.
    if (!(now - lastNanos_ > static_cast<std::uint64_t>(kInterval.count())))
        return;
    lastNanos_ = now;
    mainThread_->post([windows = windows_, mainThread = mainThread_, pid = *pid_, windowID, title] {
        WindowRaiser::raise(windows, *mainThread, pid, windowID, title);
    });
}

} // namespace zelto
