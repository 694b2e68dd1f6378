#include "host/runtime/PairingState.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "tests/support/FakeClock.h"

namespace zelto {
namespace {

using namespace std::chrono_literals;

class PairingStateTest : public ::testing::Test {
protected:
    std::shared_ptr<test::FakeClock> clock_ = std::make_shared<test::FakeClock>();
    PairingState state_{clock_};

    void fail(int times, std::chrono::nanoseconds apart = 0s) {
        for (int i = 0; i < times; ++i) {
            if (i > 0)
                clock_->advance(apart);
            state_.recordFailure();
        }
    }
};

TEST_F(PairingStateTest, NineFailuresDoNotLockAndTheTenthLocksForSixtySecondsFromItself) {
    fail(9, 1s);
    EXPECT_FALSE(state_.isLockedOut());
    clock_->advance(10s);
    state_.recordFailure(); // 19 s after the first: inside the window
    EXPECT_TRUE(state_.isLockedOut());
    clock_->advance(60s - 1ns);
    EXPECT_TRUE(state_.isLockedOut());
    clock_->advance(1ns);
    EXPECT_FALSE(state_.isLockedOut()); // exactly at the deadline: open
}

TEST_F(PairingStateTest, TenFailuresLockOnlyWhenTheySpanAtMostSixtySeconds) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds spacing; // between consecutive failures
        bool locks;
    };
    const std::vector<Case> cases = {
        {"all at once", 0s, true},
        {"spanning 54 s", 6s, true},
        {"spanning 60 s + 3 ns", std::chrono::nanoseconds(60s) / 9 + 1ns, false},
        {"spanning 90 s", 10s, false},
    };
    for (const auto& c : cases) {
        auto clock = std::make_shared<test::FakeClock>();
        PairingState state(clock);
        for (int i = 0; i < 10; ++i) {
            if (i > 0)
                clock->advance(c.spacing);
            state.recordFailure();
        }
        EXPECT_EQ(state.isLockedOut(), c.locks) << c.name;
    }
}

TEST_F(PairingStateTest, AFailureExactlySixtySecondsOldStillCounts) {
    fail(9, 1s); // at 0 s ... 8 s
    clock_->advance(52s);
    state_.recordFailure(); // at 60 s: the first is exactly 60 s old
    EXPECT_TRUE(state_.isLockedOut());
}

TEST_F(PairingStateTest, AFailureMoreThanSixtySecondsOldIsForgotten) {
    fail(9, 1s); // at 0 s ... 8 s
    clock_->advance(52s + 1ns);
    state_.recordFailure(); // the first is 60 s + 1 ns old: nine remain
    EXPECT_FALSE(state_.isLockedOut());
    state_.recordFailure(); // ten again within 60 s
    EXPECT_TRUE(state_.isLockedOut());
}

TEST_F(PairingStateTest, FailuresMoreThanSixtySecondsApartNeverLock) {
    fail(50, 60s + 1ms);
    EXPECT_FALSE(state_.isLockedOut());
    // Spread so that no window of 60 s holds ten.
    fail(50, std::chrono::nanoseconds(60s) / 9 + 1ms);
    EXPECT_FALSE(state_.isLockedOut());
}

TEST_F(PairingStateTest, AfterALockoutEndsTheCountStartsAgainFromZero) {
    fail(10);
    ASSERT_TRUE(state_.isLockedOut());
    clock_->advance(PairingState::kLockoutLength);
    EXPECT_FALSE(state_.isLockedOut()); // clears the deadline
    fail(9, 1s);
    EXPECT_FALSE(state_.isLockedOut());
    state_.recordFailure();
    EXPECT_TRUE(state_.isLockedOut());
}

TEST_F(PairingStateTest, SuccessEndsALockoutAtOnceAndForgetsFailures) {
    fail(10);
    ASSERT_TRUE(state_.isLockedOut());
    state_.recordSuccess();
    EXPECT_FALSE(state_.isLockedOut());
    fail(9);
    state_.recordSuccess();
    state_.recordFailure(); // one, not ten
    EXPECT_FALSE(state_.isLockedOut());
}

TEST_F(PairingStateTest, WallClockJumpsNeitherEndNorLengthenALockout) {
    fail(10);
    clock_->setWall(clock_->wallNow() + 24h);
    EXPECT_TRUE(state_.isLockedOut());
    clock_->setWall(clock_->wallNow() - 48h);
    clock_->advance(60s);
    EXPECT_FALSE(state_.isLockedOut());
}

TEST_F(PairingStateTest, FailuresFromManyClientsCountTogether) {
    std::vector<std::thread> clients;
    for (int i = 0; i < 10; ++i)
        clients.emplace_back([&] { state_.recordFailure(); });
    for (auto& c : clients)
        c.join();
    EXPECT_TRUE(state_.isLockedOut());
}

TEST_F(PairingStateTest, ARandomPinIsSixDigitsAndRegenerateAnnouncesTheNewOne) {
    EXPECT_FALSE(state_.isFixed());
    EXPECT_TRUE(std::regex_match(state_.pin(), std::regex("[0-9]{6}")));
    std::vector<std::string> announced;
    state_.setOnPINChanged([&](const std::string& pin) {
        EXPECT_EQ(SerialQueue::current(), nullptr); // on the caller's thread
        EXPECT_EQ(state_.pin(), pin);               // already installed
        announced.push_back(pin);
    });
    auto fresh = state_.regenerate();
    EXPECT_TRUE(std::regex_match(fresh, std::regex("[0-9]{6}")));
    EXPECT_EQ(state_.pin(), fresh);
    EXPECT_EQ(announced, std::vector<std::string>{fresh});
}

TEST_F(PairingStateTest, AFixedPinIsTakenAsGivenAndNeverChanges) {
    for (std::string fixed : {"123456", "abc", "12345678", "", " 42 "}) {
        PairingState state(fixed, clock_);
        EXPECT_TRUE(state.isFixed());
        int announced = 0;
        state.setOnPINChanged([&](const std::string&) { ++announced; });
        EXPECT_EQ(state.pin(), fixed);
        EXPECT_EQ(state.regenerate(), fixed);
        state.recordSuccess();
        EXPECT_EQ(state.regenerate(), fixed);
        EXPECT_EQ(state.pin(), fixed);
        EXPECT_EQ(announced, 0);
    }
}

} // namespace
} // namespace zelto
