/*
 * Tests the framing layer, where each frame is a one-byte type, a four-byte big-endian payload
 * length, and then the payload. Most tests pass bytes through Deframer::feed and check the whole
 * frames it returns and the bufferedBytes it keeps for the next read. Bad headers surface as a
 * thrown FrameError. The later tests use the in-place path: payloadRoom hands out writable space
 * inside a pending large payload, and feed(count, rest) reports how much was written there,
 * optionally backed by a BufferPool of recycled buffers.
 */
#include <gtest/gtest.h>

#include "kit/protocol/Deframer.h"
#include "kit/protocol/Frame.h"
#include "kit/protocol/WireProtocol.h"

namespace zelto {
namespace {

// Joins byte vectors in order, so one test read can span several encoded frames or end partway
// through one.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Runs `feed` and returns the FrameError it throws (fails the test when none is thrown).
template <typename F> std::optional<FrameError> frameErrorOf(F&& feed) {
    try {
        feed();
    } catch (const FrameError& e) {
        return e;
    }
    // ADD_FAILURE does not stop the test, so the empty optional comes back; callers either
    // ASSERT_TRUE it before dereferencing or compare it whole against an expected error.
    ADD_FAILURE() << "no FrameError thrown";
    return std::nullopt;
}

TEST(WireProtocol, Constants) {
    EXPECT_EQ(WireProtocol::kVersion, 4u);
    EXPECT_EQ(WireProtocol::kSessionPort, 47900);
    EXPECT_EQ(WireProtocol::kRelayPort, 47901);
    EXPECT_EQ(WireProtocol::kBonjourType, "_zelto._tcp");
    // 33554432 is 32 MiB, which as a big-endian length is the header bytes 02 00 00 00 that the
    // largest-payload tests below use.
    EXPECT_EQ(WireProtocol::kMaxFrameLength, 33554432u);
}

TEST(FrameType, WireBytesAreTheTableNotPositions) {
    const std::pair<FrameType, std::uint8_t> table[] = {
        {FrameType::control, 0x01},  {FrameType::ping, 0x02},  {FrameType::pong, 0x03},
        {FrameType::video, 0x10},    {FrameType::audio, 0x11}, {FrameType::input, 0x20},
        {FrameType::terminal, 0x30}, {FrameType::file, 0x40},
    };
    int known = 0;
    // Walks all 256 type bytes, so a byte outside the table that still maps to a type fails just
    // as a table byte that maps wrongly does; the count of 8 then shows the table covers every
    // accepted byte.
    for (int byte = 0; byte < 256; ++byte) {
        const auto type = frameTypeFromByte(static_cast<std::uint8_t>(byte));
        bool inTable = false;
        for (const auto& [t, b] : table) {
            if (b == byte) {
                inTable = true;
                EXPECT_EQ(type, t) << byte;
                EXPECT_EQ(wireByte(t), b);
            }
        }
        if (!inTable) {
            EXPECT_FALSE(type.has_value()) << byte;
        }
        known += inTable;
    }
    EXPECT_EQ(known, 8);
    EXPECT_EQ(frameTypeFromByte(0x10), FrameType::video);
    EXPECT_EQ(frameTypeFromByte(0x03), FrameType::pong);
    EXPECT_EQ(frameTypeFromByte(0x04), std::nullopt);
    EXPECT_EQ(frameTypeName(FrameType::terminal), "terminal");
}

TEST(Frame, EncodesHeaderWithBigEndianLength) {
    // Type 0x01, the length 2 written as 00 00 00 02, then the payload 7B 7D unchanged.
    EXPECT_EQ((Frame{FrameType::control, {0x7B, 0x7D}}.encoded()),
              (Bytes{0x01, 0x00, 0x00, 0x00, 0x02, 0x7B, 0x7D}));
    EXPECT_EQ((Frame{FrameType::file, {}}.encoded()), (Bytes{0x40, 0x00, 0x00, 0x00, 0x00}));
    // A length of 0x010203 puts a different nonzero byte in three header positions, so a wrong
    // byte order would show up.
    const Bytes big(0x010203, 0xEE);
    const Bytes encoded = encodeFrame(FrameType::video, big);
    ASSERT_EQ(encoded.size(), big.size() + 5);
    EXPECT_EQ(Bytes(encoded.begin(), encoded.begin() + 5), (Bytes{0x10, 0x00, 0x01, 0x02, 0x03}));
    EXPECT_EQ(encoded.capacity(), encoded.size()); // built in one buffer of its final size
}

TEST(Deframer, HeaderSplitAcrossReads) {
    Deframer d;
    // Three bytes are not yet a header, so nothing is returned and they wait until the last two
    // length bytes arrive.
    EXPECT_TRUE(d.feed(Bytes{0x01, 0x00, 0x00}).empty());
    EXPECT_EQ(d.bufferedBytes(), 3u);
    const auto frames = d.feed(Bytes{0x00, 0x02, 0x7B, 0x7D});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], (Frame{FrameType::control, {0x7B, 0x7D}}));
    EXPECT_EQ(d.bufferedBytes(), 0u);
}

