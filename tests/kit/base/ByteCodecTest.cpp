/*
 * Checks the binary writer and reader against each other. ByteWriter appends numbers
 * little-endian, UUIDs as their sixteen bytes, and blobs and strings behind a four-byte
 * little-endian count. ByteReader reads them back in the same order from a byte view, advancing an
 * offset. A failed read throws ByteReader::ReadError, whose kind tells running out of data from an
 * invalid value, and the tests pin down how much input each failure consumes. readErrorOf turns a
 * throwing read into its kind so that reads can be checked in tables.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kit/base/ByteReader.h"
#include "kit/base/ByteWriter.h"

namespace zelto {
namespace {

using Kind = ByteReader::ReadError::Kind;

// Runs `read` and returns the kind of ReadError it throws (fails the test when none is thrown).
template <typename F> Kind readErrorOf(F&& read) {
    // Only ReadError is caught here; any other exception escapes and fails the test on its own.
    try {
        read();
    } catch (const ByteReader::ReadError& e) {
        return e.kind();
    }
    // Reaching here means the read returned normally. The recorded failure fails the test whatever
    // kind is returned below.
    ADD_FAILURE() << "no ReadError thrown";
    return Kind::badValue;
}

// The parse result is dereferenced without a check, so this text must stay a valid UUID for the
// tests that use it.
const Uuid kSampleUuid = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

// Each case writes one value into a fresh writer and compares every byte. Numbers go low byte
// first: 0x1234 becomes 34 12, and -2 as a 32-bit integer becomes FE FF FF FF. A UUID is written
// in its text's byte order, not reversed.
TEST(ByteWriter, WritesEveryNumberLittleEndian) {
    struct Case {
        const char* name;
        void (*write)(ByteWriter&);
        Bytes expected;
    };
    // putString counts bytes, not characters: "hé" is h plus two bytes for é, so its prefix is 3.
    // putBytes writes no count at all.
    const Case cases[] = {
        {"u8", [](ByteWriter& w) { w.put(std::uint8_t{0xAB}); }, {0xAB}},
        {"u16 0x1234", [](ByteWriter& w) { w.put(std::uint16_t{0x1234}); }, {0x34, 0x12}},
        {"u32", [](ByteWriter& w) { w.put(std::uint32_t{0x01020304}); }, {0x04, 0x03, 0x02, 0x01}},
        {"i32 -2", [](ByteWriter& w) { w.put(std::int32_t{-2}); }, {0xFE, 0xFF, 0xFF, 0xFF}},
        {"u64",
         [](ByteWriter& w) { w.put(std::uint64_t{0x0102030405060708}); },
         {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
        {"f32 1.0", [](ByteWriter& w) { w.put(1.0f); }, {0x00, 0x00, 0x80, 0x3F}},
        {"f64 1.0", [](ByteWriter& w) { w.put(1.0); }, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
        {"bool true", [](ByteWriter& w) { w.put(true); }, {0x01}},
        {"bool false", [](ByteWriter& w) { w.put(false); }, {0x00}},
        {"uuid",
         [](ByteWriter& w) { w.put(kSampleUuid); },
         {0xE6, 0x21, 0xE1, 0xF8, 0xC3, 0x6C, 0x49, 0x5A, 0x93, 0xFC, 0x0C, 0x24, 0x7A, 0x3E, 0x6E,
          0x5F}},
        {"putBytes",
         [](ByteWriter& w) {
             w.putBytes(Bytes{1, 2, 3});
         },
         {1, 2, 3}},
        {"putBlob",
         [](ByteWriter& w) {
             // A blob carries a four-byte count before its bytes, so two bytes give 02 00 00 00 AA
             // BB.
             w.putBlob(Bytes{0xAA, 0xBB});
         },
         {2, 0, 0, 0, 0xAA, 0xBB}},
        {"putBlob empty", [](ByteWriter& w) { w.putBlob(Bytes{}); }, {0, 0, 0, 0}},
        {"putString", [](ByteWriter& w) { w.putString("hé"); }, {3, 0, 0, 0, 'h', 0xC3, 0xA9}},
        {"putString empty", [](ByteWriter& w) { w.putString(""); }, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        ByteWriter w;
        c.write(w);
        EXPECT_EQ(w.data(), c.expected) << c.name;
    }
}

// Successive puts join with no padding or separators: 1 + 2 + 4 + 1 bytes give eight.
TEST(ByteWriter, AppendsInCallOrder) {
    ByteWriter w;
    EXPECT_TRUE(w.data().empty());
    w.put(std::uint8_t{9});
    w.put(std::uint16_t{0x0102});
    w.putString("a");
    EXPECT_EQ(w.data(), (Bytes{9, 0x02, 0x01, 1, 0, 0, 0, 'a'}));
    const Bytes taken = std::move(w).data();
    EXPECT_EQ(taken.size(), 8u);
}

// Reader methods must be called in the order the writer put the values, because nothing in the
// bytes records which type comes next. rest() then takes what is left, with no count prefix.
TEST(ByteReader, RoundTripsEveryWriterValue) {
    ByteWriter w;
    w.put(std::uint8_t{0xFE});
    w.put(std::uint16_t{0xBEEF});
    w.put(std::uint32_t{0xDEADBEEF});
    w.put(std::int32_t{std::numeric_limits<std::int32_t>::min()});
    w.put(std::uint64_t{0xFEDCBA9876543210});
    w.put(-0.25f);
    w.put(std::numeric_limits<double>::infinity());
    w.put(true);
    w.put(kSampleUuid);
    w.putBlob(Bytes{7, 8});
    w.putString("ünïcødé ✓");
    w.putBytes(Bytes{0x55, 0x66});

    ByteReader r(w.data());
    EXPECT_EQ(r.u8(), 0xFE);
    EXPECT_EQ(r.u16(), 0xBEEF);
    EXPECT_EQ(r.u32(), 0xDEADBEEFu);
    EXPECT_EQ(r.i32(), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(r.u64(), 0xFEDCBA9876543210u);
    EXPECT_EQ(r.f32(), -0.25f);
    EXPECT_EQ(r.f64(), std::numeric_limits<double>::infinity());
    EXPECT_TRUE(r.boolean());
    EXPECT_EQ(r.uuid(), kSampleUuid);
    EXPECT_EQ(r.blob(), (Bytes{7, 8}));
    EXPECT_EQ(r.string(), "ünïcødé ✓");
    EXPECT_EQ(r.remaining(), 2u);
    EXPECT_EQ(r.rest(), (Bytes{0x55, 0x66}));
    EXPECT_EQ(r.remaining(), 0u);
    // After rest(), the offset stands at the end of the written buffer.
    EXPECT_EQ(r.offset(), w.data().size());
}

// The float that was read is written again and must give the same four bytes, so the NaN's payload
// bit has to survive both directions.
TEST(ByteReader, FloatsKeepTheirBitPattern) {
    const Bytes nanBits{0x01, 0x00, 0xC0, 0x7F}; // a quiet NaN with a payload bit
    ByteReader r(nanBits);
    const float f = r.f32();
    EXPECT_TRUE(std::isnan(f));
    ByteWriter w;
    w.put(f);
    EXPECT_EQ(w.data(), nanBits);
}

// Any non-zero byte reads as true, not only 1, so a boolean is never refused as a bad value.
TEST(ByteReader, BoolIsTrueForAnyNonZeroByte) {
    const Bytes bytes{0x00, 0x01, 0x02, 0xFF};
    ByteReader r(bytes);
    EXPECT_FALSE(r.boolean());
    EXPECT_TRUE(r.boolean());
    EXPECT_TRUE(r.boolean());
    EXPECT_TRUE(r.boolean());
}

// Every typed read, the counted ones included, must throw underflow on empty input. rest() returns
// an empty buffer and the offset stays at zero.
TEST(ByteReader, EmptyBufferUnderflowsEveryReadButRest) {
    const Bytes empty;
    ByteReader r(empty);
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_EQ(readErrorOf([&] { r.u8(); }), Kind::underflow);
    EXPECT_EQ(readErrorOf([&] { r.u16(); }), Kind::underflow);
    EXPECT_EQ(readErrorOf([&] { r.u32(); }), Kind::underflow);
    EXPECT_EQ(readErrorOf([&] { r.i32(); }), Kind::underflow);
    EXPECT_EQ(readErrorOf([&] { r.u64(); }), Kind::underflow);
    EXPECT_EQ(readErrorOf([&] { r.f32(); }), Kind::underflow);
    EXPECT_EQ(readErrorOf([&] { r.f64(); }), Kind::underflow);
    EXPECT_EQ(readErrorOf([&] { r.boolean(); }), Kind::underflow);
    EXPECT_EQ(readErrorOf([&] { r.uuid(); }), Kind::underflow);
    EXPECT_EQ(readErrorOf([&] { r.blob(); }), Kind::underflow);
    EXPECT_EQ(readErrorOf([&] { r.string(); }), Kind::underflow);
    EXPECT_TRUE(r.rest().empty());
    EXPECT_EQ(r.offset(), 0u);
}

// A fixed-width read that does not fit leaves the offset where it was. After the failed u32 all
// three bytes remain, so u16 then reads 01 02 as 0x0201.
TEST(ByteReader, ShortFixedWidthReadConsumesNothing) {
    const Bytes bytes{1, 2, 3};
    ByteReader r(bytes);
    EXPECT_EQ(readErrorOf([&] { r.u32(); }), Kind::underflow);
    EXPECT_EQ(r.remaining(), 3u);
    EXPECT_EQ(r.u16(), 0x0201);
    EXPECT_EQ(readErrorOf([&] { r.u16(); }), Kind::underflow);
    EXPECT_EQ(r.u8(), 3);
}

// The count 5 is consumed, but the two payload bytes that cannot satisfy it are not, so two
// remain. A count that itself does not fit consumes nothing.
TEST(ByteReader, ShortBlobConsumesOnlyItsCount) {
    const Bytes bytes{0x05, 0x00, 0x00, 0x00, 0x41, 0x42};
    ByteReader blobReader(bytes);
    EXPECT_EQ(readErrorOf([&] { blobReader.blob(); }), Kind::underflow);
    EXPECT_EQ(blobReader.remaining(), 2u);

    ByteReader stringReader(bytes);
    EXPECT_EQ(readErrorOf([&] { stringReader.string(); }), Kind::underflow);
    EXPECT_EQ(stringReader.remaining(), 2u);

    const Bytes shortCount{0x01, 0x00};
    ByteReader countReader(shortCount);
    EXPECT_EQ(readErrorOf([&] { countReader.blob(); }), Kind::underflow);
    EXPECT_EQ(countReader.remaining(), 2u);
}

// A zero count gives an empty blob or string and advances the offset by the four count bytes only.
TEST(ByteReader, EmptyBlobAndString) {
    const Bytes zeros{0, 0, 0, 0, 0, 0, 0, 0};
    ByteReader r(zeros);
    EXPECT_TRUE(r.blob().empty());
    EXPECT_EQ(r.offset(), 4u);
    EXPECT_EQ(r.string(), "");
    EXPECT_EQ(r.offset(), 8u);
}

// Invalid UTF-8 fails as badValue, not underflow, and its declared bytes are already consumed when
// the error is thrown, so nothing remains.
TEST(ByteReader, StringRejectsInvalidUtf8AfterConsumingIt) {
    const Bytes cases[] = {
        {0x01, 0, 0, 0, 0xFF},                   // never valid
        {0x02, 0, 0, 0, 0xC0, 0x80},             // overlong NUL
        {0x03, 0, 0, 0, 0xED, 0xA0, 0x80},       // surrogate U+D800
        {0x04, 0, 0, 0, 0xF4, 0x90, 0x80, 0x80}, // above U+10FFFF
        {0x02, 0, 0, 0, 0xE2, 0x82},             // truncated euro sign
    };
    for (const auto& bytes : cases) {
        ByteReader r(bytes);
        EXPECT_EQ(readErrorOf([&] { r.string(); }), Kind::badValue) << bytes.size();
        EXPECT_EQ(r.remaining(), 0u);
    }
}

// The reader sees bytes 10 to 13 as its own 0 to 3. u8 gives 10, u16 reads 11 and 12 as 0x0C0B,
// and only 13 is left for rest().
TEST(ByteReader, SliceIsReadInItsOwnIndexSpace) {
    Bytes whole(16);
    for (std::size_t i = 0; i < whole.size(); ++i)
        whole[i] = static_cast<std::uint8_t>(i);
    ByteReader r(ByteView(whole).subspan(10, 4));
    EXPECT_EQ(r.remaining(), 4u);
    EXPECT_EQ(r.u8(), 10);
    EXPECT_EQ(r.u16(), 0x0C0B);
    EXPECT_EQ(r.rest(), (Bytes{13}));
    EXPECT_EQ(readErrorOf([&] { r.u8(); }), Kind::underflow);
}

// Changing the source after the read leaves the blob's bytes unchanged, so blob() copies rather
// than points into its input.
TEST(ByteReader, ReturnedBuffersAreIndependentCopies) {
    Bytes source{2, 0, 0, 0, 0x10, 0x20, 0x30};
    ByteReader r(source);
    Bytes blob = r.blob();
    source[4] = 0x99;
    EXPECT_EQ(blob, (Bytes{0x10, 0x20}));
}

// Errors compare equal whenever their kinds match, and what() gives the kind's name.
TEST(ByteReader, ReadErrorsCompareByKind) {
    const ByteReader::ReadError a(Kind::underflow), b(Kind::underflow), c(Kind::badValue);
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a == c);
    EXPECT_STREQ(a.what(), "underflow");
    EXPECT_STREQ(c.what(), "badValue");
}

} // namespace
} // namespace zelto
