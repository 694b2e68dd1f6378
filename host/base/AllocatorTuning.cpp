#include "host/base/AllocatorTuning.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "host/base/Clock.h"
#include "host/base/SerialQueue.h"

namespace zelto {

namespace {

constexpr std::chrono::seconds kReleaseDelay{1};
// A burst of calls that never pauses still gets its release this long after the first.
constexpr std::chrono::seconds kLongestDelay{5};

std::atomic<bool> releasePending{false};
// monotonicMicros of the latest call.
std::atomic<std::uint64_t> lastAsked{0};

// Never destroyed: a release may be asked for while the process exits.
SerialQueue& releaseQueue() {
    static auto* queue = new SerialQueue("zelto.memory");
    return *queue;
}

std::uint64_t micros(std::chrono::microseconds duration) {
    return static_cast<std::uint64_t>(duration.count());
}

// Runs the release once no call came for kReleaseDelay, or kLongestDelay after `first`.
void releaseWhenQuiet(std::uint64_t first) {
    const auto now = monotonicMicros();
    const auto quietSince = lastAsked.load();
    const auto quietFor = now - std::min(now, quietSince);
    if (quietFor < micros(kReleaseDelay) && now - first < micros(kLongestDelay)) {
        releaseQueue().after(std::chrono::microseconds(micros(kReleaseDelay) - quietFor),
                             [first] { releaseWhenQuiet(first); });
        return;
    }
    releasePending = false;
    // Gives back every whole free page of every heap, not only the heaps' tops.
    ::malloc_trim(0);
}

} // namespace

void prepareMemoryRelease() {
    releaseQueue();
}

void tuneAllocatorForStreaming() {
    // Either call failing leaves the defaults: slower, still correct.
    ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

void releaseFreeMemorySoon() {
    const auto now = monotonicMicros();
    lastAsked = now;
    if (releasePending.exchange(true))
        return; // one is already on its way, and waits for this call too
    releaseQueue().after(kReleaseDelay, [now] { releaseWhenQuiet(now); });
}

} // namespace zelto