TEST(Deframer, SeveralFramesAndTheStartOfAnotherInOneRead) {
    const Frame a{FrameType::ping, {1, 2, 3}}, b{FrameType::input, {4}};
    const Frame c{FrameType::terminal, {5, 6, 7, 8}};
    const Bytes cBytes = c.encoded();
    Deframer d;
    const auto frames =
        d.feed(concat({a.encoded(), b.encoded(), Bytes(cBytes.begin(), cBytes.begin() + 3)}));
    EXPECT_EQ(frames, (std::vector<Frame>{a, b}));
    EXPECT_EQ(d.bufferedBytes(), 3u);
    EXPECT_EQ(d.feed(Bytes(cBytes.begin() + 3, cBytes.end())), (std::vector<Frame>{c}));
}

TEST(Deframer, EmptyPayloadConsumesExactlyFiveBytes) {
    Deframer d;
    // A pong with length 0 is complete at its fifth byte; the trailing 0x02, 0 begin another
    // header and stay buffered.
    const auto frames = d.feed(Bytes{0x03, 0, 0, 0, 0, 0x02, 0});
    EXPECT_EQ(frames, (std::vector<Frame>{Frame{FrameType::pong, {}}}));
    EXPECT_EQ(d.bufferedBytes(), 2u);
    // An empty read adds nothing, and with only two header bytes held no frame can come out.
    EXPECT_TRUE(d.feed(Bytes{}).empty());
}

TEST(Deframer, EveryByteSplitGivesTheSameFrames) {
    std::vector<Frame> sent;
    Bytes stream;
    // Twelve frames with payloads of 0, 3, up to 33 bytes, so the stream has an empty payload and
    // payloads both shorter and longer than the header.
    for (int i = 0; i < 12; ++i) {
        Frame f{i % 2 ? FrameType::video : FrameType::control,
                Bytes(static_cast<std::size_t>(i * 3), static_cast<std::uint8_t>(i))};
        const Bytes e = f.encoded();
        stream.insert(stream.end(), e.begin(), e.end());
        sent.push_back(std::move(f));
    }
    // Chunk 1 splits at every byte and 5 matches the header size; the other sizes fall at
    // positions that drift across header and payload boundaries.
    for (std::size_t chunk : {1u, 2u, 4u, 5u, 6u, 7u, 13u, 64u}) {
        Deframer d;
        std::vector<Frame> got;
        for (std::size_t i = 0; i < stream.size(); i += chunk) {
            const auto n = std::min(chunk, stream.size() - i);
            for (auto& f : d.feed(ByteView(stream).subspan(i, n)))
                got.push_back(std::move(f));
        }
        EXPECT_EQ(got, sent) << "chunk " << chunk;
        EXPECT_EQ(d.bufferedBytes(), 0u);
    }
}

TEST(Deframer, LargestPayloadIsAcceptedAndWaitsForItsBytes) {
    Deframer d;
    // The length 02 00 00 00 is exactly kMaxFrameLength and is accepted; the header stays reported
    // as pending while the payload is outstanding.
    EXPECT_TRUE(d.feed(Bytes{0x10, 0x02, 0x00, 0x00, 0x00}).empty());
    ASSERT_TRUE(d.pendingHeader().has_value());
    EXPECT_EQ(d.pendingHeader()->type, FrameType::video);
    EXPECT_EQ(d.pendingHeader()->length, WireProtocol::kMaxFrameLength);
    const Bytes payload(WireProtocol::kMaxFrameLength, 0x5A);
    const std::size_t half = payload.size() / 2;
    // Half the payload returns nothing; the second half completes the frame and clears the pending
    // header.
    EXPECT_TRUE(d.feed(ByteView(payload).first(half)).empty());
    const auto frames = d.feed(ByteView(payload).subspan(half));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, payload);
    EXPECT_FALSE(d.pendingHeader().has_value());
}

