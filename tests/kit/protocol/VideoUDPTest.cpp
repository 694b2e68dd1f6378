/*
 * Tests the splitting of a VideoPacket into datagrams and its undoing. fragments() cuts the data
 * into chunks of at most 1100 bytes, each behind a 22-byte header, and returns nothing for data
 * that needs more than 65535 chunks. parse() turns one datagram back into a Fragment or refuses
 * it. A Reassembler collects each frame id's fragments and returns the whole packet once every
 * index is present. It ignores frames at or below the last delivered id.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "kit/protocol/VideoUDP.h"

namespace zelto {
namespace {

using VideoUDP::Fragment;
using VideoUDP::Reassembler;

// The i/251 term keeps the bytes from repeating every 256, so a chunk joined at the wrong offset
// would not compare equal.
Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return b;
}

// One fragment of frame `frameID` as the receiver would parse it.
Fragment fragment(std::uint32_t frameID, std::uint16_t index, std::uint16_t count,
                  Bytes chunk = {1}) {
    // The first field is 1 and ptsMicros 100 in every fragment built here; only frame id, index,
    // count and chunk vary.
    return Fragment{1, frameID, index, count, VideoPacketFlags::keyframe, 100, std::move(chunk)};
}

TEST(VideoUDP, HeaderVector) {
    // 2201 bytes need three chunks, 1100 + 1100 + 1; the header of the second datagram is checked.
    const auto datagrams = VideoUDP::fragments(2, 5, VideoPacketFlags::keyframe, 0, pattern(2201));
    ASSERT_EQ(datagrams.size(), 3u);
    // Byte 0 is the magic, then the first argument 2 and frame id 5 in four little-endian bytes
    // each, index 1 and count 3 in two each, the flag byte, and ptsMicros 0 in eight.
    const Bytes expected{0xBD, 0x02, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00,
                         0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(Bytes(datagrams[1].begin(), datagrams[1].begin() + 22), expected);
}

TEST(VideoUDP, FragmentSizes) {
    struct Case {
        std::size_t dataBytes;
        std::vector<std::size_t> datagramSizes;
    };
    const Case cases[] = {
        {0, {22}}, {1, {23}}, {1100, {1122}}, {1101, {1122, 23}}, {2200, {1122, 1122}},
    };
    for (const auto& c : cases) {
        const auto datagrams = VideoUDP::fragments(1, 1, {}, 0, pattern(c.dataBytes));
        std::vector<std::size_t> sizes;
        for (const auto& d : datagrams)
            sizes.push_back(d.size());
        EXPECT_EQ(sizes, c.datagramSizes) << c.dataBytes;
    }
}

TEST(VideoUDP, LargestPacketAndOneByteMore) {
    // 65535 chunks of 1100 bytes, 72,088,500 bytes, is the most a 16-bit index and count can
    // address.
    const Bytes largest(VideoUDP::kMaxFragments * VideoUDP::kMaxChunk, 0x11);
    const auto datagrams = VideoUDP::fragments(1, 1, {}, 0, largest);
    ASSERT_EQ(datagrams.size(), 65535u);
    const auto last = VideoUDP::parse(datagrams.back());
    ASSERT_TRUE(last);
    EXPECT_EQ(last->index, 65534);
    EXPECT_EQ(last->count, 65535);
    EXPECT_EQ(last->payload.size(), 1100u);

    const Bytes tooLarge(largest.size() + 1, 0x11);
    EXPECT_TRUE(VideoUDP::fragments(1, 1, {}, 0, tooLarge).empty());
}

TEST(VideoUDP, ParseReadsEveryHeaderField) {
    const auto datagrams =
        VideoUDP::fragments(0xA1B2C3D4, 0xFFFFFFFF, VideoPacketFlags(std::uint8_t{0xFF}),
                            0x0102030405060708, pattern(1500));
    ASSERT_EQ(datagrams.size(), 2u);
    const auto f = VideoUDP::parse(datagrams[1]);
    ASSERT_TRUE(f);
    const Bytes data = pattern(1500);
    // The second fragment carries bytes 1100 to 1499 of the 1500.
    EXPECT_EQ(*f, (Fragment{0xA1B2C3D4, 0xFFFFFFFF, 1, 2, VideoPacketFlags(std::uint8_t{0xFF}),
                            0x0102030405060708, Bytes(data.begin() + 1100, data.end())}));
}

TEST(VideoUDP, ParseRefusesMalformedDatagrams) {
    const Bytes good = VideoUDP::fragments(1, 1, {}, 0, Bytes{0x42}).at(0);
    ASSERT_TRUE(VideoUDP::parse(good));

    struct Case {
        const char* name;
        Bytes datagram;
    };
    auto with = [&](std::size_t at, std::uint8_t value) {
        Bytes b = good;
        b[at] = value;
        return b;
    };
    // The good datagram has index 0 and count 1. Byte 11 set to 0 makes count 0, byte 9 set to 1
    // makes index 1, and byte 10 set to 1 makes index 256. A header-only datagram is refused too,
    // so a fragment without a chunk never reaches a Reassembler.
    const Case cases[] = {
        {"empty", {}},
        {"header only (an empty packet)", VideoUDP::fragments(1, 1, {}, 0, Bytes{}).at(0)},
        {"wrong magic", with(0, 0xBC)},
        {"count 0", with(11, 0)},
        {"index equals count", with(9, 1)},
        {"index above count", with(10, 1)},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(VideoUDP::parse(c.datagram).has_value()) << c.name;
}

TEST(Reassembler, UndoesTheFragmenterInAnyArrivalOrder) {
    const Bytes data = pattern(3000);
    const auto datagrams = VideoUDP::fragments(4, 11, VideoPacketFlags::keyframe, 777, data);
    ASSERT_EQ(datagrams.size(), 3u);
    Reassembler r(4);
    // Fragments 2 and 0 of frame 11 arrive first; accept returns nothing until index 1 completes
    // the set.
    EXPECT_FALSE(r.accept(*VideoUDP::parse(datagrams[2])));
    EXPECT_FALSE(r.accept(*VideoUDP::parse(datagrams[0])));
    const auto packet = r.accept(*VideoUDP::parse(datagrams[1]));
    ASSERT_TRUE(packet);
    // The packet takes the header's first field, flags and ptsMicros, with the chunks joined in
    // index order whatever their arrival order.
    EXPECT_EQ(*packet, (VideoPacket{4, VideoPacketFlags::keyframe, 777, data}));
    EXPECT_EQ(r.pendingCount(), 0u);
    // A repeat of a delivered frame is ignored.
    EXPECT_FALSE(r.accept(*VideoUDP::parse(datagrams[1])));
    EXPECT_EQ(r.pendingCount(), 0u);
    EXPECT_FALSE(r.consumeDropFlag());
}

TEST(Reassembler, LateFragmentOfAnOlderFrameIsIgnoredWithoutADrop) {
    Reassembler r(4);
    // A one-fragment frame completes at once, and delivering frame 10 makes every lower id late.
    ASSERT_TRUE(r.accept(fragment(10, 0, 1)));
    EXPECT_FALSE(r.accept(fragment(9, 0, 2)));
    EXPECT_EQ(r.pendingCount(), 0u);
    EXPECT_FALSE(r.didDropFrame());
    // Even a complete older frame is not delivered.
    EXPECT_FALSE(r.accept(fragment(9, 0, 1)));
}

TEST(Reassembler, EvictsTheOldestStaleFramesBeyondTheWindow) {
    Reassembler r(2);
    // With a window of 2, frames 3 and 4 wait. Frame 5 makes three pending, so the oldest, 3, is
    // evicted and the drop flag is set.
    EXPECT_FALSE(r.accept(fragment(3, 0, 2)));
    EXPECT_FALSE(r.accept(fragment(4, 0, 2)));
    EXPECT_FALSE(r.didDropFrame());
    EXPECT_FALSE(r.accept(fragment(5, 0, 2)));
    EXPECT_EQ(r.pendingCount(), 2u);
    // consumeDropFlag reports the drop once and clears it.
    EXPECT_TRUE(r.consumeDropFlag());
    EXPECT_FALSE(r.consumeDropFlag());
    // Frames 4 and 5 still complete; frame 3 was dropped and its late fragment is ignored.
    EXPECT_TRUE(r.accept(fragment(4, 1, 2)));
    EXPECT_TRUE(r.accept(fragment(5, 1, 2)));
    EXPECT_FALSE(r.accept(fragment(3, 1, 2))); // late: frame 5 was delivered
}

TEST(Reassembler, NeverEvictsFramesAtOrAboveTheNewestFragment) {
    // Frame 7 is above the newest fragment's id 6 and frame 6 is at it, so neither is evicted and
    // the pending count exceeds the window of 1.
    Reassembler r(1);
    EXPECT_FALSE(r.accept(fragment(7, 0, 2)));
    EXPECT_FALSE(r.accept(fragment(6, 0, 2)));
    EXPECT_EQ(r.pendingCount(), 2u);
    EXPECT_FALSE(r.didDropFrame());
}

TEST(Reassembler, RepeatedIndexKeepsTheLaterChunkAndFirstFragmentFixesTheHeader) {
    Reassembler r(4);
    Fragment first = fragment(1, 0, 2, {0xAA});
    first.ptsMicros = 5;
    // The first fragment of a frame fixes its ptsMicros and flags; a repeat of the same index only
    // replaces the chunk.
    EXPECT_FALSE(r.accept(first));
    Fragment again = fragment(1, 0, 2, {0xBB});
    again.ptsMicros = 6;
    again.flags = {};
    EXPECT_FALSE(r.accept(again));
    const auto packet = r.accept(fragment(1, 1, 2, {0xCC}));
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->data, (Bytes{0xBB, 0xCC}));
    EXPECT_EQ(packet->ptsMicros, 5u);
    EXPECT_EQ(packet->flags, VideoPacketFlags::keyframe);
}

TEST(Reassembler, DisagreeingCountsWaitForTheMissingIndex) {
    Reassembler r(4);
    EXPECT_FALSE(r.accept(fragment(1, 0, 2)));
    // Claims three parts; the entry keeps the count 2 of its first fragment, and holds 2 parts
    // (0 and 2) without index 1.
    EXPECT_FALSE(r.accept(fragment(1, 2, 3)));
    EXPECT_EQ(r.pendingCount(), 1u);
    // Now three parts for a count of two: not delivered either.
    EXPECT_FALSE(r.accept(fragment(1, 1, 2)));
    EXPECT_EQ(r.pendingCount(), 1u);
}

TEST(Reassembler, SinglePacketStreamDeliversEveryFrame) {
    Reassembler r(8);
    std::vector<std::uint32_t> delivered;
    for (std::uint32_t id = 1; id <= 20; ++id) {
        // Frame id doubles as ptsMicros and sets the size to id*97. Frames 1 to 11 fit one chunk
        // (11*97 = 1067), while frames 12 to 20 need two (12*97 = 1164). Each must come out
        // exactly once, in order.
        for (const auto& d : VideoUDP::fragments(1, id, {}, id, pattern(id * 97))) {
            if (auto p = r.accept(*VideoUDP::parse(d))) {
                EXPECT_EQ(p->data, pattern(id * 97));
                delivered.push_back(id);
            }
        }
    }
    std::vector<std::uint32_t> expected(20);
    std::iota(expected.begin(), expected.end(), 1u);
    EXPECT_EQ(delivered, expected);
}

} // namespace
} // namespace zelto
