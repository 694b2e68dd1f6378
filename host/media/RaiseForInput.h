#pragma once
// When a window or application stream brings its application forward before input reaches it:
// only for a stream that knows its process, and at most once a second, every attempt counting
// (also one that finds the application in front already). The raise itself (WindowRaiser::raise)
// is posted to the main thread.
//
// Threads: every call is made on the stream session's queue; "now" comes from the TimerSource.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/base/MainExecutor.h"
#include "host/base/TimerSource.h"
#include "host/platform/WindowControl.h"

namespace zelto {

class RaiseForInput {
public:
    static constexpr std::chrono::nanoseconds kInterval{1'000'000'000};

    RaiseForInput(std::shared_ptr<WindowControl> windows, std::shared_ptr<MainExecutor> mainThread,
                  std::shared_ptr<TimerSource> timers);

    // The process the stream shows; nothing: never raised.
    void setProcess(std::optional<std::int32_t> pid) { pid_ = pid; }
    // Posts the raise of the process (its window `windowID` titled `title`, when known) unless
    // the last attempt was a second ago or less.
    void raise(std::optional<std::uint32_t> windowID, const std::string& title);

private:
    const std::shared_ptr<WindowControl> windows_;
    const std::shared_ptr<MainExecutor> mainThread_;
    const std::shared_ptr<TimerSource> timers_;
    std::optional<std::int32_t> pid_;
    std::uint64_t lastNanos_ = 0;
};

} // namespace zelto
