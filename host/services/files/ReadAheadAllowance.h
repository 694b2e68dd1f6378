#pragma once
// How many chunks the downloads of this host may have read and not yet hashed. Each download
// may always have `base` of them; beyond that, up to `depth` in all, it borrows from a pool of
// `shared` extra chunks that every download of the host draws on. One fast download thus keeps
// the digest busy with `depth` chunks waiting, while many downloads whose clients never read
// hold at most `base` chunks each and `shared` between them: the memory a crowd of downloads
// can make the host hold does not grow with the read-ahead.
//
// Threads: `take` is called on the reading queue of the download it is given; `giveBack` on
// any thread (the digest thread). The pool is shared through atomics only.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace zelto {

class ReadAheadAllowance {
public:
    ReadAheadAllowance(std::size_t base, std::size_t depth, std::size_t shared)
        : base_(base), depth_(depth), shared_(shared) {}

    // One chunk of one download: whether it borrowed from the shared pool.
    struct Chunk {
        bool borrowed = false;
    };

    // A download that has `inFlight` chunks read and not yet hashed asks to read one more: a
    // chunk when it may, nothing when it must wait for one of its own to be hashed.
    std::optional<Chunk> take(std::size_t inFlight) {
        if (inFlight < base_)
            return Chunk{false};
        if (inFlight >= depth_)
            return std::nullopt;
        std::size_t used = borrowed_.load();
        while (used < shared_) {
            if (borrowed_.compare_exchange_weak(used, used + 1))
                return Chunk{true};
        }
        return std::nullopt;
    }
    // The chunk was hashed.
    void giveBack(Chunk chunk) {
        if (chunk.borrowed)
            borrowed_.fetch_sub(1);
    }

    std::size_t borrowed() const { return borrowed_.load(); }

private:
    const std::size_t base_;
    const std::size_t depth_;
    const std::size_t shared_;
    std::atomic<std::size_t> borrowed_{0};
};

} // namespace zelto
