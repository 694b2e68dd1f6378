#pragma once
// A SHA-256 computed on a thread of its own, so the thread that reads or writes a file does not
// also hash it: the I/O thread hands each buffer over as it goes and carries on with the next
// one while the digest thread hashes this one.
//
// The buffers are shared, not copied: an upload writes a chunk to its file while the same bytes
// are hashed. At most kDepth buffers (or the depth given) wait for the digest thread; handing over
// one more waits for room, so a slow digest holds back the I/O instead of piling up memory.
//
// Threads: `add`, `finish` and `finishThen` are called from one thread (the owner's queue). The
// follow-ups given to `add` and `finishThen` run on the digest thread, in the order handed over.
// Destroying the pipeline hashes and follows up whatever was handed over, then ends the thread.
#include <cstddef>
#include <functional>
#include <memory>

#include "kit/base/Bytes.h"

namespace zelto {

class DigestPipeline {
public:
    using Buffer = std::shared_ptr<Bytes>;

    // Buffers handed over and not yet hashed before `add` waits.
    static constexpr std::size_t kDepth = 8;

    // `depth`: buffers handed over and not yet hashed before `add` waits.
    explicit DigestPipeline(std::size_t depth = kDepth);
    ~DigestPipeline();
    DigestPipeline(const DigestPipeline&) = delete;
    DigestPipeline& operator=(const DigestPipeline&) = delete;

    // Hashes the bytes of `buffer` from `from` on; `then`, when given, is handed the buffer on
    // the digest thread once they are hashed. The buffer must not change until then.
    void add(Buffer buffer, std::size_t from = 0, std::function<void(Buffer)> then = {});
    // Waits for every buffer handed over; the digest of them all. The pipeline is spent.
    Bytes finish();
    // Without waiting: `then` gets the digest on the digest thread after every buffer handed
    // over. The pipeline is spent.
    void finishThen(std::function<void(Bytes)> then);
    // Any thread: whether buffers handed over wait to be hashed at this moment. A follow-up
    // asks it to tell whether more follow-ups come right after it.
    bool queued() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace zelto