TEST(Deframer, OversizedHeaderThrowsOnItsFifthByte) {
    Deframer d;
    // Four bytes leave the length incomplete, so nothing can be judged yet; the fifth byte 0x01
    // makes it 0x02000001, one over the limit.
    EXPECT_TRUE(d.feed(Bytes{0x10, 0x02, 0x00, 0x00}).empty());
    const auto e = frameErrorOf([&] { d.feed(Bytes{0x01}); });
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, FrameError::oversized(33554433));
    EXPECT_EQ(e->kind(), FrameError::Kind::oversized);
    EXPECT_EQ(e->value(), 33554433u);
    EXPECT_STREQ(e->what(), "oversized(33554433)");
}

TEST(Deframer, UnknownTypeThrowsOnceTheHeaderIsComplete) {
    // 0x00, 0x04, 0x12 and 0xFF lie below, between and above the table's bytes.
    for (std::uint8_t bad : {0x00, 0x04, 0x12, 0xFF}) {
        Deframer d;
        EXPECT_TRUE(d.feed(Bytes{bad, 0x00, 0x00, 0x00}).empty()) << int(bad); // fewer than 5
        // 0x09 completes the header with a length of 9, and 0xAA is a first payload byte; the
        // error comes at once rather than after the nine bytes arrive.
        const auto e = frameErrorOf([&] { d.feed(Bytes{0x09, 0xAA}); });
        ASSERT_TRUE(e);
        EXPECT_EQ(*e, FrameError::unknownType(bad));
        EXPECT_EQ(e->value(), bad);
    }
    EXPECT_STREQ(FrameError::unknownType(7).what(), "unknownType(7)");
}

TEST(Deframer, ThrowDiscardsFramesOfTheSameCallAndRepeatsForever) {
    Deframer d;
    const Frame earlier{FrameType::control, {0x7B, 0x7D}};
    EXPECT_EQ(d.feed(earlier.encoded()), (std::vector<Frame>{earlier}));

    // One read holds a valid frame followed by a header of type 0; the call throws, and the valid
    // frame in front of the header is not returned.
    const Bytes read = concat({earlier.encoded(), Bytes{0x00, 0, 0, 0, 1}});
    EXPECT_EQ(frameErrorOf([&] { d.feed(read); }), FrameError::unknownType(0));
    // No resynchronisation: even a valid frame or an empty read throws the same error.
    EXPECT_EQ(frameErrorOf([&] { d.feed(earlier.encoded()); }), FrameError::unknownType(0));
    EXPECT_EQ(frameErrorOf([&] { d.feed(Bytes{}); }), FrameError::unknownType(0));
}

TEST(Deframer, BadHeaderAfterAPendingFrameInTheSameRead) {
    Deframer d;
    const Frame f{FrameType::file, {1, 2, 3, 4}};
    const Bytes e = f.encoded();
    // The first six bytes are the header and one payload byte, which leaves the file frame
    // pending.
    EXPECT_TRUE(d.feed(ByteView(e).first(6)).empty());
    // The rest finishes the file frame and then starts a header whose length 0x02000001 is over
    // the limit; the throw takes precedence and the finished frame is lost.
    const Bytes rest = concat({Bytes(e.begin() + 6, e.end()), Bytes{0x40, 0x02, 0x00, 0x00, 0x01}});
    EXPECT_EQ(frameErrorOf([&] { d.feed(rest); }), FrameError::oversized(33554433));
}

