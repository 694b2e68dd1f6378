#pragma once
// A producer that keeps a channel full without pause, as a terminal printing a flood does: from a
// queue of its own it hands over frames while the channel has room, then waits until half the
// window is free. `stop` ends it; what it handed over stays queued on the channel.
//
// Threads: made, stopped and destroyed on the test's thread; the frames are made on its own
// queue ("test.printer"), and the channel's wakes hop there.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "host/base/SerialQueue.h"
#include "host/base/SinkChannel.h"
#include "kit/base/Bytes.h"
#include "kit/protocol/FrameType.h"

namespace zelto::test {

class ChannelFlood {
public:
    // `connectionQueue`: the queue of the connection the channel is on, where its wakes start.
    ChannelFlood(std::shared_ptr<SinkChannel> channel, SerialQueue& connectionQueue, FrameType type,
                 std::uint8_t fill)
        : channel_(std::move(channel)), connectionQueue_(connectionQueue), type_(type),
          fill_(fill) {
        printer_.async([this] { print(); });
    }
    ~ChannelFlood() { stop(); }

    ChannelFlood(const ChannelFlood&) = delete;
    ChannelFlood& operator=(const ChannelFlood&) = delete;

    // Prints no more and lets go of the channel, once whatever was under way on the printer's
    // queue and on the connection's (where the closed channel drops its waiter) has finished.
    void stop() {
        if (!channel_)
            return;
        *stopped_ = true;
        printer_.sync([] {});
        channel_.reset();
        connectionQueue_.sync([] {});
        printer_.sync([] {});
    }

private:
    static constexpr std::size_t kFrameBytes = 4096;

    void print() {
        if (*stopped_)
            return;
        while (channel_->room() > 0)
            channel_->sendFrame(type_, Bytes(kFrameBytes, fill_), false);
        channel_->whenRoom(channel_->window() / 2, [this, stopped = stopped_] {
            if (!*stopped)
                printer_.async([this] { print(); });
        });
    }

    SerialQueue printer_{"test.printer"};
    std::shared_ptr<SinkChannel> channel_;
    SerialQueue& connectionQueue_;
    const FrameType type_;
    const std::uint8_t fill_;
    const std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
};

} // namespace zelto::test
