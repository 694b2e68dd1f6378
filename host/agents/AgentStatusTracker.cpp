/*
 * Drives one agent's status from output times and recent text. noteOutput records the time and any
 * bell, evaluate chooses running, waitingInput or idle and decides when to raise attention, and
 * noteExit makes exited final. Each change goes through setStatus, which reports whether the value
 * really changed.
 */
#include "host/agents/AgentStatusTracker.h"

#include "kit/base/Utf8.h"

namespace zelto {

bool AgentStatusTracker::setStatus(AgentStatus status) {
    if (status_ == status)
        return false;
    status_ = status;
    return true;
}

bool AgentStatusTracker::noteOutput(std::string_view chunk, Time now) {
    lastOutput_ = now;
    // A bell is also the end of a title change; either way the program wants to be noticed.
    if (chunk.find('\x07') != std::string_view::npos)
        sawBell_ = true;
    // Output never revives an exited agent and leaves running alone, so only idle or waitingInput
    // turn back to running here.
    if (status_ == AgentStatus::running || status_ == AgentStatus::exited)
        return false;
    return setStatus(AgentStatus::running);
}

AgentStatusTracker::Evaluation AgentStatusTracker::evaluate(Time now,
                                                            std::string_view recentOutput) {
    Evaluation result;
    if (ended_)
        return result;
    if (now - lastOutput_ < kQuietBeforeIdle) {
        result.statusChanged = setStatus(AgentStatus::running);
        return result;
    }
    // The last kPromptWindow bytes, or all of a shorter output: with 100 bytes, substr starts at
    // 0.
    const auto window =
        recentOutput.substr(recentOutput.size() - std::min(kPromptWindow, recentOutput.size()));
    const std::string text = AgentAttention::stripControls(sanitizeUtf8(window));
    const bool waiting = sawBell_ || AgentAttention::matches(adapter_, text);
    result.statusChanged = setStatus(waiting ? AgentStatus::waitingInput : AgentStatus::idle);
    // The bell flag is cleared only when attention is raised, so a bell within 30 s of the last
    // attention keeps the status waitingInput.
    if (waiting && (!lastAttention_ || now - *lastAttention_ >= kAttentionSpacing)) {
        lastAttention_ = now;
        sawBell_ = false;
        result.attention =
            AgentAttention::lastNonEmptyLine(text).value_or(std::string(kWaitingMessage));
    }
    return result;
}

bool AgentStatusTracker::noteExit() {
    ended_ = true;
    return setStatus(AgentStatus::exited);
}

} // namespace zelto
