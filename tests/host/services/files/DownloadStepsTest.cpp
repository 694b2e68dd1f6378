// The parts a download step is made of, each alone: the pace it keeps to its client's link
// (DownloadPace), the chunks in hand that downloads wait to see handed over (ChunksInHand), a
// download's own chunks and its parking (DownloadParking), and the file held to its offer
// (OfferedFile).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/services/files/ChunksInHand.h"
#include "host/services/files/DownloadPace.h"
#include "host/services/files/DownloadParking.h"
#include "host/services/files/OfferedFile.h"
#include "kit/protocol/FileChunk.h"
#include "kit/protocol/Frame.h"
#include "tests/support/TempDir.h"

namespace zelto {
namespace {

using Wait = DownloadPace::Wait;

// The whole frame of a chunk of `size` bytes.
constexpr std::int64_t frameOf(std::size_t size) {
    // Bytes a chunk of `size` takes in the queue: frame header plus chunk header plus data, so the
    // queued values below line up with whole frames.
    return static_cast<std::int64_t>(kFrameHeaderSize + FileChunk::kHeaderSize + size);
}

// DownloadPace::next(window, queued, readAhead) gives the wait, the chunk size and the room to
// wait for. The chunk is a quarter of the window within 4 KiB and 256 KiB: 400 KiB gives 100 KiB
// and 12 MiB gives 256 KiB. Room is nonzero only with forRoom. At 1 MiB, queued equal to window
// minus one 256 KiB frame still goes, and one byte more waits for that frame's room. When the
// frame exceeds the window (4 KiB), an empty queue still goes, and anything queued waits for room
// equal to the whole window.
TEST(DownloadPace, WorkedSteps) {
    constexpr std::int64_t KiB = 1024;
    struct Case {
        const char* what;
        std::int64_t window, queued, readAhead;
        Wait wait;
        std::size_t chunk;
        std::int64_t room;
    };
    const Case cases[] = {
        {"nothing ahead, fast link", 12 << 20, 0, 0, Wait::none, 256 * KiB, 0},
        {"nothing ahead, a window smaller than a frame", 4 * KiB, 0, 0, Wait::none, 4 * KiB, 0},
        {"a channel's smallest window holds a few chunks: one more goes beside one queued",
         16 * KiB, frameOf(4 * KiB), 0, Wait::none, 4 * KiB, 0},
        {"a quarter of the window per chunk", 400 * KiB, 0, 0, Wait::none, 100 * KiB, 0},
        {"room for one more frame", 1 << 20, (1 << 20) - frameOf(256 * KiB), 0, Wait::none,
         256 * KiB, 0},
        {"one byte short of it: wait for the room", 1 << 20, (1 << 20) - frameOf(256 * KiB) + 1, 0,
         Wait::forRoom, 256 * KiB, frameOf(256 * KiB)},
        {"chunks in hand fill it: wait for their hand-over", 1 << 20, 0, 1 << 20, Wait::forHandOver,
         256 * KiB, 0},
        {"queue and chunks in hand together", 1 << 20, 600 * KiB, 300 * KiB, Wait::forHandOver,
         256 * KiB, 0},
        {"a window smaller than a frame waits for an empty queue", 4 * KiB, 1, 0, Wait::forRoom,
         4 * KiB, 4 * KiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto step = DownloadPace::next(c.window, c.queued, c.readAhead);
        EXPECT_EQ(step.wait, c.wait);
        EXPECT_EQ(step.chunkSize, c.chunk);
        EXPECT_EQ(step.room, c.room);
    }
}

// Starting from a full queue, freeing exactly the room asked lets the next step go, and freeing
// one byte less does not.
TEST(DownloadPace, TheRoomAskedIsTheLeastAtWhichTheNextStepGoes) {
    // Less room than that would wake the download while its next step still waits: a spin.
    for (const std::int64_t window : {16 << 10, 48 << 10, 100 << 10, 1 << 20, 12 << 20}) {
        SCOPED_TRACE(window);
        const auto wait = DownloadPace::next(window, window, 0);
        ASSERT_EQ(wait.wait, Wait::forRoom);
        EXPECT_EQ(DownloadPace::next(window, window - wait.room, 0).wait, Wait::none);
        EXPECT_EQ(DownloadPace::next(window, window - wait.room + 1, 0).wait, Wait::forRoom);
    }
}

// A wait is refused and its callback dropped while nothing is in hand. Each kept wait resumes once
// at the next hand-over, whatever its size, and the byte count falls by what was handed over.
TEST(ChunksInHand, AWaitingDownloadResumesAtTheNextHandOverAndNeverWithNothingInHand) {
    ChunksInHand hand;
    int resumed = 0;
    EXPECT_FALSE(hand.waitForHandOver([&] { ++resumed; }))
        << "nothing in hand: nothing to wait for";
    hand.add(100);
    hand.add(50);
    EXPECT_TRUE(hand.waitForHandOver([&] { ++resumed; }));
    EXPECT_TRUE(hand.waitForHandOver([&] { ++resumed; }));
    EXPECT_EQ(hand.waiting(), 2u);
    hand.handedOver(100);
    EXPECT_EQ(resumed, 2);
    EXPECT_EQ(hand.bytes(), 50);
    EXPECT_EQ(hand.waiting(), 0u);
    hand.handedOver(50);
    EXPECT_EQ(resumed, 2) << "each wait resumes once";
    EXPECT_EQ(hand.bytes(), 0);
}

// A hand-over on another thread races the wait: either the wait is refused and never called, or it
// is kept and called exactly once.
TEST(ChunksInHand, NoHandOverRacingAWaitIsMissed) {
    // Every wait that was kept is resumed by a later hand-over, whatever the interleaving.
    for (int round = 0; round < 200; ++round) {
        ChunksInHand hand;
        hand.add(1);
        std::atomic<int> resumed{0};
        bool kept = false;
        std::thread handing([&] { hand.handedOver(1); });
        kept = hand.waitForHandOver([&] { resumed.fetch_add(1); });
        handing.join();
        if (kept)
            EXPECT_EQ(resumed.load(), 1) << "round " << round;
        else
            EXPECT_EQ(resumed.load(), 0);
    }
}

// With this allowance the first download takes two shares and then parks. The second still gets
// one share but none beyond it. Handing over the first's shares resumes it once and returns what
// it borrowed, while the second resumes only on its own hand-over.
TEST(DownloadParking, ADownloadRefusedAShareParksUntilOneOfItsChunksIsHandedOver) {
    ReadAheadAllowance allowance(1, 3, 1);
    DownloadParking first(allowance), second(allowance);
    int firstResumed = 0, secondResumed = 0;
    std::vector<DownloadParking::Share> firstShares;
    while (auto share = first.take([&] { ++firstResumed; }))
        firstShares.push_back(*share);
    EXPECT_EQ(firstShares.size(), 2u) << "its base and the pool";
    EXPECT_TRUE(first.parked());
    auto own = second.take([&] { ++secondResumed; });
    ASSERT_TRUE(own) << "the base is always there";
    EXPECT_FALSE(second.take([&] { ++secondResumed; })) << "the pool is lent out";
    // The first's chunks are handed over: it resumes, and its borrowed share is free again.
    first.handedOver(firstShares);
    EXPECT_EQ(firstResumed, 1);
    EXPECT_EQ(first.inFlight(), 0u);
    EXPECT_EQ(allowance.borrowed(), 0u);
    EXPECT_EQ(secondResumed, 0) << "only its own chunks resume a download";
    second.handedOver({*own});
    EXPECT_EQ(secondResumed, 1);
    EXPECT_FALSE(second.parked());
    // A share taken and not used goes back.
    auto unused = first.take([] {});
    ASSERT_TRUE(unused);
    first.giveBack(*unused);
    EXPECT_EQ(first.inFlight(), 0u);
}

// After one share is taken, a second take is refused unless the hand-over on the other thread came
// first. A refusal must be followed by exactly one resume, and a successful take by none.
TEST(DownloadParking, NoHandOverRacingARefusalIsMissed) {
    for (int round = 0; round < 200; ++round) {
        ReadAheadAllowance allowance(1, 1, 0);
        DownloadParking parking(allowance);
        auto share = parking.take([] {});
        ASSERT_TRUE(share);
        std::atomic<int> resumed{0};
        std::thread handing([&] { parking.handedOver({*share}); });
        const bool refused = !parking.take([&] { resumed.fetch_add(1); });
        handing.join();
        // Refused before the hand-over: it resumed. Taken after it: it goes on reading.
        EXPECT_EQ(resumed.load(), refused ? 1 : 0) << "round " << round;
    }
}

// Each test writes f.bin in a fresh temporary directory; open() hands OfferedFile a new read-only
// descriptor for it.
class OfferedFileTest : public ::testing::Test {
protected:
    test::TempDir dir{"zelto-offered"};
    std::string path = (dir.path() / "f.bin").string();

    void write(const std::string& content, std::ios::openmode mode = std::ios::trunc) {
        std::ofstream(path, std::ios::binary | std::ios::out | mode) << content;
    }
    OfferedFile open() {
        auto file = OfferedFile::open(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(file);
        return std::move(*file);
    }
};

// With a 4-byte buffer the reads return 4, 4, 2 and then 0 bytes, never reporting a change, and
// the position ends at the offered size.
TEST_F(OfferedFileTest, ReadsExactlyTheOfferedBytesThenFindsTheFileAsOffered) {
    write("0123456789");
    auto file = open();
    EXPECT_EQ(file.size(), 10u);
    std::uint8_t buffer[4];
    std::string got;
    for (;;) {
        const auto read = file.next(buffer, sizeof buffer);
        ASSERT_FALSE(read.changed) << *read.changed;
        if (read.bytes == 0)
            break;
        got.append(reinterpret_cast<const char*>(buffer), read.bytes);
    }
    EXPECT_EQ(got, "0123456789");
    EXPECT_EQ(file.position(), 10u);
}

// A size change is reported with the offered and present byte counts, even when the file grows
// after its last byte was read. A same-size overwrite is caught as a write after the offer, for
// which the sleep makes the file's time differ. After any change, next returns no bytes.
TEST_F(OfferedFileTest, AFileChangedAfterItsOfferIsNamedChanged) {
    struct Case {
        const char* what;
        std::size_t readFirst;
        std::function<void(const std::string&)> change;
        const char* why;
    };
    const Case cases[] = {
        {"shortened", 4, [](const std::string& p) { ::truncate(p.c_str(), 6); },
         "it changed while it was sent: 10 bytes were offered, 6 are there now"},
        {"shortened below what was read", 8, [](const std::string& p) { ::truncate(p.c_str(), 2); },
         "it changed while it was sent: 10 bytes were offered, 2 are there now"},
        {"grown after its last byte was read", 10,
         [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; },
         "it changed while it was sent: 10 bytes were offered, 14 are there now"},
        {"written over in place", 4,
         [](const std::string& p) {
             // A later time than the offer's, whatever the clock's step.
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
             std::fstream(p, std::ios::in | std::ios::out | std::ios::binary) << "ab";
         },
         "it was written to while it was sent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write("0123456789");
        auto file = open();
        std::uint8_t buffer[16];
        // Part of the file is read first, so each change lands while it is being sent; the 16-byte
        // buffer covers the whole 10-byte file.
        ASSERT_EQ(file.next(buffer, c.readFirst).bytes, c.readFirst);
        c.change(path);
        const auto read = file.next(buffer, sizeof buffer);
        EXPECT_EQ(read.bytes, 0u) << "nothing more is sent";
        ASSERT_TRUE(read.changed);
        EXPECT_EQ(*read.changed, c.why);
    }
}

// An invalid descriptor and a directory's descriptor both give no OfferedFile.
TEST_F(OfferedFileTest, WhatIsNoRegularFileIsNotOffered) {
    EXPECT_FALSE(OfferedFile::open(-1));
    EXPECT_FALSE(OfferedFile::open(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY)));
}

} // namespace
} // namespace zelto
