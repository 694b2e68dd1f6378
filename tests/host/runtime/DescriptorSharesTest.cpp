// The two listeners each keep a room for connections that have proven nothing yet, each no larger
// than its share of the descriptors the process may open. Under a low limit (a desktop's usual
// soft limit, or one an operator set) the two rooms together must still leave the descriptors the
// relay keeps in reserve for the rest of the host: a crowd that fills both rooms must not take
// every descriptor.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "host/base/ListenerAdmission.h"
#include "host/base/Log.h"
#include "host/runtime/ConnectionServer.h"
#include "host/services/relay/LoopbackHTTPRelay.h"

namespace zelto {
namespace {

class DescriptorSharesTest : public ::testing::Test {
protected:
    static constexpr rlim_t kLowLimit = 256;
    // The limit is read again at most four times a second.
    static constexpr std::chrono::milliseconds kLimitSeen{300};

    void SetUp() override {
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
        if (saved_.rlim_max < kLowLimit)
            GTEST_SKIP() << "the hard descriptor limit is below " << kLowLimit;
        rlimit low = saved_;
        low.rlim_cur = kLowLimit;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        lowered_ = true;
        std::this_thread::sleep_for(kLimitSeen);
    }

    void TearDown() override {
        if (!lowered_)
            return;
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved_), 0);
        // Later tests in this program see the limit as it was.
        std::this_thread::sleep_for(kLimitSeen);
    }

    // The room a listener's admission keeps once it has decided on a newcomer.
    static std::size_t roomOf(const WaitingRoom::Limits& limits, std::size_t descriptorShare) {
        ListenerAdmission admission(Log::server, "prove itself",
                                    {.limits = limits, .descriptorShare = descriptorShare},
                                    nullptr);
        asio::io_context context;
        asio::ip::tcp::socket unopened(context);
        admission.admit(unopened, {asio::ip::make_address("192.0.2.1"), 40000},
                        WaitingRoom::Clock::now());
        return admission.room().total();
    }

private:
    rlimit saved_{};
    bool lowered_ = false;
};

TEST_F(DescriptorSharesTest, UnderALowLimitBothRoomsTogetherLeaveTheReserveFree) {
    const std::size_t session =
        roomOf(ConnectionServer::Options{}.admission, ConnectionServer::kDescriptorShare);
    const std::size_t relay =
        roomOf(LoopbackHTTPRelay::Options{}.admission, LoopbackHTTPRelay::kDescriptorShare);
    EXPECT_GE(session, 1u);
    EXPECT_GE(relay, 1u);
    EXPECT_LE(session, kLowLimit / ConnectionServer::kDescriptorShare);
    EXPECT_LE(relay, kLowLimit / LoopbackHTTPRelay::kDescriptorShare);
    EXPECT_LE(session + relay + LoopbackHTTPRelay::kDescriptorReserve, kLowLimit)
        << "session room " << session << ", relay room " << relay;
}

} // namespace
} // namespace zelto
