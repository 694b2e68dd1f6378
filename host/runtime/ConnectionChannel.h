#pragma once
// One producer's channel on a client's connection (SinkChannel): its frames wait in a lane of
// the connection's writer, whose scheduler (SendScheduler) gives every lane its turn. The channel
// holds the connection weakly: once the client is gone its sends do nothing, its room is none
// and its waits are dropped.
//
// Threads: any thread, as SinkChannel says. Sends from the connection's own queue go onto the
// lane at once; from elsewhere they are counted as queued from the call (so a sender that looks
// at its room next sees them) and handed over to the queue. The window, room, queued bytes and
// share read atomics of the writer and the lane; whenRoom keeps the resume on the connection's
// queue. Letting go of the channel (any thread) closes its lane on the queue once what it queued
// is written.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "host/base/SinkChannel.h"
#include "host/runtime/FrameWriter.h"

namespace zelto {

class ClientConnection;

class ConnectionChannel final : public SinkChannel {
public:
    ConnectionChannel(std::weak_ptr<ClientConnection> connection, SinkChannel::Kind kind);
    ~ConnectionChannel() override;

    ConnectionChannel(const ConnectionChannel&) = delete;
    ConnectionChannel& operator=(const ConnectionChannel&) = delete;

    void sendFrame(FrameType type, Bytes payload, bool droppable) override;
    void sendFrames(FrameType type, std::vector<Bytes> payloads, bool droppable) override;
    void sendVideo(VideoPacket packet, bool droppable) override;
    void send(const ControlMessage& message) override;

    std::int64_t window() override;
    std::int64_t room() override;
    std::int64_t queuedBytes() override;
    std::int64_t shareRate() override;
    void whenRoom(std::int64_t bytes, std::function<void()> resume) override;
    std::int64_t lastDrainMicros() override;

private:
    // The connection while the client is open; null once it is gone or closing.
    std::shared_ptr<ClientConnection> live() const;
    // Onto the lane: at once on the connection's queue, else counted from now (a sender that
    // looks at its room before the queue has run must see what it handed over) and handed over.
    void hand(ClientConnection& connection, std::vector<FrameWriter::Outgoing> frames,
              bool droppable);

    const std::weak_ptr<ClientConnection> connection_;
    const std::shared_ptr<FrameWriter::Lane> lane_;
};

} // namespace zelto
