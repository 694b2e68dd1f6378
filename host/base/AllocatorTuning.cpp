#include "host/base/AllocatorTuning.h"

#include <malloc.h>

#include <atomic>
#include <chrono>

#include "host/base/SerialQueue.h"

namespace zelto {

namespace {

constexpr std::chrono::seconds kReleaseDelay{1};

std::atomic<bool> releasePending{false};

// Never destroyed: a release may be asked for while the process exits.
SerialQueue& releaseQueue() {
    static auto* queue = new SerialQueue("zelto.memory");
    return *queue;
}

} // namespace

void tuneAllocatorForStreaming() {
    // Either call failing leaves the defaults: slower, still correct.
    ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

void releaseFreeMemorySoon() {
    if (releasePending.exchange(true))
        return; // one is already on its way
    releaseQueue().after(kReleaseDelay, [] {
        releasePending = false;
        // Gives back every whole free page of every heap, not only the heaps' tops.
        ::malloc_trim(0);
    });
}

} // namespace zelto
