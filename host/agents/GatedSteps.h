#pragma once
// Steps run in the order they were given, behind gates: a step given while a gate is closed ahead
// of it waits until every gate before it has opened; a step given with nothing held runs at once.
// The agent registry tells its clients an agent's end only once that agent's watchers have had its
// last output, and keeps everything it tells after the end behind it.
//
// Threads: a plain value, without a lock; its owner keeps it on one queue. A step runs on the
// caller's thread, inside `run` or inside the `open` that lets it go.
#include <cstdint>
#include <deque>
#include <functional>

namespace zelto {

class GatedSteps {
public:
    using Step = std::function<void()>;

    // Runs `step` now when nothing is held, else after what is.
    void run(Step step);
    // A closed gate: what is run from here on waits until it opens.
    std::uint64_t hold();
    // Opens `gate`, and runs every step no closed gate stands before any more.
    void open(std::uint64_t gate);

private:
    struct Held {
        std::uint64_t gate = 0; // 0: a step to run; else a gate still closed
        Step step;
    };
    std::deque<Held> held_;
    std::uint64_t nextGate_ = 1;
};

} // namespace zelto
