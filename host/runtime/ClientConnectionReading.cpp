// The read side of a client connection: reads into a buffer sized by the flow (a large payload,
// such as a file chunk, straight into its frame), frames cut from the stream, the limits that hold
// before authentication (checked on a frame's announced size, before its payload is buffered), and
// each frame handed to the handshake, the dispatcher or the pong.
#include "host/runtime/ClientConnection.h"

#include <asio/buffer.hpp>
#include <asio/error.hpp>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "host/base/Log.h"
#include "host/runtime/ClientDispatcher.h"
#include "kit/protocol/ControlCoder.h"
#include "kit/protocol/FileChunk.h"
#include "kit/protocol/InputEvent.h"

namespace zelto {

namespace {

// While a large payload is received straight into its frame, the read also takes up to this much
// after it, which brings the next frame's header; little enough that the next large payload is
// mostly received in place too.
constexpr std::size_t kTailAfterRoom = ReadBuffer::kInitialSize;

// A binary payload decoded, or nothing when it does not decode (such frames are dropped).
template <class T> std::optional<T> decodeOrNothing(ByteView payload) {
    try {
        return T::decode(payload);
    } catch (const ByteReader::ReadError&) {
        return std::nullopt;
    }
}

// A file frame's payload as a chunk, taken over whole (its data stays where it arrived);
// nothing when it is shorter than its header.
std::optional<ReceivedFileChunk> takeFileChunk(Bytes payload) {
    try {
        return ReceivedFileChunk::take(std::move(payload));
    } catch (const ByteReader::ReadError&) {
        return std::nullopt;
    }
}

} // namespace

// ---- reading --------------------------------------------------------------------------------

void ClientConnection::armRead() {
    if (readArmed_ || readEnded_ || !connection_.is_open())
        return;
    readArmed_ = true;
    readRoom_ = 0;
    if (isAuthenticated() && !closed_) {
        if (const auto room = deframer_.payloadRoom(); !room.empty()) {
            readRoom_ = room.size();
            const std::array buffers{
                asio::buffer(room.data(), room.size()),
                asio::buffer(readBuffer_.data(), std::min(readBuffer_.size(), kTailAfterRoom))};
            connection_.async_read_some(
                buffers, [weak = weak_from_this()](std::error_code ec, std::size_t n) {
                    if (auto self = weak.lock())
                        self->onRead(ec, n);
                });
            return;
        }
    }
    const std::size_t size =
        PreAuthLimits::readSize(isAuthenticated() || closed_, readBuffer_.size());
    const auto buffer = asio::buffer(readBuffer_.data(), size);
    if (closed_) {
        // Draining after the teardown: reading on until the peer closes lets the last frames
        // reach it (closing with unread input would reset the connection). Bounded by the
        // close grace timer, which holds the connection as this read does.
        connection_.async_read_some(buffer,
                                    [self = shared_from_this()](std::error_code ec, std::size_t n) {
                                        self->onRead(ec, n);
                                    });
        return;
    }
    connection_.async_read_some(buffer,
                                [weak = weak_from_this()](std::error_code ec, std::size_t n) {
                                    if (auto self = weak.lock())
                                        self->onRead(ec, n);
                                });
}

void ClientConnection::onRead(std::error_code ec, std::size_t length) {
    readArmed_ = false;
    if (ec) {
        readEnded_ = true;
        // The end of the peer's stream is an ordinary close; anything else is the connection
        // failing under us (a reset, or a keepalive that found the peer gone).
        if (!closed_ && ec != asio::error::eof && ec != asio::error::operation_aborted)
            Log::server.v("connection failed: " + ec.message());
    }
    if (closed_) {
        if (!readEnded_)
            armRead();
        else if (!writer_.busy())
            closeSocket();
        // Otherwise the frames queued before the teardown go out first: finishWrites closes.
        return;
    }
    if (length > 0) {
        const std::size_t inRoom = std::min(length, std::exchange(readRoom_, 0));
        std::vector<Frame> frames;
        try {
            frames = deframer_.feed(inRoom, ByteView(readBuffer_.data(), length - inRoom));
        } catch (const FrameError& e) {
            Log::server.error("deframe error: %s", e.what());
            teardown();
            return;
        }
        // A read into a frame's room says nothing about how large the read buffer should be.
        if (inRoom == 0)
            readBuffer_.afterRead(length, deframer_.bufferedBytes() > 0);
        for (auto& frame : frames) {
            // A teardown, or a final message on its way, ends the batch: nothing read after a
            // rejection may still act (a pairRequest behind it could otherwise still pair).
            if (closed_ || closing_)
                break;
            handle(frame);
        }
        // A frame still arriving is refused as soon as its header announces too much.
        if (auto pending = deframer_.pendingHeader();
            pending && !closed_ && !closing_ && refusedBeforeAuth(pending->length))
            return;
    }
    if (closed_)
        return;
    if (readEnded_) {
        teardown();
        return;
    }
    if (closing_)
        return;
    if (readsWaitForWrites()) {
        readsWaiting_ = true; // onWritten reads again once the queue has drained
        return;
    }
    armRead();
}

bool ClientConnection::readsWaitForWrites() const {
    return PreAuthLimits::readsWait(isAuthenticated(), writer_.backpressured(),
                                    writer_.outstandingBytes());
}

void ClientConnection::handle(Frame& frame) {
    if (refusedBeforeAuth(frame.payload.size()))
        return;
    if (!PreAuthLimits::actsOn(isAuthenticated(), frame.type))
        return;
    try {
        switch (frame.type) {
        case FrameType::control: {
            std::optional<ControlMessage> message;
            try {
                message = ControlCoder::decode(frame.payload);
            } catch (const DecodeError&) {
                send(ControlMessage::error("proto.badJSON", "undecodable control message"));
                return;
            }
            handleControl(*message);
            return;
        }
        case FrameType::ping:
            noteProbe();
            sendFrame(FrameType::pong, std::move(frame.payload), false);
            return;
        case FrameType::input:
            if (auto event = decodeOrNothing<InputEvent>(frame.payload))
                dispatcher_->handleInput(*event);
            return;
        case FrameType::file:
            if (auto chunk = takeFileChunk(std::move(frame.payload)))
                dispatcher_->handleFileChunk(std::move(*chunk));
            return;
        case FrameType::pong:
        case FrameType::video:
        case FrameType::audio:
        case FrameType::terminal:
            return; // never acted on (PreAuthLimits::actsOn)
        }
    } catch (const std::exception& e) {
        // A failing service must not stop this client's read loop. The failure's text may quote
        // what the client sent, so it is escaped.
        Log::server.error("handling a %s frame failed: %s",
                          std::string(frameTypeName(frame.type)).c_str(),
                          Log::escape(e.what()).c_str());
    }
}

bool ClientConnection::refusedBeforeAuth(std::size_t payloadLength) {
    if (!PreAuthLimits::refuses(isAuthenticated(), payloadLength))
        return false;
    Log::server.error("frame of %zu bytes before authentication", payloadLength);
    teardown();
    return true;
}

} // namespace zelto
