// The link's measure: on a real loopback TCP connection, what it counts as unsent and delivered,
// when it says bulk is moving, what it publishes, and the room it gives each write; and, from a
// kernel whose readings the test sets, how each reading moves what it gives.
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
#include <utility>
#include <vector>

#include "host/base/Clock.h"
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
    const char bytes[6000] = {};
    ASSERT_EQ(::write(ends_[0], bytes, sizeof bytes), 6000);
    // The socket's bytes count as unsent until the peer's kernel has them (unread or not); the
    // 4,000 still in the host's queue stay unsent, each byte counted once.
    std::optional<LinkMeter::LinkStatus> status;
    ASSERT_TRUE(test::eventually([&] {
        status = meter.take(ends_[0], 4'000);
        return status && status->deliveredBytes == 6'000;
    })) << (status ? status->deliveredBytes : -1);
    EXPECT_EQ(status->unsentBytes, 4'000);
    EXPECT_EQ(status->bulkBytes, 0) << "no bulk frame was queued";
    EXPECT_EQ(status->drainRate, 0) << "nothing learnt yet";
}

// Bytes written to the socket by anyone (a sender's thread writing past the queue) count, told or
// not: with a peer that reads nothing, what the socket holds unsent and unacknowledged is all
// unsent, once.
TEST_F(LinkMeterTest, EveryByteTheSocketHoldsCountsAsUnsentOnce) {
    const int small = 4096;
    ASSERT_EQ(::setsockopt(ends_[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    meter.start(ends_[0]);
    ASSERT_EQ(::fcntl(ends_[0], F_SETFL, O_NONBLOCK), 0);
    std::vector<char> bytes(64 * 1024);
    std::int64_t written = 0;
    for (ssize_t n = 0; n >= 0; written += n > 0 ? n : 0)
        n = ::send(ends_[0], bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(written, 0);
    std::optional<LinkMeter::LinkStatus> status;
    ASSERT_TRUE(test::eventually([&] {
        status = meter.take(ends_[0], 1'000);
        return status && status->deliveredBytes + status->unsentBytes == written + 1'000;
    })) << "written "
        << written << ", delivered " << (status ? status->deliveredBytes : -1) << ", unsent "
        << (status ? status->unsentBytes : -1);
    EXPECT_GT(status->unsentBytes, 1'000) << "the socket's own bytes are unsent";
}

TEST_F(LinkMeterTest, BulkCountsAsMovingForAWhileAfterABulkFrame) {
    meter.noteBulk();
    const auto status = meter.take(ends_[0], 0);
    ASSERT_TRUE(status);
    EXPECT_GE(status->bulkBytes, meter.bulkWindow());
    EXPECT_EQ(meter.bulkWindow(), LinkEstimate::kStartWindowBytes) << "nothing learnt yet";
}

TEST_F(LinkMeterTest, PublishesNothingWithoutASocketOrWhenTheLinkCannotBeMeasured) {
    EXPECT_FALSE(meter.take(-1, 0));
    meter.refresh(ends_[0], 0, true);
    EXPECT_TRUE(meter.published());
    meter.refresh(ends_[0], 0, false);
    EXPECT_FALSE(meter.published());
    meter.refresh(-1, 0, true);
    EXPECT_FALSE(meter.published());
}

// The kernel's own report after writes of the room given: what the socket holds unsent never
// passes its bound (TCP_NOTSENT_LOWAT), which alone would let a write add a whole segment of up
// to 64 KiB more, and an empty socket is given all of that bound; a peer that reads nothing ends
// with the writer told to wait.
TEST_F(LinkMeterTest, WritesOfTheRoomGivenKeepTheSocketsUnsentBytesWithinItsBound) {
    meter.start(ends_[0]);
    ASSERT_EQ(::fcntl(ends_[0], F_SETFL, O_NONBLOCK), 0);
    std::vector<char> bytes(1 << 20);
    WriteRoom room;
    bool first = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::int64_t written = 0;
    int waits = 0;
    while (waits < 20 && std::chrono::steady_clock::now() < deadline) {
        room = meter.room(ends_[0], static_cast<std::int64_t>(bytes.size()));
        if (std::exchange(first, false)) {
            EXPECT_EQ(room.bytes, LinkEstimate::kKernelStartBytes) << "an empty socket's bound";
        }
        if (room.bytes <= 0) {
            ++waits;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        const auto size =
            std::min<std::int64_t>(room.bytes, static_cast<std::int64_t>(bytes.size()));
        const auto n = ::send(ends_[0], bytes.data(), static_cast<std::size_t>(size), MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << "the room given was not there";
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

// A kernel whose readings the test sets: TCP_INFO's counts, SIOCOUTQ and the time; the bounds the
// meter sets on the socket are kept.
struct SetKernel {
    LinkMeter::KernelReport report;
    std::vector<int> lowats;

    SetKernel() {
        report.atMicros = 1'000'000;
        report.info.minRtt = 10'000;
        report.info.rtt = 200'000; // smoothed, with a router's queue in it
    }
    LinkMeter::KernelAccess access() {
        return {.report = [this](int) { return std::optional(report); },
                .setUnsentBound =
                    [this](int, int bytes) {
                        lowats.push_back(bytes);
                        return true;
                    }};
    }
    // The peer acknowledges `bytesPerSecond` for `micros`; `notsent` bytes wait in the socket.
    void advance(std::int64_t bytesPerSecond, std::int64_t micros, std::uint32_t notsent) {
        report.atMicros += micros;
        report.info.bytesAcked += static_cast<std::uint64_t>(bytesPerSecond * micros / 1'000'000);
        report.info.notsentBytes = notsent;
        report.heldBytes = notsent;
    }
};

constexpr int kSocket = 7; // any descriptor: the set kernel answers for it

class LinkMeterReadingsTest : public ::testing::Test {
protected:
    // 10 Mbit/s learnt, with the host's queue ahead all through.
    void SetUp() override {
        kernel.report.info.bytesAcked = 5'000; // before the measure started
        meter.start(kSocket);
        kernel.advance(0, 0, 0);
        meter.afterWrite(kSocket, 100'000);
        kernel.advance(1'250'000, LinkEstimate::kLongestSampleMicros, 0);
        meter.afterWrite(kSocket, 100'000);
        ASSERT_EQ(meter.bulkWindow(), 125'000);
    }
    SetKernel kernel;
    LinkMeter meter{kernel.access()};
};

// SIOCOUTQ is all the socket holds, its unsent bytes among them; the least round trip, not the
// smoothed one, bounds what it may hold (the rate's 60 ms with a 10 ms round trip: 75,000
// bytes), and the socket's own bound is 25,000 unsent. Each reading moves the room both ways.
TEST_F(LinkMeterReadingsTest, EachKernelReadingMovesTheRoomGiven) {
    EXPECT_EQ(kernel.lowats, (std::vector<int>{LinkEstimate::kKernelStartBytes, 25'000}));
    struct Case {
        const char* what;
        std::uint32_t notsent;
        std::int64_t held;
        std::uint32_t minRtt;
        WriteRoom room;
    } const cases[] = {
        {"nothing held: the socket's bound", 0, 0, 10'000, {25'000, 0}},
        {"in flight is what it holds less its unsent", 10'000, 50'000, 10'000, {15'000, 0}},
        {"held over three quarters of the bound: wait", 0, 60'000, 10'000, {0, 3'000}},
        {"a longer least round trip bounds it higher", 0, 60'000, 50'000, {25'000, 0}},
        {"held just under three quarters", 0, 56'250, 10'000, {18'750, 0}},
        {"unsent at half the socket's bound: wait until writable", 12'500, 12'500, 10'000, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kernel.report.info.notsentBytes = c.notsent;
        kernel.report.heldBytes = c.held;
        kernel.report.info.minRtt = c.minRtt;
        const auto room = meter.room(kSocket, 0);
        EXPECT_EQ(room.bytes, c.room.bytes);
        EXPECT_EQ(room.retryMicros, c.room.retryMicros);
    }
}

// Unsent is the queue's and all the socket holds, each byte once; delivered counts from the start;
// while bulk moves, what it may keep ahead is the window and all the kernel may hold.
TEST_F(LinkMeterReadingsTest, TheStatusCountsWhatTheSocketHoldsOnce) {
    kernel.report.info.notsentBytes = 10'000;
    kernel.report.heldBytes = 50'000;
    auto status = meter.take(kSocket, 1'000);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->unsentBytes, 51'000);
    EXPECT_EQ(status->deliveredBytes, 312'500);
    EXPECT_EQ(status->drainRate, 1'250'000);
    kernel.report.info.minRtt = 50'000;
    kernel.advance(1'250'000, LinkEstimate::kSampleMicros * 2, 10'000);
    meter.afterWrite(kSocket, 0);
    meter.noteBulk();
    kernel.report.atMicros = static_cast<std::int64_t>(monotonicMicros());
    status = meter.take(kSocket, 0);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->bulkBytes, 125'000 + 125'000) << "the window and 100 ms of the link";
}

// A sample is the link's own rate (and may lower the estimate) while bytes waited all through it,
// in the host's queue or in the socket; when neither held any, the sender ran dry and the
// estimate stays. Half the rate for one sample moves it halfway down.
TEST(LinkMeterLearning, BytesWaitingInTheSocketMakeASampleTheLinks) {
    struct Case {
        const char* what;
        std::int64_t queued;
        std::uint32_t notsent;
        std::int64_t window;
    } const cases[] = {
        {"the host's queue held bytes", 10'000, 0, 93'750},
        {"the socket held unsent bytes", 0, 10'000, 93'750},
        {"neither: the sender ran dry", 0, 0, 125'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetKernel fresh;
        LinkMeter learning{fresh.access()};
        learning.start(kSocket);
        fresh.advance(0, 0, 1);
        learning.afterWrite(kSocket, 100'000);
        fresh.advance(1'250'000, LinkEstimate::kLongestSampleMicros, 1);
        learning.afterWrite(kSocket, 100'000);
        fresh.advance(625'000, LinkEstimate::kLongestSampleMicros, c.notsent);
        learning.afterWrite(kSocket, c.queued);
        EXPECT_EQ(learning.bulkWindow(), c.window);
    }
}

// At 1 Mbit/s the bounds are the link's times, under its floors: a tenth of a second queued, and
// the socket's bound no more than a few packets.
TEST(LinkMeterLearning, ASlowLinkGetsBoundsOfItsOwnTime) {
    SetKernel slow;
    LinkMeter learning{slow.access()};
    learning.start(kSocket);
    learning.afterWrite(kSocket, 100'000);
    slow.advance(125'000, LinkEstimate::kLongestSampleMicros, 0);
    learning.afterWrite(kSocket, 100'000);
    EXPECT_EQ(learning.bulkWindow(), 12'500);
    EXPECT_EQ(slow.lowats,
              (std::vector<int>{LinkEstimate::kKernelStartBytes, LinkEstimate::kKernelFloorBytes}));
    slow.report.heldBytes = 0;
    EXPECT_EQ(learning.room(kSocket, 0).bytes, LinkEstimate::kKernelFloorBytes);
}

} // namespace
} // namespace zelto
