/*
 * Checks the byte layout of the four media payloads against fixed vectors and round trips. Each
 * payload is a fixed-size header followed by its data. Decoding input exactly as long as the
 * header gives empty data, and one byte less throws a ReadError of kind underflow.
 * ReceivedFileChunk reads the same header but keeps the whole input.
 */
#include <gtest/gtest.h>

#include "kit/protocol/AudioPacket.h"
#include "kit/protocol/FileChunk.h"
#include "kit/protocol/TerminalPayload.h"
#include "kit/protocol/VideoPacket.h"

namespace zelto {
namespace {

using Kind = ByteReader::ReadError::Kind;

const Uuid kId = *Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF");
// The sixteen bytes in the order kId's hex digits are written, which is the order the id must take
// in an encoded payload.
const Bytes kIdBytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                     0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// Returns the kind of ReadError that T::decode threw, or nullopt when decoding succeeded;
// exceptions of any other type pass through uncaught.
template <typename T> std::optional<Kind> decodeErrorOf(const Bytes& payload) {
    try {
        T::decode(payload);
    } catch (const ByteReader::ReadError& e) {
        return e.kind();
    }
    return std::nullopt;
}

Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

TEST(VideoPacket, Vector) {
    // Encodes as 7 in four little-endian bytes, the flag byte at offset 4 (keyframe is 0x01),
    // ptsMicros 1000000 = 0x0F4240 low byte first in eight bytes, then the data: a 13-byte header.
    const VideoPacket p{7, VideoPacketFlags::keyframe, 1000000, {0xAA, 0xBB}};
    const Bytes expected{0x07, 0x00, 0x00, 0x00, 0x01, 0x40, 0x42, 0x0F,
                         0x00, 0x00, 0x00, 0x00, 0x00, 0xAA, 0xBB};
    EXPECT_EQ(p.encoded(), expected);
    EXPECT_EQ(VideoPacket::decode(expected), p);
}

TEST(VideoPacket, FlagByteKeepsEveryBit) {
    const VideoPacket both{1, {VideoPacketFlags::keyframe, VideoPacketFlags::codecConfig}, 0, {}};
    EXPECT_EQ(both.encoded()[4], 0x03);
    Bytes bytes = both.encoded();
    // Setting all eight bits checks that decode keeps the raw byte, so re-encoding returns the
    // same bytes.
    bytes[4] = 0xFF;
    const VideoPacket all = VideoPacket::decode(bytes);
    EXPECT_EQ(all.flags.rawValue, 0xFF);
    EXPECT_TRUE(all.flags.contains(VideoPacketFlags::codecConfig));
    EXPECT_EQ(all.encoded(), bytes);
}

TEST(MediaPayloads, HeaderOnlyPayloadsDecodeWithEmptyDataAndShorterOnesUnderflow) {
    // Header sizes: video 13, audio 8, terminal 16 (the id alone), file 24 (the id plus an 8-byte
    // offset).
    const Bytes video(13, 0), audio(8, 0), terminal(16, 0), file(24, 0);
    EXPECT_TRUE(VideoPacket::decode(video).data.empty());
    EXPECT_TRUE(AudioPacket::decode(audio).data.empty());
    EXPECT_TRUE(TerminalPayload::decode(terminal).data.empty());
    EXPECT_TRUE(FileChunk::decode(file).data.empty());
    EXPECT_EQ(decodeErrorOf<VideoPacket>(Bytes(12, 0)), Kind::underflow);
    EXPECT_EQ(decodeErrorOf<AudioPacket>(Bytes(7, 0)), Kind::underflow);
    EXPECT_EQ(decodeErrorOf<TerminalPayload>(Bytes(15, 0)), Kind::underflow);
    EXPECT_EQ(decodeErrorOf<FileChunk>(Bytes(23, 0)), Kind::underflow);
    EXPECT_EQ(decodeErrorOf<FileChunk>(Bytes{}), Kind::underflow);
}

TEST(AudioPacket, Layout) {
    // The 64-bit field is written low byte first, so 0x0102030405060708 becomes 08 07 06 05 04 03
    // 02 01.
    const AudioPacket p{0x0102030405060708, {0x21, 0x10}};
    const Bytes expected{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x21, 0x10};
    EXPECT_EQ(p.encoded(), expected);
    EXPECT_EQ(AudioPacket::decode(expected), p);
}

TEST(TerminalPayload, AgentIdFirstByteFirst) {
    const TerminalPayload p{kId, bytesFrom("\x1b[1mhi\r\n")};
    const Bytes expected = concat(kIdBytes, bytesFrom("\x1b[1mhi\r\n"));
    EXPECT_EQ(p.encoded(), expected);
    EXPECT_EQ(TerminalPayload::decode(expected), p);
}

TEST(FileChunk, Layout) {
    const FileChunk empty{kId, 0, {}};
    EXPECT_EQ(empty.encoded(), concat(kIdBytes, Bytes(8, 0)));

    // 0x100000000 needs a fifth byte, giving 00 00 00 00 01 00 00 00, so an offset past 32 bits
    // survives the round trip.
    const FileChunk c{kId, 0x100000000, {1, 2, 3}};
    const Bytes expected = concat(kIdBytes, Bytes{0, 0, 0, 0, 1, 0, 0, 0, 1, 2, 3});
    EXPECT_EQ(c.encoded(), expected);
    EXPECT_EQ(FileChunk::decode(expected), c);
}

TEST(ReceivedFileChunk, KeepsThePayloadWholeAndReadsItsHeader) {
    const Bytes expected = concat(kIdBytes, Bytes{0, 0, 0, 0, 1, 0, 0, 0, 1, 2, 3});
    const ReceivedFileChunk c = ReceivedFileChunk::take(expected);
    EXPECT_EQ(c.transferID, kId);
    EXPECT_EQ(c.offset, 0x100000000u);
    EXPECT_EQ(c.payload, expected);
    EXPECT_EQ(Bytes(c.data().begin(), c.data().end()), (Bytes{1, 2, 3}));
    EXPECT_TRUE(ReceivedFileChunk::take(Bytes(24, 0)).data().empty());
    // A payload one byte short of the header and an empty one must both throw underflow instead of
    // yielding a chunk.
    for (const Bytes& shorter : {Bytes(23, 0), Bytes{}}) {
        try {
            ReceivedFileChunk::take(shorter);
            ADD_FAILURE() << "a payload of " << shorter.size() << " bytes was taken";
        } catch (const ByteReader::ReadError& e) {
            EXPECT_EQ(e.kind(), Kind::underflow);
        }
    }
}

} // namespace
} // namespace zelto
