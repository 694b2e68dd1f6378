#include "host/services/files/DigestPipeline.h"

#include <pthread.h>

#include <algorithm>
#include <deque>
#include <future>
#include <thread>
#include <utility>

#include "host/base/Guarded.h"
#include "host/base/Log.h"
#include "host/services/files/Sha256.h"

namespace zelto {

namespace {

struct Piece {
    DigestPipeline::Buffer buffer; // nothing for the closing step
    std::size_t from = 0;
    std::function<void(DigestPipeline::Buffer)> then;
    std::function<void(Bytes)> finished; // the closing step
};

} // namespace

// Shared with the digest thread, which may outlive the pipeline by the follow-up it is running
// when that follow-up drops the pipeline's owner.
struct DigestPipeline::State {
    explicit State(std::size_t depth) : depth(depth) {}

    const std::size_t depth;
    Mutex mutex;
    CondVar work;  // a piece was handed over, or the pipeline is going
    CondVar space; // a piece was taken
    std::deque<Piece> pieces ZELTO_GUARDED_BY(mutex);
    bool closing ZELTO_GUARDED_BY(mutex) = false;
    Sha256 hasher; // the digest thread's only
    std::thread thread;

    void run() {
        pthread_setname_np(pthread_self(), "zelto.digest");
        bool spent = false;
        for (;;) {
            Piece piece;
            bool wakeProducer = false;
            {
                UniqueLock lock(mutex);
                work.wait(lock, [&]() ZELTO_REQUIRES(mutex) { return !pieces.empty() || closing; });
                if (pieces.empty())
                    return;
                piece = std::move(pieces.front());
                pieces.pop_front();
                // A producer held back by a full queue is woken once half of it has been hashed,
                // not for every piece: it then hands over several in one go, and the two threads
                // wake each other a few times per queue instead of once per buffer.
                wakeProducer = pieces.size() <= depth / 2;
            }
            if (wakeProducer)
                space.notify_one();
            try {
                if (piece.buffer && !spent && piece.from < piece.buffer->size())
                    hasher.update(ByteView(piece.buffer->data() + piece.from,
                                           piece.buffer->size() - piece.from));
                if (piece.then)
                    piece.then(std::move(piece.buffer));
                if (piece.finished) {
                    // A second closing step gets nothing rather than waiting forever.
                    piece.finished(spent ? Bytes{} : hasher.finish());
                    spent = true;
                }
            } catch (const std::exception& e) {
                Log::file.error("digest follow-up failed: %s", e.what());
            }
        }
    }

    void push(Piece piece) {
        {
            UniqueLock lock(mutex);
            space.wait(lock, [&]() ZELTO_REQUIRES(mutex) { return pieces.size() < depth; });
            pieces.push_back(std::move(piece));
        }
        work.notify_one();
    }
};

DigestPipeline::DigestPipeline(std::size_t depth)
    : state_(std::make_shared<State>(std::max<std::size_t>(depth, 1))) {
    state_->thread = std::thread([state = state_] { state->run(); });
}

DigestPipeline::~DigestPipeline() {
    {
        LockGuard lock(state_->mutex);
        state_->closing = true;
    }
    state_->work.notify_one();
    // A follow-up may drop the last owner of this pipeline on the digest thread itself; that
    // thread then finishes what is queued and ends on its own.
    if (state_->thread.get_id() == std::this_thread::get_id())
        state_->thread.detach();
    else
        state_->thread.join();
}

void DigestPipeline::add(Buffer buffer, std::size_t from, std::function<void(Buffer)> then) {
    state_->push(Piece{std::move(buffer), from, std::move(then), {}});
}

Bytes DigestPipeline::finish() {
    std::promise<Bytes> digest;
    auto result = digest.get_future();
    finishThen([&digest](Bytes d) { digest.set_value(std::move(d)); });
    return result.get();
}

bool DigestPipeline::queued() const {
    LockGuard lock(state_->mutex);
    return !state_->pieces.empty();
}

void DigestPipeline::finishThen(std::function<void(Bytes)> then) {
    state_->push(Piece{{}, 0, {}, std::move(then)});
}

} // namespace zelto
