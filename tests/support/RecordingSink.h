/*
 * Stores each message, frame and video packet a service hands over, under one mutex, and also
 * writes a short line per call into `calls`, so tests can check the order of calls across all
 * three kinds. Backpressure and link status are values a test sets and the service reads back
 * through the overridden queries. Accessors return copies taken under the lock, so a test can walk
 * them while the service keeps sending.
 */
#pragma once
// A StreamOutputSink that keeps everything a service sends to it. Thread-safe; calls are recorded
// as "send:<case>", "frame:<type>:<bytes>:<droppable 0|1>" and "video:<stream>:<bytes>".
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/base/Clock.h"
#include "host/base/StreamOutputSink.h"
#include "kit/protocol/ControlMessage.h"
#include "tests/support/CallRecorder.h"

namespace zelto::test {

class RecordingSink final : public StreamOutputSink {
public:
    void send(const ControlMessage& message) override {
        {
            std::lock_guard lock(mutex_);
            messages_.push_back(message);
        }
        // The message is stored before its call is recorded, so a test that sees "send:..." in
        // `calls` also finds the message in messages().
        calls.record("send:" + std::string(message.name()));
    }
    void sendFrame(FrameType type, Bytes payload, bool droppable) override {
        // Taken before the payload is moved into the list, since the moved-from payload can no
        // longer give the count.
        const auto size = payload.size();
        {
            std::lock_guard lock(mutex_);
            frames_.push_back({type, std::move(payload)});
        }
        calls.record("frame:" + std::string(frameTypeName(type)) + ":" + std::to_string(size) +
                     ":" + (droppable ? "1" : "0"));
    }
    void sendVideo(VideoPacket packet, bool droppable) override {
        // Built before the packet is moved below, for the same reason; for example, stream 2 with
        // 900 bytes records "video:2:900".
        const auto call =
            "video:" + std::to_string(packet.streamID) + ":" + std::to_string(packet.data.size());
        {
            std::lock_guard lock(mutex_);
            videos_.push_back(RecordedVideo{std::move(packet), droppable});
        }
        calls.record(call);
    }
    bool isBackpressured() override {
        std::lock_guard lock(mutex_);
        return backpressured_;
    }
    // Unset: the sink cannot tell (the default). The status is stamped with the time it is read.
    void setLinkStatus(std::optional<LinkStatus> status) {
        std::lock_guard lock(mutex_);
        link_ = status;
    }
    // The unsent bytes of the status set, so a channel opened on this sink holds them queued.
    std::int64_t unsentBytes() override {
        std::lock_guard lock(mutex_);
        return link_ ? link_->unsentBytes : 0;
    }
    std::optional<LinkStatus> linkStatus() override {
        std::lock_guard lock(mutex_);
        auto status = link_;
        if (status)
            status->atMicros = static_cast<std::int64_t>(monotonicMicros());
        return status;
    }
    void setBackpressured(bool on) {
        std::lock_guard lock(mutex_);
        backpressured_ = on;
    }
    std::vector<ControlMessage> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    struct RecordedVideo {
        VideoPacket packet;
        bool droppable = false;
    };
    std::vector<RecordedVideo> videos() const {
        std::lock_guard lock(mutex_);
        return videos_;
    }
    struct SentFrame {
        FrameType type;
        Bytes payload;
    };
    std::vector<SentFrame> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }

    CallRecorder calls;

private:
    // Mutable so that the const accessors can lock it.
    mutable std::mutex mutex_;
    std::vector<ControlMessage> messages_;
    std::vector<RecordedVideo> videos_;
    std::vector<SentFrame> frames_;
    bool backpressured_ = false;
    std::optional<LinkStatus> link_;
};

} // namespace zelto::test
