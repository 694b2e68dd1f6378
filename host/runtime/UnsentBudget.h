#pragma once
// What all client connections of the host hold queued unsent, counted together, and the share one
// connection keeps once that total is over the host's bound. A connection over its share counts
// as backpressured (FrameWriter): it stops reading, downloads to it pause and its droppable
// frames are dropped, so a crowd of clients that do not read cannot make the host grow without
// limit, while a connection under its share is never held back by others.
//
// Threads: any; the total is one atomic count.
#include <atomic>
#include <cstdint>

namespace zelto {

class UnsentBudget {
public:
    // What all connections may hold unsent before each is held to its share. Above a single
    // client's own threshold (StreamOutputSink::kBackpressureThreshold, 12 MiB), so a client alone
    // is held back by that one only.
    static constexpr std::int64_t kHostBound = 16 * 1024 * 1024;
    // What one connection may still hold while the host is over its bound.
    static constexpr std::int64_t kShare = 256 * 1024;

    UnsentBudget(std::int64_t bound = kHostBound, std::int64_t share = kShare)
        : bound_(bound), share_(share) {}

    void add(std::int64_t bytes) { total_.fetch_add(bytes, std::memory_order_relaxed); }
    void remove(std::int64_t bytes) { total_.fetch_sub(bytes, std::memory_order_relaxed); }
    std::int64_t total() const { return total_.load(std::memory_order_relaxed); }

    // Whether a connection holding `own` bytes unsent is over its share now.
    bool overShare(std::int64_t own) const { return own > share_ && total() > bound_; }

    // The one budget of every client connection in this process.
    static UnsentBudget& host();

private:
    const std::int64_t bound_;
    const std::int64_t share_;
    std::atomic<std::int64_t> total_{0};
};

} // namespace zelto
