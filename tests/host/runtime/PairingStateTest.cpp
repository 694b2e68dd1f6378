#include "host/runtime/PairingState.h"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <regex>
#include <set>
#include <thread>

#include "kit/auth/Pairing.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedEnv.h"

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

TEST_F(PairingStateTest, TheTenthWrongPinOfARunLocksHoweverSpreadWithinTheQuietSpell) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds spacing; // between consecutive failures
        bool locks;
    };
    // Spread wrong PINs are guesses all the same: nine a minute, unbraked, would be 12,960 a
    // day. Only a quiet spell between two of them starts the count again.
    const std::vector<Case> cases = {
        {"all at once", 0s, true},
        {"spanning 54 s", 6s, true},
        {"spanning 60 s + 3 ns", std::chrono::nanoseconds(60s) / 9 + 1ns, true},
        {"spanning 90 s", 10s, true},
        {"an hour apart", 1h, true},
        {"a quiet spell less 1 ns apart", PairingState::kQuietSpell - 1ns, true},
        {"a quiet spell apart", PairingState::kQuietSpell, false},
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

TEST_F(PairingStateTest, AfterALockoutEndsTheCountStartsAgainFromZero) {
    fail(10);
    ASSERT_TRUE(state_.isLockedOut());
    clock_->advance(PairingState::kFirstLock);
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

// ---- the brake that tightens --------------------------------------------------------------------

// The address of the n-th try of a guesser that takes a new source address of 127/8 for each.
std::string rotatingAddress(std::size_t n) {
    return "127." + std::to_string(n / 65536 % 256) + "." + std::to_string(n / 256 % 256) + "." +
           std::to_string(n % 256);
}

const Bytes kNonce(16, 0x5A);

// One wrong PIN proof through the handshake's path; whether it was examined.
bool guessWrong(PairingState& state, std::size_t n) {
    // Seven characters: never the PIN in force.
    const auto proof = Pairing::pinProof("000000x", kNonce);
    return state.attemptPIN(proof, kNonce, rotatingAddress(n)) == PairingState::Attempt::rejected;
}

// Moves the clock to the end of the lock in force, if any; whether there was one.
bool waitOutLock(PairingState& state, test::FakeClock& clock) {
    const auto lock = state.lock();
    if (!lock)
        return false;
    clock.advance(lock->until - clock.wallNow());
    return true;
}

TEST(PairingBrake, EachLockOfARunLastsTwiceTheOneBeforeUpToAnHour) {
    const std::vector<std::pair<std::size_t, int>> schedule = {
        {1, 60},   {2, 120},  {3, 240},  {4, 480},    {5, 960},
        {6, 1920}, {7, 3600}, {8, 3600}, {100, 3600},
    };
    for (const auto& [number, seconds] : schedule)
        EXPECT_EQ(PairingState::lockLength(number), std::chrono::seconds(seconds)) << number;
}

// A guesser who never stops, taking a new source address for every try and trying again the
// moment a lock ends: the exact times of its locks, the PIN replaced at each, and what it gets
// examined in a day.
TEST(PairingBrake, AGuesserWhoNeverStopsIsLockedForGrowingSpellsAndGetsTheDailyFigure) {
    auto clock = std::make_shared<test::FakeClock>();
    PairingState state(clock);
    std::vector<std::string> announced;
    state.setOnPINChanged([&](const std::string& pin) { announced.push_back(pin); });
    const auto start = clock->monotonicNow();
    std::vector<long> lockStarts; // seconds from the start
    std::vector<std::string> pinsAtLocks;
    std::size_t examined = 0;
    std::size_t tries = 0;
    std::optional<PairingState::Lock> lastLock;
    while (clock->monotonicNow() - start < 24h) {
        ASSERT_TRUE(guessWrong(state, tries++));
        ++examined;
        if (state.isLockedOut()) {
            lockStarts.push_back(static_cast<long>(
                std::chrono::duration_cast<std::chrono::seconds>(clock->monotonicNow() - start)
                    .count()));
            pinsAtLocks.push_back(state.pin());
            lastLock = state.lock();
            // The guesser tries all along; every try until the lock's end is refused.
            clock->advance(1s);
            EXPECT_FALSE(guessWrong(state, tries++));
            waitOutLock(state, *clock);
        }
    }
    EXPECT_EQ(examined, PairingState::kGuessesPerDay);
    EXPECT_EQ(examined, 290u);
    ASSERT_GE(lockStarts.size(), 9u);
    EXPECT_EQ(std::vector<long>(lockStarts.begin(), lockStarts.begin() + 9),
              (std::vector<long>{0, 60, 180, 420, 900, 1860, 3780, 7380, 10980}));
    // Every lock drew a new PIN and told whoever shows it.
    EXPECT_EQ(announced, pinsAtLocks);
    EXPECT_GT(std::set<std::string>(announced.begin(), announced.end()).size(),
              announced.size() - 3); // draws may repeat by chance, 1 in 10^6 each

    ASSERT_TRUE(lastLock);
    EXPECT_EQ(lastLock->wrongPINs, 290u);
    EXPECT_EQ(lastLock->addresses, 290u);
    EXPECT_EQ(lastLock->number, 29u);
    EXPECT_EQ(lastLock->length, PairingState::kLongestLock);
}

// Whatever rhythm a guesser keeps, no 24 hours see more PINs examined than the daily figure:
// pausing for a quiet spell to get the short locks again costs more than it gains.
TEST(PairingBrake, NoRhythmOfGuessingGetsMoreThanTheDailyFigureInAnyDay) {
    struct Rhythm {
        const char* name;
        // Tries since the last pause after which the guesser pauses, and for how long; 0: never.
        std::size_t burst;
        std::chrono::seconds pause;
        // Between two tries while not paused.
        std::chrono::seconds spacing;
    };
    std::vector<Rhythm> rhythms = {
        {"without a pause", 0, 0s, 0s},
        {"nine a minute", 9, 61s, 0s},
        {"one every six minutes", 1, 360s, 0s},
    };
    for (std::size_t locks = 1; locks <= 10; ++locks)
        rhythms.push_back(
            {"a quiet spell after every few locks", locks * 10,
             std::chrono::duration_cast<std::chrono::seconds>(PairingState::kQuietSpell), 0s});
    for (const auto& rhythm : rhythms) {
        auto clock = std::make_shared<test::FakeClock>();
        PairingState state(clock);
        const auto start = clock->monotonicNow();
        std::vector<Clock::MonotonicTime> examinedAt;
        std::size_t tries = 0;
        std::size_t sincePause = 0;
        while (clock->monotonicNow() - start < 72h) {
            if (rhythm.burst != 0 && sincePause == rhythm.burst) {
                clock->advance(rhythm.pause);
                sincePause = 0;
                continue;
            }
            if (waitOutLock(state, *clock))
                continue;
            if (guessWrong(state, tries++)) {
                examinedAt.push_back(clock->monotonicNow());
                ++sincePause;
            }
            clock->advance(rhythm.spacing);
        }
        // The most examined within any 24 hours.
        std::size_t most = 0;
        std::size_t first = 0;
        for (std::size_t last = 0; last < examinedAt.size(); ++last) {
            while (examinedAt[last] - examinedAt[first] >= 24h)
                ++first;
            most = std::max(most, last - first + 1);
        }
        EXPECT_LE(most, PairingState::kGuessesPerDay) << rhythm.name << " " << rhythm.burst;
        EXPECT_GT(most, 0u) << rhythm.name;
    }
}

// Which lock follows depends on what ended the run: only a quiet spell or a success start the
// brake at its first step again.
TEST(PairingBrake, TheNextLockIsLongerUntilAQuietSpellOrASuccessEndsTheRun) {
    struct Case {
        const char* name;
        std::function<void(PairingState&, test::FakeClock&)> between;
        std::chrono::seconds nextLock;
    };
    const std::vector<Case> cases = {
        {"the lock waited out", [](PairingState&, test::FakeClock& clock) { clock.advance(240s); },
         480s},
        {"a quiet spell less a second after the last wrong PIN",
         [](PairingState&, test::FakeClock& clock) {
             clock.advance(PairingState::kQuietSpell - 1s);
         },
         480s},
        {"a quiet spell after the last wrong PIN",
         [](PairingState&, test::FakeClock& clock) { clock.advance(PairingState::kQuietSpell); },
         60s},
        {"a pairing", [](PairingState& state, test::FakeClock&) { state.recordSuccess(); }, 60s},
        {"the person lifting the lock",
         [](PairingState& state, test::FakeClock&) { EXPECT_TRUE(state.allowPairingNow()); }, 480s},
    };
    for (const auto& c : cases) {
        auto clock = std::make_shared<test::FakeClock>();
        PairingState state(clock);
        // Three locks: 60 s and 120 s waited out; the third, of 240 s, in force.
        for (int lock = 0; lock < 3; ++lock) {
            for (int i = 0; i < 10; ++i)
                state.recordFailure("192.0.2.7");
            ASSERT_TRUE(state.isLockedOut()) << c.name;
            if (lock < 2)
                clock->advance(PairingState::lockLength(static_cast<std::size_t>(lock) + 1));
        }
        ASSERT_EQ(state.lock()->length, 240s);
        c.between(state, *clock);
        for (int i = 0; i < 10; ++i)
            state.recordFailure("192.0.2.7");
        const auto lock = state.lock();
        ASSERT_TRUE(lock) << c.name;
        EXPECT_EQ(lock->length, c.nextLock) << c.name;
    }
}

TEST(PairingBrake, ThePersonAtTheComputerLiftsALockAndTheNextOneIsLonger) {
    auto clock = std::make_shared<test::FakeClock>();
    PairingState state("246810", clock);
    for (int i = 0; i < 10; ++i)
        state.recordFailure("192.0.2.7");
    ASSERT_TRUE(state.isLockedOut());
    EXPECT_TRUE(state.allowPairingNow());
    EXPECT_FALSE(state.isLockedOut());
    EXPECT_FALSE(state.lock());
    // The right PIN pairs at once.
    EXPECT_EQ(state.attemptPIN(Pairing::pinProof("246810", kNonce), kNonce, "192.0.2.8"),
              PairingState::Attempt::accepted);
    // Lifted without a pairing, the run goes on: nine more wrong PINs do not lock, the tenth
    // locks for two minutes.
    for (int i = 0; i < 10; ++i)
        state.recordFailure("192.0.2.7");
    ASSERT_TRUE(state.allowPairingNow());
    for (int i = 0; i < 9; ++i)
        state.recordFailure("192.0.2.7");
    EXPECT_FALSE(state.isLockedOut());
    state.recordFailure("192.0.2.7");
    const auto lock = state.lock();
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->length, 120s);
    EXPECT_EQ(lock->number, 2u);
    EXPECT_EQ(state.pin(), "246810"); // a fixed PIN stays through every lock
}

// What a person is told about a lock: until when, and how many wrong PINs from how many addresses
// (told apart up to a bound), and how many tries it refused.
TEST(PairingBrake, ALockTellsUntilWhenAndWhatCausedIt) {
    auto clock = std::make_shared<test::FakeClock>();
    PairingState state(clock);
    const auto began = clock->wallNow();
    // Two addresses: seven wrong PINs from one, three from the other.
    for (int i = 0; i < 10; ++i) {
        state.recordFailure(i < 7 ? "192.0.2.1" : "2001:db8::9");
        clock->advance(2s);
    }
    auto lock = state.lock();
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->wrongPINs, 10u);
    EXPECT_EQ(lock->addresses, 2u);
    EXPECT_EQ(lock->number, 1u);
    EXPECT_EQ(lock->since, began);
    EXPECT_EQ(lock->until, began + 18s + 60s); // from the tenth, at 18 s
    EXPECT_EQ(lock->refused, 0u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(state.attemptPIN(Pairing::pinProof(state.pin(), kNonce), kNonce, "192.0.2.1"),
                  PairingState::Attempt::lockedOut); // even the right PIN
    EXPECT_EQ(state.lock()->refused, 3u);

    // Addresses are told apart up to the bound.
    PairingState crowded(clock);
    for (std::size_t n = 0; n < PairingState::kAddressesCounted + 500; ++n) {
        if (crowded.isLockedOut()) {
            ASSERT_TRUE(crowded.allowPairingNow());
        }
        crowded.recordFailure(rotatingAddress(n));
    }
    lock = crowded.lock();
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->wrongPINs, PairingState::kAddressesCounted + 500);
    EXPECT_EQ(lock->addresses, PairingState::kAddressesCounted);
}

