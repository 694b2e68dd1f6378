#pragma once
// The download chunks one connection's engine has read and not yet handed to the connection, all
// its downloads together, and the downloads waiting for some of them to be handed over. While
// chunks are in hand the connection's own count does not show them, so a download that finds the
// window full of them waits for their hand-over, not for the connection to drain.
//
// Threads: `add` and `waitForHandOver` on the engine's send queue; `handedOver` on a digest
// thread; `bytes` anywhere. One mutex guards the count and the waiters: a download that waits is
// registered while chunks are in hand, so the hand-over of any of them resumes it; with none in
// hand it is told so and does not wait.
#include <cstdint>
#include <functional>
#include <vector>

#include "host/base/Guarded.h"

namespace zelto {

class ChunksInHand {
public:
    using Resume = std::function<void()>;

    // `bytes` of chunk were read.
    void add(std::int64_t bytes);
    // `bytes` of chunk were handed to the connection; every waiting download resumes.
    void handedOver(std::int64_t bytes);
    // `resume` runs at the next hand-over; false, without keeping it, when nothing is in hand.
    bool waitForHandOver(Resume resume);

    std::int64_t bytes() const;
    std::size_t waiting() const;

private:
    mutable Mutex mutex_;
    std::int64_t bytes_ ZELTO_GUARDED_BY(mutex_) = 0;
    std::vector<Resume> waiting_ ZELTO_GUARDED_BY(mutex_);
};

} // namespace zelto
