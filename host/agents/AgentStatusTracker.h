#pragma once
// The status of one terminal agent over time: `running` while output came within the last 2 s;
// after that `waitingInput` when a bell was read since the last attention or a prompt pattern is
// found in the last output, else `idle`; `exited` for good once the program has ended. It also
// says when the user should be told the agent waits (at most once every 30 s).
//
// A plain state machine driven with explicit times, so timelines are tested without waiting.
//
// Threads: owned by one session and used only on its queue; not thread-safe.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "host/agents/AgentAttention.h"
#include "host/base/Clock.h"

namespace zelto {

class AgentStatusTracker {
public:
    using Time = Clock::MonotonicTime;

    static constexpr std::chrono::milliseconds kQuietBeforeIdle{2000};
    static constexpr std::chrono::seconds kAttentionSpacing{30};
    // How much of the latest output the prompt patterns are matched against.
    static constexpr std::size_t kPromptWindow = 512;
    // The attention message when the output has no visible line.
    static constexpr std::string_view kWaitingMessage = "waiting for input";

    AgentStatusTracker(AgentAdapter adapter, Time created)
        : adapter_(adapter), lastOutput_(created) {}

    AgentStatus status() const { return status_; }
    Time lastOutput() const { return lastOutput_; }

    // A chunk of output was read at `now`. Returns true when the status changed (to `running`).
    bool noteOutput(std::string_view chunk, Time now);

    struct Evaluation {
        bool statusChanged = false;
        // Set when the user should be told now: the message of the attention event.
        std::optional<std::string> attention;
    };
    // The periodic evaluation at `now`, given the latest output (its last kPromptWindow bytes are
    // looked at). Does nothing once the program has ended.
    Evaluation evaluate(Time now, std::string_view recentOutput);

    // The program ended. Returns true when the status changed (to `exited`).
    bool noteExit();

private:
    bool setStatus(AgentStatus status);

    const AgentAdapter adapter_;
    Time lastOutput_;
    std::optional<Time> lastAttention_;
    bool sawBell_ = false;
    bool ended_ = false;
    AgentStatus status_ = AgentStatus::running;
};

} // namespace zelto
