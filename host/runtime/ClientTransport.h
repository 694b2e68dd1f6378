#pragma once
// The two faces between a client's transport and its session. The transport (ClientConnection)
// reads the socket, cuts frames and keeps the write queue; it hands each whole frame to its
// FrameHandler and tells it once when it has ended. The session (ClientSession) decides what the
// frames mean and asks the transport, through ClientTransport, to send, to lift the limits that
// hold before authentication, and to end.
//
// Threads: the transport owns one serial queue (`queue()`); it calls its handler only there, and
// the calls marked "queue" below are made only there. The sends of StreamOutputSink, `close` and
// `setVideoUDPPort` may come from any thread and never wait on the client: they queue work, but
// for `sendFrames` of droppable frames, which may write them on the caller's thread while nothing
// else waits to be written (ClientConnection says when).
#include <cstdint>
#include <string>

#include "host/base/SerialQueue.h"
#include "host/base/StreamOutputSink.h"
#include "kit/protocol/Frame.h"

namespace zelto {

class FrameHandler {
public:
    virtual ~FrameHandler() = default;
    // One whole frame read from the client (its payload may be taken). A frame whose announced
    // size the limits before authentication refuse never gets here.
    virtual void handleFrame(Frame& frame) = 0;
    // The transport has ended (at the end of its teardown, once); no frame follows.
    virtual void transportEnded() = 0;
};

class ClientTransport : public StreamOutputSink {
public:
    // The queue the transport's state lives on, and where its handler is called.
    virtual SerialQueue& queue() = 0;
    // The client's address without the port (IPv4-mapped shown as IPv4), or empty; and the
    // address with its port, for log lines. Any thread.
    virtual const std::string& peerHost() const = 0;
    virtual const std::string& peerText() const = 0;

    // Arms the first read (queue).
    virtual void startReading() = 0;
    // The client has authenticated: large frames are read in place, other frame sizes and its
    // backpressure alone hold reading back (queue).
    virtual void liftPreAuthLimits() = 0;
    // One frame already encoded onto the write queue (the rule for droppable frames applies).
    // Any thread.
    virtual void rawSend(Bytes frame, bool droppable) = 0;
    // Opens the UDP video side channel to the client's address at `port`, or closes it (0).
    virtual void setVideoUDPPort(std::uint16_t port) = 0;

    // Sends `bye` and ends; the bye is handed to TCP before the connection closes. Any thread; on
    // the queue it does so before it returns.
    virtual void close() = 0;
    // Ends now; what was queued before is still handed to TCP (queue).
    virtual void end() = 0;
    // Ends now and closes the socket at once, without waiting for the peer (queue).
    virtual void abort() = 0;
    // Nothing more read is handed on; ends after `delay` (queue).
    virtual void endAfter(SerialQueue::Duration delay) = 0;
};

} // namespace zelto
