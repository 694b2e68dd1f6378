// The link's measure on a real loopback TCP connection: what it counts as unsent and delivered,
// when it says bulk is moving, and what it publishes.
#include "host/runtime/LinkMeter.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/Eventually.h"
#include "tests/support/LoopbackPair.h"

namespace zelto {
namespace {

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

TEST_F(LinkMeterTest, UnsentIsTheQueueAndTheSocketAndTheRestIsDelivered) {
    meter.noteQueued(10'000);
    const char bytes[3000] = {};
    ASSERT_EQ(::write(ends_[0], bytes, sizeof bytes), 3000);
    // The socket's bytes count as unsent until the peer's kernel has them (unread or not); the
    // queue's 4,000 stay unsent, and the rest of what was queued is delivered.
    std::optional<LinkMeter::LinkStatus> status;
    ASSERT_TRUE(test::eventually([&] {
        status = meter.take(ends_[0], 4'000);
        return status && status->unsentBytes == 4'000;
    })) << (status ? status->unsentBytes : -1);
    EXPECT_EQ(status->deliveredBytes, 10'000 - 4'000);
    EXPECT_EQ(status->bulkBytes, 0) << "no bulk frame was queued";
}

TEST_F(LinkMeterTest, BulkCountsAsMovingForAWhileAfterABulkFrame) {
    meter.noteBulk();
    const auto status = meter.take(ends_[0], 0);
    ASSERT_TRUE(status);
    EXPECT_GE(status->bulkBytes, meter.bulkWindow());
    EXPECT_EQ(meter.bulkWindow(), BulkPace::kFloorBytes) << "nothing learnt yet";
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

} // namespace
} // namespace zelto
