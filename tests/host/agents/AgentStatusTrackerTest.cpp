// The status of a terminal agent over time, driven with explicit times.
#include "host/agents/AgentStatusTracker.h"

#include <gtest/gtest.h>

namespace zelto {
namespace {

using namespace std::chrono_literals;
using Time = AgentStatusTracker::Time;

// A fixed base time. Every step's offset is added to it, so the timelines never depend on the real
// clock.
const Time t0 = Time(std::chrono::hours(100));

// One step of a timeline: output at a time, or an evaluation at a time with what it must give.
struct Step {
    std::chrono::milliseconds at;
    std::optional<std::string> output;    // set: output arrives
    AgentStatus status;                   // the status after the step
    std::optional<std::string> attention; // evaluations only: the attention raised
};

// Each timeline runs on a fresh tracker. An output step feeds noteOutput and checks the status
// right away. An evaluation step passes all output so far as the terminal text.
void runTimeline(const std::string& name, AgentAdapter adapter, const std::vector<Step>& steps) {
    SCOPED_TRACE(name);
    AgentStatusTracker tracker(adapter, t0);
    std::string all;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        if (s.output) {
            all += *s.output;
            tracker.noteOutput(*s.output, t0 + s.at);
            EXPECT_EQ(tracker.status(), s.status);
            continue;
        }
        auto evaluation = tracker.evaluate(t0 + s.at, all);
        EXPECT_EQ(tracker.status(), s.status);
        EXPECT_EQ(evaluation.attention, s.attention);
    }
}

TEST(AgentStatusTrackerTimeline, Table) {
    using S = AgentStatus;
    // Quiet time must reach 2 s before a prompt counts: at 1999 ms the status is still running.
    // The attention is raised again only 30 s after the first, not at 10 s. New output makes the
    // status running at once.
    runTimeline("quiet output with a question", AgentAdapter::generic,
                {
                    {0ms, "Continue? (y/n) ", S::running, {}},
                    {1000ms, {}, S::running, {}},
                    {1999ms, {}, S::running, {}},
                    {2000ms, {}, S::waitingInput, "Continue? (y/n)"},
                    {12000ms, {}, S::waitingInput, {}}, // same prompt 10 s later: nothing more
                    {31999ms, {}, S::waitingInput, {}},
                    {32000ms, {}, S::waitingInput, "Continue? (y/n)"}, // 30 s after the first
                    {33000ms, "working\n", S::running, {}},            // output: running at once
                    {35000ms, {}, S::waitingInput, {}}, // the question is still in the window
                });
    // Output with no prompt turns idle after 2 s of quiet. After output at 2600 ms the status is
    // still running at 3000 ms and idle at 4600 ms.
    runTimeline("plain output goes idle", AgentAdapter::generic,
                {
                    {0ms, "compiling\n", S::running, {}},
                    {2500ms, {}, S::idle, {}},
                    {2600ms, "more\n", S::running, {}},
                    {3000ms, {}, S::running, {}},
                    {4600ms, {}, S::idle, {}},
                });
    // A bell alone raises an attention whose text is the last non-empty line.
    runTimeline("a bell counts even without a pattern", AgentAdapter::generic,
                {
                    {0ms, "build done\n\x07", S::running, {}},
                    {2000ms, {}, S::waitingInput, "build done"},
                    // The bell was used up by the attention; nothing else matches.
                    {40000ms, {}, S::idle, {}},
                });
    // With only blank lines around the bell, the attention falls back to a fixed text.
    runTimeline("a bell with no visible line", AgentAdapter::generic,
                {
                    {0ms, "\x07\r\n", S::running, {}},
                    {2000ms, {}, S::waitingInput, "waiting for input"},
                });
    // A bell at 3 s comes within 30 s of the attention at 2 s, so 5 s raises nothing. At 32 s the
    // attention for the still-visible "ok?" is raised again.
    runTimeline("a bell within 30 s of an attention stays pending", AgentAdapter::generic,
                {
                    {0ms, "ok?\n", S::running, {}},
                    {2000ms, {}, S::waitingInput, "ok?"},
                    {3000ms, "\x07", S::running, {}},
                    {5000ms, {}, S::waitingInput, {}},
                    {32000ms, {}, S::waitingInput, "ok?"},
                });
    // Colour codes are stripped before the claudeCode pattern is matched. The attention text is
    // the last non-empty line, not the matching one.
    runTimeline("prompts are matched without their colours", AgentAdapter::claudeCode,
                {
                    {0ms, "\x1B[1m\xE2\x9D\xAF\x1B[0m 1. Yes\r\n  2. No\r\n", S::running, {}},
                    {2000ms, {}, S::waitingInput, "2. No"},
                });
    // 600 bytes after the question push its "?" out of the 512-byte window, so the tracker only
    // goes idle.
    runTimeline("only the last 512 bytes count", AgentAdapter::generic,
                {
                    {0ms, "question?\n" + std::string(600, 'x'), S::running, {}},
                    {2000ms, {}, S::idle, {}},
                });
}

// After exit the tracker is frozen. A second noteExit returns false, evaluate reports no change
// and no attention, and noteOutput returns false without leaving exited.
TEST(AgentStatusTrackerTimeline, ExitIsFinal) {
    AgentStatusTracker tracker(AgentAdapter::generic, t0);
    tracker.noteOutput("x?", t0);
    EXPECT_TRUE(tracker.noteExit());
    EXPECT_EQ(tracker.status(), AgentStatus::exited);
    EXPECT_FALSE(tracker.noteExit());
    auto evaluation = tracker.evaluate(t0 + 10s, "x?");
    EXPECT_FALSE(evaluation.statusChanged);
    EXPECT_FALSE(evaluation.attention);
    EXPECT_FALSE(tracker.noteOutput("late", t0 + 11s));
    EXPECT_EQ(tracker.status(), AgentStatus::exited);
}

} // namespace
} // namespace zelto
