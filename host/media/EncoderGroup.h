#pragma once
// One encoder shared by every watcher of a display that asks for the same stream (codec, frame
// rate, quality, size) and whose link keeps up: the picture is encoded once and each access unit
// goes to every member's client. A member joins with the decoder configuration record at once and
// a key frame on the next picture (which every member gets: one key frame more is cheaper than an
// encoder more); it sees no access unit before that key frame. A member whose link cannot keep up
// leaves for an encoder of its own, paced to its link (see StreamEncoder).
//
// Members submit the pictures their ticks take; a picture already submitted by another member
// (same sequence number of the shared capture) is not encoded twice.
//
// Threads: every call from any thread; encoding and the fan-out run on the pipeline's thread.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "host/base/Guarded.h"
#include "host/base/StreamOutputSink.h"
#include "host/media/EncodePipeline.h"
#include "kit/base/Bytes.h"

namespace zelto {

class EncoderGroup {
public:
    struct Member {
        Member() = default;
        Member(std::weak_ptr<StreamOutputSink> sink, std::uint32_t streamID,
               std::weak_ptr<SinkChannel> channel = {})
            : sink(std::move(sink)), streamID(streamID), channel(std::move(channel)) {}
        std::weak_ptr<StreamOutputSink> sink;
        std::uint32_t streamID = 0;
        // The stream's own channel on that sink, when it opened one: packets go through it.
        std::weak_ptr<SinkChannel> channel;
        // To the member's channel, or its sink; nothing once the sink is gone. Any thread.
        void send(VideoPacket packet, bool droppable) const;
    };
    using Key =
        std::tuple<const void*, VideoCodec, std::int64_t, double, std::int64_t, std::int64_t>;

    // The group for `key` (the shared capture, codec, frame rate, quality, width, height), made
    // when there is none; `member` joined to it. Throws EncoderError when no encoder
    // opens. Returns the member's ticket for leave().
    static std::shared_ptr<EncoderGroup> join(const Key& key, const Member& member,
                                              std::uint64_t& ticket);
    void leave(std::uint64_t ticket);
    // A new frame rate and quality for a group whose only member is `ticket`, applied to its
    // encoder in place (as a lone stream's would be) when no group has `key` yet; false otherwise,
    // and the member joins the group of its new settings instead.
    bool retune(std::uint64_t ticket, const Key& key);

    ~EncoderGroup();

    VideoCodec codec() const { return pipeline_->codec(); }
    // A picture of the shared capture; encoded unless this sequence was already (a forced one
    // always is).
    void submit(std::shared_ptr<AVFrame> picture, std::uint64_t ptsMicros, std::uint64_t sequence,
                bool force);
    std::chrono::microseconds captureDelay() const { return pipeline_->captureDelay(); }
    void requestKeyframe() { pipeline_->requestKeyframe(); }

    // Groups alive in this process (for tests).
    static std::size_t openGroups();
    // The stream IDs of each live group's members, each group's in ascending order (for tests:
    // who shares an encoder with whom).
    static std::vector<std::vector<std::uint32_t>> memberStreams();

private:
    struct Joined {
        Member member;
        bool awaitingKey = true;
    };
    // What the encoder's callbacks reach, apart from the group: the group is never owned on the
    // encoder's own thread, whose queue its destruction waits for.
    struct Fanout {
        Mutex mutex;
        std::map<std::uint64_t, Joined> members ZELTO_GUARDED_BY(mutex);
        std::optional<Bytes> record ZELTO_GUARDED_BY(mutex);
        void codecConfig(const Bytes& record);
        void chunk(const VideoEncoder::EncodedChunk& chunk);
    };
    explicit EncoderGroup(Key key);
    void open();

    // Guards the process's registry of groups, and each group's key in it. Constant-initialised,
    // so it is there before any group and after the last.
    static Mutex registryMutex_;
    Key key_ ZELTO_GUARDED_BY(registryMutex_);
    std::weak_ptr<EncoderGroup> self_;
    const std::shared_ptr<std::atomic<std::int64_t>> epoch_;
    const std::shared_ptr<Fanout> fanout_;
    std::shared_ptr<EncodePipeline> pipeline_;
    Mutex mutex_;
    std::uint64_t submitted_ ZELTO_GUARDED_BY(mutex_) = 0;
    std::uint64_t nextTicket_ ZELTO_GUARDED_BY(mutex_) = 1;
};

} // namespace zelto