// Reads a stream as a connection does: into the pending payload's room when there is one, the
// rest (at most `tail` bytes) fed as a read, each read at most `read` bytes.
std::vector<Frame> readThroughRoom(Deframer& d, ByteView stream, std::size_t read, std::size_t tail,
                                   std::size_t* inRoomTotal = nullptr) {
    std::vector<Frame> got;
    while (!stream.empty()) {
        // The room is empty unless a large payload is pending; capping n at room.size() + tail
        // lets at most tail bytes go past the room through the ordinary read path.
        const auto room = d.payloadRoom();
        EXPECT_EQ(d.payloadRoom().data(), room.data()) << "asking again moves the room";
        const std::size_t n = std::min({stream.size(), read, room.size() + tail});
        const std::size_t inRoom = std::min(n, room.size());
        std::copy_n(stream.begin(), inRoom, room.begin());
        if (inRoomTotal)
            *inRoomTotal += inRoom;
        // The count says how many bytes were already copied into the room, and the leftover bytes
        // are fed as a read that may finish this frame and start others.
        for (auto& f : d.feed(inRoom, stream.subspan(inRoom, n - inRoom)))
            got.push_back(std::move(f));
        stream = stream.subspan(n);
    }
    return got;
}

TEST(Deframer, LargePayloadsReceivedInPlaceGiveTheSameFrames) {
    std::vector<Frame> sent;
    Bytes stream;
    // The sizes sit on both sides of kDirectPayload and include 0, 3, one payload over a mebibyte
    // and two equal payloads back to back, so room handling restarts for consecutive large frames.
    const std::size_t sizes[] = {
        Deframer::kDirectPayload, 3,      300000, 0, Deframer::kDirectPayload - 1,
        (1u << 20) + 70000,       262168, 262168, 17};
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        Bytes payload(sizes[i]);
        // The pattern depends on both position and frame index, so stale or misplaced bytes would
        // not compare equal.
        for (std::size_t k = 0; k < payload.size(); ++k)
            payload[k] = static_cast<std::uint8_t>(k * 31 + i);
        Frame f{i % 2 ? FrameType::input : FrameType::file, std::move(payload)};
        const Bytes e = f.encoded();
        stream.insert(stream.end(), e.begin(), e.end());
        sent.push_back(std::move(f));
    }
    struct Case {
        std::size_t read, tail;
    };
    for (const bool pooled : {false, true}) {
        // Case{7, 5} makes reads smaller than a header, while the 1 << 30 read leaves room size
        // plus tail as the only cap.
        for (const Case c : {Case{4096, 4096}, Case{65536, 4096}, Case{1 << 20, 1}, Case{7, 5},
                             Case{std::size_t{1} << 30, 4096}}) {
            // Recycled rooms hold the bytes of their last use, none of which may show through.
            BufferPool pool(16 << 20);
            // Filled with 0xEE, so a room that let stale bytes through would produce payloads
            // unequal to the sent ones.
            for (int i = 0; i < 4; ++i)
                pool.give(Bytes(1 << 20, 0xEE));
            Deframer d = pooled ? Deframer(&pool) : Deframer();
            std::size_t inRoom = 0;
            EXPECT_EQ(readThroughRoom(d, stream, c.read, c.tail, &inRoom), sent)
                << "reads " << c.read << ", tail " << c.tail << (pooled ? ", pooled" : "");
            EXPECT_EQ(d.bufferedBytes(), 0u);
            // Once the stream is consumed no payload is pending, so no room is offered.
            EXPECT_TRUE(d.payloadRoom().empty());
            // Nearly every byte of the large payloads went straight into their frames.
            if (c.tail == 4096) {
                EXPECT_GT(inRoom, stream.size() * 9 / 10) << "reads " << c.read;
            }
        }
    }
}

