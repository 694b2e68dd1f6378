// The link's measure on a real loopback TCP connection: what it counts as unsent and delivered,
// when it says bulk is moving, what it publishes, and the room it gives each write.
#include "host/runtime/LinkMeter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/LoopbackPair.h"

namespace zelto {
namespace {

// The socket's unsent bytes as its kernel reports them (struct tcp_info's tcpi_notsent_bytes, past
// the part of it the C library declares).
int notsentBytes(int socket) {
    std::array<std::uint8_t, 232> info{};
    socklen_t length = info.size();
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, info.data(), &length) != 0 || length < 148)
        return -1;
    std::uint32_t notsent = 0;
    std::memcpy(&notsent, info.data() + 144, sizeof notsent);
    return static_cast<int>(notsent);
}

class LinkMeterTest : public ::testing::Test {
protected:
    void SetUp() override {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener_, 1), 0);
        ASSERT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
        ends_[0] = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(::connect(ends_[0], reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ends_[1] = test::acceptFrom(listener_, ends_[0]);
        ASSERT_GE(ends_[1], 0);
    }
    void TearDown() override {
        for (const int fd : {ends_[0], ends_[1], listener_})
            if (fd >= 0)
                ::close(fd);
    }
    int listener_ = -1;
    int ends_[2] = {-1, -1};
    LinkMeter meter;
};

TEST_F(LinkMeterTest, UnsentIsWhatThePeerHasNotAcknowledgedAndTheRestIsDelivered) {
    meter.start(ends_[0]);
    meter.noteQueued(10'000);
    const char bytes[6000] = {};
    ASSERT_EQ(::write(ends_[0], bytes, sizeof bytes), 6000);
    // The socket's bytes count as unsent until the peer's kernel has them (unread or not); the
    // 4,000 still in the host's queue stay unsent, each byte counted once.
    std::optional<LinkMeter::LinkStatus> status;
    ASSERT_TRUE(test::eventually([&] {
        status = meter.take(ends_[0]);
        return status && status->deliveredBytes == 6'000;
    })) << (status ? status->deliveredBytes : -1);
    EXPECT_EQ(status->unsentBytes, 4'000);
    EXPECT_EQ(status->bulkBytes, 0) << "no bulk frame was queued";
    EXPECT_EQ(status->drainRate, 0) << "nothing learnt yet";
}

TEST_F(LinkMeterTest, BulkCountsAsMovingForAWhileAfterABulkFrame) {
    meter.noteBulk();
    const auto status = meter.take(ends_[0]);
    ASSERT_TRUE(status);
    EXPECT_GE(status->bulkBytes, meter.bulkWindow());
    EXPECT_EQ(meter.bulkWindow(), LinkEstimate::kFloorBytes) << "nothing learnt yet";
}

TEST_F(LinkMeterTest, PublishesNothingWithoutASocketOrWhenTheLinkCannotBeMeasured) {
    EXPECT_FALSE(meter.take(-1));
    meter.refresh(ends_[0], 0, true);
    EXPECT_TRUE(meter.published());
    meter.refresh(ends_[0], 0, false);
    EXPECT_FALSE(meter.published());
    meter.refresh(-1, 0, true);
    EXPECT_FALSE(meter.published());
}

// The kernel's own report after writes of the room given: what the socket holds unsent never
// passes its bound (TCP_NOTSENT_LOWAT), which alone would let a write add a whole segment of up
// to 64 KiB more; a peer that reads nothing ends with the writer told to wait.
TEST_F(LinkMeterTest, WritesOfTheRoomGivenKeepTheSocketsUnsentBytesWithinItsBound) {
    meter.start(ends_[0]);
    ASSERT_EQ(::fcntl(ends_[0], F_SETFL, O_NONBLOCK), 0);
    std::vector<char> bytes(1 << 20);
    FrameWriter::Room room;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::int64_t written = 0;
    int waits = 0;
    while (waits < 20 && std::chrono::steady_clock::now() < deadline) {
        meter.noteQueued(static_cast<std::int64_t>(bytes.size()));
        room = meter.room(ends_[0], static_cast<std::int64_t>(bytes.size()));
        meter.noteQueued(-static_cast<std::int64_t>(bytes.size()));
        if (room.bytes <= 0) {
            ++waits;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        const auto size =
            std::min<std::int64_t>(room.bytes, static_cast<std::int64_t>(bytes.size()));
        const auto n = ::send(ends_[0], bytes.data(), static_cast<std::size_t>(size), MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << "the room given was not there";
        meter.noteQueued(n);
        written += n;
        int lowat = 0;
        socklen_t lowatLength = sizeof lowat;
        ASSERT_EQ(::getsockopt(ends_[0], IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, &lowatLength), 0);
        ASSERT_GT(lowat, 0);
        EXPECT_LE(notsentBytes(ends_[0]), lowat) << "after " << written << " bytes";
    }
    EXPECT_GT(written, 0);
    EXPECT_EQ(waits, 20) << "a peer that reads nothing still took everything";
}

} // namespace
} // namespace zelto
