#include "kit/protocol/Deframer.h"

#include <algorithm>

#include "kit/protocol/WireProtocol.h"

namespace zelto {

namespace {
// Up to this much of an unfinished payload is reserved at once; a larger announced frame grows
// with what actually arrives, so a bare header cannot make the receiver reserve 32 MiB.
constexpr std::size_t kEagerReserve = 1 << 20;

Deframer::PendingHeader parseHeader(const std::uint8_t* p) {
    const auto type = frameTypeFromByte(p[0]);
    if (!type)
        throw FrameError::unknownType(p[0]);
    const std::uint32_t length = std::uint32_t(p[1]) << 24 | std::uint32_t(p[2]) << 16 |
                                 std::uint32_t(p[3]) << 8 | std::uint32_t(p[4]);
    if (length > WireProtocol::kMaxFrameLength)
        throw FrameError::oversized(length);
    return {*type, length};
}
} // namespace

std::optional<Deframer::PendingHeader> Deframer::pendingHeader() const {
    if (!havePending_)
        return std::nullopt;
    return PendingHeader{pendingType_, pendingLength_};
}

void Deframer::beginPending() {
    const PendingHeader h = parseHeader(header_.data());
    pendingType_ = h.type;
    pendingLength_ = h.length;
    havePending_ = true;
    pending_.clear();
    pendingFill_ = 0;
    // A pooled room is taken when it is first asked for, which only a reader past the handshake
    // does: until then a bare header costs no more than the bytes that follow it.
    if (!pooledRoom())
        pending_.reserve(std::min<std::size_t>(h.length, kEagerReserve));
}

bool Deframer::pooledRoom() const {
    return pool_ && pendingLength_ >= kDirectPayload && pendingLength_ <= kEagerReserve;
}

bool Deframer::fillPending(ByteView& in) {
    const std::size_t n = std::min<std::size_t>(pendingLength_ - pendingFill_, in.size());
    // Room already handed out is filled first; what goes beyond it is appended.
    const std::size_t intoRoom = std::min(n, pending_.size() - pendingFill_);
    std::copy_n(in.begin(), intoRoom, pending_.begin() + static_cast<std::ptrdiff_t>(pendingFill_));
    pending_.insert(pending_.end(), in.begin() + static_cast<std::ptrdiff_t>(intoRoom),
                    in.begin() + static_cast<std::ptrdiff_t>(n));
    pendingFill_ += n;
    in = in.subspan(n);
    return pendingFill_ == pendingLength_;
}

Frame Deframer::takePending() {
    Frame frame{pendingType_, std::move(pending_)};
    pending_ = Bytes();
    pendingFill_ = 0;
    havePending_ = false;
    headerFill_ = 0;
    return frame;
}

std::span<std::uint8_t> Deframer::payloadRoom() {
    if (error_ || !havePending_ || pendingLength_ < kDirectPayload)
        return {};
    const std::size_t want = std::min<std::size_t>(pendingLength_, pendingFill_ + kEagerReserve);
    if (pending_.size() < want && pooledRoom()) {
        // The whole payload's room at once; the few bytes that came with the header move in.
        Bytes room = pool_->take(want);
        std::copy_n(pending_.begin(), pendingFill_, room.begin());
        pending_ = std::move(room);
    } else if (pending_.size() < want) {
        pending_.resize(want);
    }
    return std::span<std::uint8_t>(pending_).subspan(pendingFill_);
}

std::vector<Frame> Deframer::feed(ByteView received) {
    return feed(0, received);
}

std::vector<Frame> Deframer::feed(std::size_t inRoom, ByteView received) {
    if (error_)
        throw *error_;
    std::vector<Frame> frames;
    if (inRoom > 0 && havePending_) {
        // The reader wrote within the room it was given: no more than the payload still needs.
        pendingFill_ += std::min(inRoom, pending_.size() - pendingFill_);
        if (pendingFill_ == pendingLength_)
            frames.push_back(takePending());
    }
    try {
        cut(received, frames);
    } catch (const FrameError& e) {
        error_ = e;
        pending_ = Bytes();
        pendingFill_ = 0;
        throw;
    }
    return frames;
}

void Deframer::cut(ByteView in, std::vector<Frame>& frames) {
    // First finish the frame that the previous read left unfinished.
    if (headerFill_ > 0) {
        if (!havePending_) {
            const std::size_t n = std::min(kFrameHeaderSize - headerFill_, in.size());
            std::copy_n(in.begin(), n, header_.begin() + headerFill_);
            headerFill_ += n;
            in = in.subspan(n);
            if (headerFill_ < kFrameHeaderSize)
                return;
            beginPending();
        }
        if (!fillPending(in))
            return;
        frames.push_back(takePending());
    }

    // Then every whole frame straight out of the received bytes.
    while (in.size() >= kFrameHeaderSize) {
        const PendingHeader h = parseHeader(in.data());
        if (in.size() - kFrameHeaderSize < h.length)
            break;
        const std::uint8_t* p = in.data() + kFrameHeaderSize;
        frames.push_back(Frame{h.type, Bytes(p, p + h.length)});
        in = in.subspan(kFrameHeaderSize + h.length);
    }

    // Keep the start of the next frame for the following read.
    if (!in.empty()) {
        headerFill_ = std::min(kFrameHeaderSize, in.size());
        std::copy_n(in.begin(), headerFill_, header_.begin());
        in = in.subspan(headerFill_);
        if (headerFill_ == kFrameHeaderSize) {
            beginPending();
            fillPending(in);
        }
    }
}

} // namespace zelto
