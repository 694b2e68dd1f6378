#pragma once
// One producer's own way onto a client's connection: a download, a terminal's output to one
// watcher, a screen stream, a folder listing. The connection keeps each channel's frames in a
// queue of their own and decides, in one place, whose frame goes next, so that several producers
// that want more than the link drains each get a fair share of it, one that needs less than its
// share gets all it needs, and what a person watches never waits behind bulk queued before it.
//
// A producer offers bytes and is told when it may send: it hands over frames while `room()` is
// above zero and otherwise asks `whenRoom` to be called back. Frames of one channel keep their
// order, and a control message sent through the channel (a download's end, an agent's end) never
// overtakes the channel's frames sent before it.
//
// Closing: letting go of the last reference closes the channel; what it had queued is still
// written, in order, and nothing more is accepted.
//
// Threads: every call may be made from any thread and never waits on the client. Callbacks run
// on a thread of the connection's choosing and should only queue work; they are dropped unrun
// when the client goes.
#include <cstdint>
#include <functional>
#include <vector>

#include "kit/base/Bytes.h"
#include "kit/protocol/FrameType.h"
#include "kit/protocol/VideoPacket.h"

namespace zelto {

struct ControlMessage;

class SinkChannel {
public:
    // What the channel carries, for the connection's choice of whose frame goes next.
    enum class Kind {
        watched, // what a person watches as it happens: a terminal's output, the screen
        bulk,    // what a person asked to fetch: a download, a folder listing
    };

    virtual ~SinkChannel() = default;

    // One frame, after every frame and message sent through this channel before it. A
    // droppable frame may be discarded while the client is backpressured (as the sink's).
    virtual void sendFrame(FrameType type, Bytes payload, bool droppable) = 0;
    // Several frames of one type, in order, as one hand-over.
    virtual void sendFrames(FrameType type, std::vector<Bytes> payloads, bool droppable) {
        for (auto& payload : payloads)
            sendFrame(type, std::move(payload), droppable);
    }
    // One encoded video packet: over the client's UDP side channel when it opened one, else as a
    // video frame of this channel.
    virtual void sendVideo(VideoPacket packet, bool droppable) = 0;
    // One control message, after every frame sent through this channel before it.
    virtual void send(const ControlMessage& message) = 0;

    // What the channel may keep queued in the host: a short time of its share of the link.
    virtual std::int64_t window() = 0;
    // The bytes it may still hand over now: its window less what it has queued; at most zero
    // means wait for `whenRoom`.
    virtual std::int64_t room() = 0;
    // The bytes this channel has queued and not yet handed to the kernel.
    virtual std::int64_t queuedBytes() = 0;
    // Runs `resume` once, when `room()` is at least `bytes` (capped at the window; soon when that
    // holds now).
    virtual void whenRoom(std::int64_t bytes, std::function<void()> resume) = 0;
    // The bytes per second this channel gets while it keeps its queue full: its share of the
    // link's drain rate among the channels that want more; 0 while the rate is not known.
    virtual std::int64_t shareRate() = 0;
    // Monotonic microseconds at which the client was last seen taking bytes, or at which the
    // connection last had nothing waiting for it: a client that stopped reading (a phone asleep)
    // shows a time seconds old. The connection looks at least twice a second while bytes wait.
    virtual std::int64_t lastDrainMicros() = 0;
};

} // namespace zelto
