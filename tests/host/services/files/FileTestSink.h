#pragma once
// A sink for the file tests: keeps every control message and every file chunk (decoded), and can
// pretend to be backpressured, counting how often it was asked; a sender waiting for the backlog
// to drain is resumed by `drain()`. Each chunk's buffer then goes back to the host's chunk pool,
// as the connection's writer gives back a written file frame's, so later chunks are read into
// recycled buffers. It can also hold every chunk's sender until `releaseFrames()`, as a
// connection's writer that has yet to take them. Thread-safe.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/base/StreamOutputSink.h"
#include "host/services/files/FileChunkBuffers.h"
#include "kit/protocol/ControlMessage.h"
#include "kit/protocol/FileChunk.h"
#include "tests/support/CallRecorder.h"

namespace zelto::test {

class FileTestSink final : public StreamOutputSink {
public:
    void send(const ControlMessage& message) override {
        {
            std::lock_guard lock(mutex_);
            messages_.push_back(message);
        }
        calls.record(std::string(message.name()));
    }
    void sendFrame(FrameType type, Bytes payload, bool droppable) override {
        {
            std::unique_lock lock(mutex_);
            framesWaiting_ += holding_ ? 1 : 0;
            released_.wait(lock, [&] { return !holding_; });
        }
        auto chunk = FileChunk::decode(payload);
        {
            std::lock_guard lock(mutex_);
            chunks_.push_back(chunk);
            buffers_.push_back(payload.data());
        }
        fileChunkBuffers().give(std::move(payload));
        // From the given chunk on, the sink is backpressured until drained.
        {
            std::lock_guard lock(mutex_);
            if (backpressureAt.load() != 0 && chunks_.size() == backpressureAt.load())
                backpressured = true;
        }
        calls.record("frame:" + std::string(frameTypeName(type)) + ":" +
                     std::to_string(chunk.offset) + ":" + std::to_string(chunk.data.size()) +
                     (droppable ? ":droppable" : ""));
    }
    // Recorded as the frames one by one, and the hand-over's size apart.
    void sendFrames(FrameType type, std::vector<Bytes> payloads, bool droppable) override {
        {
            std::lock_guard lock(mutex_);
            handOvers_.push_back(payloads.size());
        }
        for (auto& payload : payloads)
            sendFrame(type, std::move(payload), droppable);
    }
    void sendVideo(VideoPacket, bool) override { calls.record("video"); }
    bool isBackpressured() override {
        asked.fetch_add(1);
        return backpressured.load();
    }
    void whenDrained(std::function<void()> resume) override {
        {
            std::lock_guard lock(mutex_);
            if (backpressured.load()) {
                waiters_.push_back(std::move(resume));
                return;
            }
        }
        resume();
    }
    // Ends the backpressure and resumes whoever waits for it.
    void drain() {
        std::vector<std::function<void()>> waiters;
        {
            std::lock_guard lock(mutex_);
            backpressured = false;
            waiters.swap(waiters_);
        }
        for (auto& resume : waiters)
            resume();
    }
    // From now on a chunk's sender waits in sendFrame until releaseFrames.
    void holdFrames() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    void releaseFrames() {
        {
            std::lock_guard lock(mutex_);
            holding_ = false;
        }
        released_.notify_all();
    }
    // How many chunks' senders were held.
    std::size_t framesHeld() const {
        std::lock_guard lock(mutex_);
        return framesWaiting_;
    }
    std::size_t drainWaiters() const {
        std::lock_guard lock(mutex_);
        return waiters_.size();
    }

    std::vector<ControlMessage> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    // The number of frames in each sendFrames hand-over, in order.
    std::vector<std::size_t> handOvers() const {
        std::lock_guard lock(mutex_);
        return handOvers_;
    }
    std::vector<FileChunk> chunks() const {
        std::lock_guard lock(mutex_);
        return chunks_;
    }
    // Where each chunk's payload was, in order.
    std::vector<const std::uint8_t*> buffers() const {
        std::lock_guard lock(mutex_);
        return buffers_;
    }
    // The payloads of every message of that case, in order.
    template <class Case> std::vector<decltype(Case::payload)> all() const {
        std::vector<decltype(Case::payload)> out;
        for (const auto& m : messages())
            if (const auto* c = m.template as<Case>())
                out.push_back(c->payload);
        return out;
    }

    CallRecorder calls;
    std::atomic<bool> backpressured{false};
    // When not 0: the sink turns backpressured once it holds this many chunks.
    std::atomic<std::size_t> backpressureAt{0};
    std::atomic<int> asked{0};

private:
    mutable std::mutex mutex_;
    std::vector<ControlMessage> messages_;
    std::vector<FileChunk> chunks_;
    std::vector<const std::uint8_t*> buffers_;
    std::vector<std::size_t> handOvers_;
    std::vector<std::function<void()>> waiters_;
    std::condition_variable released_;
    bool holding_ = false;
    std::size_t framesWaiting_ = 0;
};

} // namespace zelto::test
