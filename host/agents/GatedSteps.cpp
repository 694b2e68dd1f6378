/*
 * One deque holds waiting steps (gate 0) and closed gates in call order; opening zeroes a gate,
 * then runs from the front up to the first closed gate.
 */
#include "host/agents/GatedSteps.h"

#include <utility>

namespace zelto {

void GatedSteps::run(Step step) {
    if (held_.empty()) {
        step();
        return;
    }
    held_.push_back(Held{0, std::move(step)});
}

std::uint64_t GatedSteps::hold() {
    const auto gate = nextGate_++;
    held_.push_back(Held{gate, nullptr});
    return gate;
}

void GatedSteps::open(std::uint64_t gate) {
    for (auto& held : held_)
        if (held.gate == gate)
            held.gate = 0;
    while (!held_.empty() && held_.front().gate == 0) {
        auto step = std::move(held_.front().step);
        held_.pop_front();
        // An opened gate has no step and is just popped.
        if (step)
            step();
    }
}

} // namespace zelto