TEST(PairingBrake, AFixedPinGetsTheSameBrakeAndIsNeverReplaced) {
    auto clock = std::make_shared<test::FakeClock>();
    PairingState state("135790", clock);
    int announced = 0;
    state.setOnPINChanged([&](const std::string&) { ++announced; });
    std::vector<std::chrono::seconds> lengths;
    for (int lock = 0; lock < 4; ++lock) {
        for (int i = 0; i < 10; ++i)
            state.recordFailure("192.0.2.7");
        lengths.push_back(state.lock()->length);
        clock->advance(lengths.back());
    }
    EXPECT_EQ(lengths, (std::vector<std::chrono::seconds>{60s, 120s, 240s, 480s}));
    EXPECT_EQ(state.pin(), "135790");
    EXPECT_EQ(announced, 0);
}

// The log: one line as each lock starts, and tries refused while locked at most once a minute,
// counted, each line starting with the words of a refused try.
TEST(PairingBrake, AFloodOfRefusedTriesWritesALineAMinuteWithItsCount) {
    const test::ScopedEnv utc("TZ", "UTC");
    tzset();
    auto clock = std::make_shared<test::FakeClock>(); // 2024-01-01 00:00:00 UTC
    test::LogCapture log;
    PairingState state(clock);
    std::size_t tries = 0;
    // Two locks waited out, then the third (four minutes) flooded for 150 s, a try every 10 ms.
    for (int lock = 0; lock < 3; ++lock) {
        for (int i = 0; i < 10; ++i)
            ASSERT_TRUE(guessWrong(state, tries++));
        if (lock < 2)
            clock->advance(PairingState::lockLength(static_cast<std::size_t>(lock) + 1));
    }
    for (int i = 0; i < 15000; ++i) {
        ASSERT_FALSE(guessWrong(state, tries++));
        clock->advance(10ms);
    }
    const std::string head =
        "REJECT: pairing locked out (too many failed PIN attempts across connections): ";
    std::vector<std::string> lines;
    for (const auto& record : log.matching("REJECT: pairing locked out"))
        lines.push_back(record.message);
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  head + "10 wrong PINs from 10 addresses since 00:00:00; pairing locked for 1 "
                         "min, until 00:01:00; a new random PIN replaces the old one",
                  head + "20 wrong PINs from 20 addresses since 00:00:00; pairing locked for 2 "
                         "min, until 00:03:00; a new random PIN replaces the old one",
                  head + "30 wrong PINs from 30 addresses since 00:00:00; pairing locked for 4 "
                         "min, until 00:07:00; a new random PIN replaces the old one",
                  head + "1 try refused since the last count (the latest from 127.0.0.30); "
                         "pairing opens at 00:07:00",
                  head + "6000 tries refused since the last count (the latest from "
                         "127.0.23.142); pairing opens at 00:07:00",
                  head + "6000 tries refused since the last count (the latest from "
                         "127.0.46.254); pairing opens at 00:07:00",
              }));
    // Lifting it is told too.
    ASSERT_TRUE(state.allowPairingNow());
    const auto lifted = log.matching("pairing allowed again");
    ASSERT_EQ(lifted.size(), 1u);
    EXPECT_EQ(lifted[0].message, "pairing allowed again by the person at this computer, before "
                                 "the lock's end at 00:07:00 (15000 tries refused during it)");
}

} // namespace
} // namespace zelto
