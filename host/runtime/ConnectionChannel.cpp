/*
 * Turns a producer's sends into writer entries tagged with this channel's lane and puts them on
 * the connection's writer: directly when already on the connection's queue, otherwise through
 * handOver. Every entry point first locks the weak connection, so once the client is gone sends
 * return without effect and the window, room and rate read zero. Video skips the frame path and
 * reaches sendVideoNow on the queue. The destructor posts closeLane behind the work already
 * queued.
 */
#include "host/runtime/ConnectionChannel.h"

#include <utility>

#include "host/base/Clock.h"
#include "host/runtime/ClientConnection.h"

namespace zelto {

ConnectionChannel::ConnectionChannel(std::weak_ptr<ClientConnection> connection,
                                     SinkChannel::Kind kind)
    : connection_(std::move(connection)), lane_(std::make_shared<FrameWriter::Lane>(kind)) {}

// The lambda holds its own copy of the lane pointer, since the channel is gone by the time it
// runs; if the connection is already gone, nothing is posted.
ConnectionChannel::~ConnectionChannel() {
    // What it queued is still written; the lane goes once it is.
    if (auto self = connection_.lock())
        self->queue_.async([self, lane = lane_] { self->writer_.closeLane(lane); });
}

void ConnectionChannel::sendFrame(FrameType type, Bytes payload, bool droppable) {
    // A single payload goes through the batch path, so it gets the same lane tagging, file
    // metering and handing as sendFrames.
    std::vector<Bytes> one;
    one.push_back(std::move(payload));
    sendFrames(type, std::move(one), droppable);
}

void ConnectionChannel::sendFrames(FrameType type, std::vector<Bytes> payloads, bool droppable) {
    auto self = connection_.lock();
    // An empty batch returns before noteBulk, so it neither meters a bulk send nor queues an empty
    // hand-over.
    if (!self || payloads.empty())
        return;
    std::vector<FrameWriter::Outgoing> frames;
    frames.reserve(payloads.size());
    for (auto& payload : payloads) {
        frames.push_back(FrameWriter::framed(type, std::move(payload)));
        // Only file frames are marked recycle, but every frame, whatever its type, is tagged with
        // this channel's lane so it waits there.
        frames.back().recycle = type == FrameType::file;
        frames.back().lane = lane_;
    }
    // noteBulk is called once per batch, not once per frame.
    if (type == FrameType::file)
        self->meter_.noteBulk();
    hand(*self, std::move(frames), droppable);
}

void ConnectionChannel::sendVideo(VideoPacket packet, bool droppable) {
    if (auto self = connection_.lock())
        self->handOver([packet = std::move(packet), droppable,
                        lane = lane_](ClientConnection& connection) mutable {
            // The lane pointer travels with the packet, so sendVideoNow gets this channel's lane.
            connection.sendVideoNow(packet, droppable, std::move(lane));
        });
}

void ConnectionChannel::send(const ControlMessage& message) {
    auto self = connection_.lock();
    if (!self)
        return;
    auto frame = ClientConnection::encodedControl(message);
    // When encodedControl yields nothing, the message is dropped without any send.
    if (!frame)
        return;
    std::vector<FrameWriter::Outgoing> frames;
    frames.push_back(FrameWriter::encoded(std::move(*frame)));
    frames.back().lane = lane_;
    // Control messages are never droppable, so off the queue they are always announced and counted
    // as queued.
    hand(*self, std::move(frames), false);
}

std::int64_t ConnectionChannel::window() {
    auto self = live();
    // These read zero once the state has left open and ending, not only once the connection is
    // freed; queuedBytes reads the lane's counter even then.
    return self ? self->writer_.laneWindow(*lane_) : 0;
}

std::int64_t ConnectionChannel::room() {
    auto self = live();
    return self ? self->writer_.laneRoom(*lane_) : 0;
}

std::int64_t ConnectionChannel::queuedBytes() {
    return lane_->queued.load();
}

std::int64_t ConnectionChannel::shareRate() {
    auto self = live();
    return self ? self->writer_.laneRate(*lane_) : 0;
}

void ConnectionChannel::whenRoom(std::int64_t bytes, std::function<void()> resume) {
    auto self = connection_.lock();
    if (!self)
        return; // the client is gone: nobody resumes
    self->queue_.async([self, lane = lane_, bytes, resume = std::move(resume)]() mutable {
        // If teardown has started by the time this runs, the resume is dropped and never called.
        if (!isLive(self->state_))
            return;
        self->writer_.whenRoom(lane, bytes, std::move(resume));
        self->watchDrain();
    });
}

std::int64_t ConnectionChannel::lastDrainMicros() {
    auto self = connection_.lock();
    // Nothing waits for the client: it is taking all it is given.
    if (!self || self->writer_.outstandingBytes() == 0)
        return static_cast<std::int64_t>(monotonicMicros());
    return self->meter_.lastDrainMicros();
}

std::shared_ptr<ClientConnection> ConnectionChannel::live() const {
    auto self = connection_.lock();
    return self && isLive(self->state_) ? self : nullptr;
}

void ConnectionChannel::hand(ClientConnection& connection,
                             std::vector<FrameWriter::Outgoing> frames, bool droppable) {
    const auto enqueueAll = [](ClientConnection& self, std::vector<FrameWriter::Outgoing>& all,
                               bool droppable, bool announced) {
        for (std::size_t i = 0; i < all.size(); ++i)
            self.enqueueFrame(std::move(all[i]), droppable, announced, i + 1 < all.size());
    };
    // On the queue the frames reach the lane before anyone can read room, so they are neither
    // announced nor counted here.
    if (connection.queue_.isCurrent()) {
        enqueueAll(connection, frames, droppable, false);
        return;
    }
    const bool announced = !droppable;
    // Only non-droppable frames are announced and counted ahead: frames of 100 and 50 bytes add
    // 150 to both the writer's announcement and the lane's queued bytes. The flag is passed on so
    // enqueueFrame knows they were.
    if (announced) {
        std::int64_t bytes = 0;
        for (const auto& frame : frames)
            bytes += static_cast<std::int64_t>(frame.size());
        connection.writer_.announce(bytes);
        lane_->queued += bytes;
    }
    connection.handOver([frames = std::move(frames), droppable, announced,
                         enqueueAll](ClientConnection& self) mutable {
        enqueueAll(self, frames, droppable, announced);
    });
}

} // namespace zelto
