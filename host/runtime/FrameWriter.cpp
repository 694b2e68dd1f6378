#include "host/runtime/FrameWriter.h"

#include <asio/buffer.hpp>
#include <asio/write.hpp>

#include <algorithm>

namespace zelto {

namespace {

// Frames gathered into one socket write.
constexpr std::size_t kMaxFramesPerWrite = 64;

} // namespace

FrameWriter::FrameWriter(asio::ip::tcp::socket& socket, std::int64_t droppableThreshold,
                         std::int64_t maxBacklog, Events events, BufferPool* recycled,
                         UnsentBudget* budget)
    : socket_(socket), droppableThreshold_(droppableThreshold), maxBacklog_(maxBacklog),
      events_(std::move(events)), recycled_(recycled), budget_(budget) {}

FrameWriter::~FrameWriter() {
    count(-outstandingBytes_.load()); // what never left no longer counts against the host
}

std::int64_t FrameWriter::count(std::int64_t bytes) {
    if (budget_)
        budget_->add(bytes);
    return outstandingBytes_ += bytes;
}

FrameWriter::Outgoing FrameWriter::framed(FrameType type, Bytes payload) {
    Outgoing out;
    out.header = encodeFrameHeader(type, payload.size());
    out.headerSize = kFrameHeaderSize;
    out.body = std::move(payload);
    return out;
}

FrameWriter::Outgoing FrameWriter::encoded(Bytes frame) {
    Outgoing out;
    out.body = std::move(frame);
    return out;
}

FrameWriter::Queued FrameWriter::enqueue(Outgoing frame, bool droppable, bool announced,
                                         bool more) {
    const auto size = static_cast<std::int64_t>(frame.size());
    // The test comes before the frame is counted, so the frame that carries the total past the
    // threshold is still sent.
    if (droppable && !announced && backpressured()) {
        if (!more)
            pump(); // what the hand-over queued before this frame still goes
        return Queued::dropped;
    }
    const auto total = announced ? outstandingBytes() : count(size);
    peakBacklog_ = std::max(peakBacklog_, total);
    if (!queue_)
        queue_.emplace();
    queue_->push_back(std::move(frame));
    if (total > maxBacklog_)
        return Queued::tooFarBehind;
    if (!more)
        pump();
    return Queued::queued;
}

void FrameWriter::whenDrained(std::function<void()> resume) {
    drainWaiters_.push_back(std::move(resume));
    notifyDrained();
}

void FrameWriter::dropWaiters() {
    drainWaiters_.clear();
}

void FrameWriter::setPaused(bool paused) {
    paused_ = paused;
    pump();
}

void FrameWriter::notifyDrained() {
    if (drainWaiters_.empty() || backpressured())
        return;
    auto waiters = std::move(drainWaiters_);
    drainWaiters_.clear();
    for (auto& resume : waiters)
        resume();
}

void FrameWriter::pump() {
    if (writing_ || paused_ || !queue_ || queue_->empty() || !socket_.is_open())
        return;
    std::vector<asio::const_buffer> buffers;
    framesInFlight_ = std::min(queue_->size(), kMaxFramesPerWrite);
    buffers.reserve(2 * framesInFlight_);
    for (std::size_t i = 0; i < framesInFlight_; ++i) {
        const auto& frame = (*queue_)[i];
        if (frame.headerSize > 0)
            buffers.push_back(asio::buffer(frame.header.data(), frame.headerSize));
        buffers.push_back(asio::buffer(frame.body));
    }
    writing_ = true;
    asio::async_write(
        socket_, buffers,
        [this, held = events_.hold()](std::error_code ec, std::size_t) { onWritten(ec); });
}

void FrameWriter::onWritten(std::error_code ec) {
    writing_ = false;
    for (std::size_t i = 0; i < framesInFlight_ && queue_ && !queue_->empty(); ++i) {
        auto& frame = queue_->front();
        count(-static_cast<std::int64_t>(frame.size()));
        if (frame.recycle && recycled_)
            recycled_->give(std::move(frame.body));
        queue_->pop_front();
    }
    framesInFlight_ = 0;
    if (ec) {
        queue_.reset();
        count(-outstandingBytes_.load());
        events_.failed(ec);
        return;
    }
    pump();
    notifyDrained();
    events_.written();
}

} // namespace zelto