// With a pool, the room of a payload of up to a mebibyte is one kept buffer, taken only when the
// room is asked for (so a header alone costs nothing); larger and smaller payloads leave the pool
// alone.
TEST(Deframer, APooledRoomIsOneRecycledBufferHoldingOnlyThePayload) {
    // A 300000-byte buffer of 0xEE is the pool's only content, and its data pointer identifies it
    // later.
    BufferPool pool(4 << 20);
    Bytes stale(300000, 0xEE);
    const std::uint8_t* staleStart = stale.data();
    pool.give(std::move(stale));

    Bytes payload(262168);
    for (std::size_t k = 0; k < payload.size(); ++k)
        payload[k] = static_cast<std::uint8_t>(k * 13);
    const Bytes e = Frame{FrameType::file, payload}.encoded();
    Deframer d(&pool);
    // The header and the first 100 bytes arrive in an ordinary read.
    EXPECT_TRUE(d.feed(ByteView(e).first(kFrameHeaderSize + 100)).empty());
    EXPECT_EQ(pool.keptBytes(), 300000u) << "taken only when the room is asked for";
    const auto room = d.payloadRoom();
    EXPECT_EQ(pool.keptBytes(), 0u);
    // The 100 payload bytes already buffered are copied to the front of the recycled buffer, so
    // the room starts 100 bytes in and covers the remaining 262068.
    EXPECT_EQ(room.data(), staleStart + 100) << "the bytes that came first moved in";
    ASSERT_EQ(room.size(), payload.size() - 100);
    std::copy(e.begin() + kFrameHeaderSize + 100, e.end(), room.begin());
    // No extra bytes are needed: the count alone completes the frame, and its payload is the
    // recycled buffer itself rather than a copy.
    const auto frames = d.feed(room.size(), {});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, payload);
    EXPECT_EQ(frames[0].payload.data(), staleStart);

    // Outside the pooled sizes the room is made as without a pool.
    for (const std::size_t size : {Deframer::kDirectPayload - 1, std::size_t{(1 << 20) + 1}}) {
        // kDirectPayload - 1 is below the in-place threshold and (1 << 20) + 1 is above the pooled
        // size; in both cases the kept 4 MiB is still in the pool after payloadRoom.
        pool.give(Bytes(4 << 20, 0xEE));
        Deframer other(&pool);
        const Bytes header = Frame{FrameType::file, Bytes(size)}.encoded();
        EXPECT_TRUE(other.feed(ByteView(header).first(kFrameHeaderSize)).empty());
        other.payloadRoom();
        EXPECT_EQ(pool.keptBytes(), 4u << 20) << size;
        (void)pool.take(0);
    }
}

TEST(Deframer, RoomOnlyForLargePayloadsAndAtMostAMebibyteAhead) {
    Deframer d;
    EXPECT_TRUE(d.payloadRoom().empty()); // no frame started
    EXPECT_TRUE(d.feed(Bytes{0x40, 0x00, 0x00}).empty());
    EXPECT_TRUE(d.payloadRoom().empty()); // header not complete
    // The largest frame: room for the first MiB only, then for a MiB beyond what has arrived.
    d = Deframer();
    EXPECT_TRUE(d.feed(Bytes{0x40, 0x02, 0x00, 0x00, 0x00, 0xAA}).empty());
    // With the header and one byte 0xAA of the largest frame, room is offered for the first
    // mebibyte only, not the whole 32 MiB.
    EXPECT_EQ(d.payloadRoom().size(), 1u << 20);
    EXPECT_TRUE(d.feed(1000, {}).empty());
    // bufferedBytes counts the 5 header bytes, the 0xAA, and the 1000 bytes reported as written
    // into the room.
    EXPECT_EQ(d.bufferedBytes(), 5u + 1001u);
    // The room again reaches one mebibyte beyond what has arrived.
    EXPECT_EQ(d.payloadRoom().size(), 1u << 20);
    // A payload below the threshold is cut from the reads as before.
    Deframer small;
    const Frame f{FrameType::file, Bytes(Deframer::kDirectPayload - 1, 7)};
    const Bytes e = f.encoded();
    EXPECT_TRUE(small.feed(ByteView(e).first(100)).empty());
    // Below kDirectPayload the payload is cut from the reads, so no room appears even once the
    // header is complete.
    EXPECT_TRUE(small.payloadRoom().empty());
    EXPECT_EQ(small.feed(ByteView(e).subspan(100)), (std::vector<Frame>{f}));
}

TEST(Deframer, PayloadsAreIndependentCopies) {
    Deframer d;
    Bytes read = Frame{FrameType::ping, {1, 2}}.encoded();
    auto frames = d.feed(read);
    // Byte 5 is the first payload byte; changing the read afterwards must not reach the returned
    // frame.
    read[5] = 0xFF;
    EXPECT_EQ(frames.at(0).payload, (Bytes{1, 2}));
}

} // namespace
} // namespace zelto
