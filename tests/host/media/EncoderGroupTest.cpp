/*
 * Watchers of one capture share an encoder when their whole key matches, and a different key gets
 * a group of its own. A member that joins late gets the codec record straight away and its first
 * picture as a key frame. A submission whose sequence number was already encoded is skipped.
 * Packets carry each member's own stream id, and openGroups counts the groups that are open.
 */
#include "host/media/EncoderGroup.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "host/media/FrameConverter.h"
#include "tests/support/Eventually.h"
#include "tests/support/RecordingSink.h"

namespace zelto {
namespace {

using test::eventually;
using test::RecordingSink;

// Every picture here is made at the stream's own size, so the converter is given no picture to
// shrink.
constexpr int kGroupWidth = 160, kGroupHeight = 120;

struct GroupPicture {
    GroupPicture() : converter(kGroupWidth, kGroupHeight) {}
    // Fills the whole reused buffer with one shade, plus the slack a captured image carries, and
    // returns the converted frame.
    std::shared_ptr<AVFrame> make(std::uint8_t shade) {
        pixels.assign(static_cast<std::size_t>(kGroupWidth) * kGroupHeight * 4 + kCapturedImageSlack, shade);
        return converter.convert(CapturedImage{pixels.data(), kGroupWidth, kGroupHeight, kGroupWidth * 4, 0});
    }
    FrameConverter converter;
    std::vector<std::uint8_t> pixels;
};

// The flags of each video packet a sink got, in order: 'c' record, 'k' key frame, 'p' other.
std::string groupFlags(const RecordingSink& sink) {
    std::string out;
    for (const auto& v : sink.videos()) {
        if (v.packet.flags.contains(VideoPacketFlags::codecConfig))
            out += 'c';
        else if (v.packet.flags.contains(VideoPacketFlags::keyframe))
            out += 'k';
        else
            out += 'p';
    }
    return out;
}

// Only the capture's address identifies the capture, so any object's address can serve; the other
// fields are codec, rate, quality and size.
EncoderGroup::Key groupKey(const void* capture) {
    return {capture, VideoCodec::h264, 30, 0.5, kGroupWidth, kGroupHeight};
}

TEST(EncoderGroup, WatchersWithOneKeyShareAnEncoderAndALateOneStartsAtAKeyFrame) {
    const int capture = 0; // stands for the shared capture
    auto first = std::make_shared<RecordingSink>();
    auto late = std::make_shared<RecordingSink>();
    std::uint64_t firstTicket = 0, lateTicket = 0;
    // The first picture is forced, giving the record and a key frame ('c', 'k'). Each later one is
    // submitted only once the one before has produced its packet, so four submissions end as
    // "ckppp".
    auto group = EncoderGroup::join(groupKey(&capture), {first, 1}, firstTicket);
    GroupPicture picture;
    std::uint64_t pts = 1'000'000;
    group->submit(picture.make(10), pts, 1, true);
    for (std::uint64_t seq = 2; seq <= 4; ++seq) {
        ASSERT_TRUE(eventually([&] { return first->videos().size() >= seq; }));
        group->submit(picture.make(static_cast<std::uint8_t>(seq * 20)), pts += 33'000, seq,
                      false);
    }
    ASSERT_TRUE(eventually([&] { return groupFlags(*first) == "ckppp"; })) << groupFlags(*first);

    // Same key, same group: the late member gets only the record until a picture is encoded.
    auto again = EncoderGroup::join(groupKey(&capture), {late, 9}, lateTicket);
    EXPECT_EQ(again, group) << "one encoder for one key";
    // The record at once, before any picture.
    EXPECT_EQ(groupFlags(*late), "c");
    // The late watcher's first picture (the current one, forced) is a key frame for both.
    group->submit(picture.make(80), pts += 33'000, 4, true);
    ASSERT_TRUE(eventually([&] { return groupFlags(*late) == "ck"; })) << groupFlags(*late);
    ASSERT_TRUE(eventually([&] { return groupFlags(*first) == "ckpppk"; })) << groupFlags(*first);
    for (const auto& v : late->videos())
        EXPECT_EQ(v.packet.streamID, 9u) << "each member's own stream id";

    // A picture already submitted by one member is not encoded again for another.
    group->submit(picture.make(80), pts += 33'000, 4, false);
    group->submit(picture.make(90), pts += 33'000, 5, false);
    ASSERT_TRUE(eventually([&] { return groupFlags(*late) == "ckp"; })) << groupFlags(*late);
    EXPECT_TRUE(test::staysFalse([&] { return groupFlags(*late).size() > 3; },
                                  std::chrono::milliseconds(300)));

    // After leave, sequences 5 and 6 reach only the first member, each as a 'p': "ckpppk" becomes
    // "ckpppkpp".
    group->leave(lateTicket);
    group->submit(picture.make(100), pts += 33'000, 6, false);
    ASSERT_TRUE(eventually([&] { return groupFlags(*first) == "ckpppkpp"; })) << groupFlags(*first);
    EXPECT_EQ(groupFlags(*late), "ckp") << "nothing after leaving";
}

TEST(EncoderGroup, OtherSettingsGetAnotherEncoderAndTheLastOneOutClosesIt) {
    const int capture = 0;
    auto sink = std::make_shared<RecordingSink>();
    std::uint64_t a = 0, b = 0;
    const auto before = EncoderGroup::openGroups();
    auto one = EncoderGroup::join(groupKey(&capture), {sink, 1}, a);
    auto other = EncoderGroup::join({&capture, VideoCodec::h264, 60, 0.5, kGroupWidth, kGroupHeight},
                                    {sink, 2}, b);
    EXPECT_NE(one, other);
    EXPECT_EQ(EncoderGroup::openGroups(), before + 2);

    // A lone member's new rate is its encoder's, in place, unless others share that rate already.
    const EncoderGroup::Key faster{&capture, VideoCodec::h264, 60, 0.5, kGroupWidth,
                                   kGroupHeight};
    const EncoderGroup::Key better{&capture, VideoCodec::h264, 30, 0.9, kGroupWidth,
                                   kGroupHeight};
    // Fails because `other` already holds the 60 fps key.
    EXPECT_FALSE(one->retune(a, faster)) << "the 60 fps watchers have an encoder";
    // Succeeds: `one` has a single member and no group has quality 0.9, so the group takes the new
    // key in place.
    EXPECT_TRUE(one->retune(a, better));
    std::uint64_t c = 0;
    EXPECT_EQ(EncoderGroup::join(better, {sink, 3}, c), one) << "the retuned group has the key";
    // Members a and c now share the group, so it cannot change its key for a.
    EXPECT_FALSE(one->retune(a, groupKey(&capture))) << "two members: no longer alone";
    one->leave(c);
    one.reset();
    other.reset();
    // The count returns to its start once both handles are released, although member a never
    // called leave.
    EXPECT_EQ(EncoderGroup::openGroups(), before);
}

} // namespace
} // namespace zelto
