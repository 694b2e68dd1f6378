// The audio fan-out's bookkeeping: which recording may still speak, and who hears the format when.
#include "host/media/AudioFanout.h"

#include <gtest/gtest.h>

#include "tests/support/RecordingSink.h"

namespace zelto {
namespace {

using test::RecordingSink;

const AudioConfig kConfig{48000, 2, Bytes{0x11, 0x90}};

// What the sink received, as "control", "config" and the packets' first bytes.
std::vector<std::string> heard(const RecordingSink& sink) {
    std::vector<std::string> out;
    for (const auto& call : sink.calls.calls()) {
        if (call == "send:audioControl" || call == "send:audioConfig")
            out.push_back(call.substr(5));
        else
            out.push_back("packet");
    }
    return out;
}

TEST(AudioFanoutTest, OnlyTheCurrentRecordingSpeaksAndEachEncoderAnnouncesItselfOnce) {
    AudioFanout fanout;
    auto a = std::make_shared<RecordingSink>();
    fanout.add(a->sinkID(), a);
    EXPECT_FALSE(fanout.wants(1)) << "no recording is current yet";
    fanout.open(1);
    EXPECT_TRUE(fanout.wants(1));
    EXPECT_FALSE(fanout.wants(2));

    const auto first = fanout.nextEncoder();
    const auto second = fanout.nextEncoder();
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, second);
    fanout.broadcast(1, first, kConfig, {Bytes{1}, Bytes{2}});
    fanout.broadcast(1, first, kConfig, {Bytes{3}});
    fanout.broadcast(2, first, kConfig, {Bytes{4}});  // not the current recording
    fanout.broadcast(1, second, kConfig, {Bytes{5}}); // a new encoder: its format again
    EXPECT_EQ(heard(*a), (std::vector<std::string>{"audioControl", "audioConfig", "packet",
                                                   "packet", "packet", "audioConfig", "packet"}));

    // Once closed, a block that was under way is dropped, and the next recording announces its
    // format again even with the same encoder number.
    fanout.close();
    EXPECT_FALSE(fanout.wants(1));
    fanout.broadcast(1, second, kConfig, {Bytes{6}});
    fanout.open(3);
    fanout.broadcast(3, second, kConfig, {Bytes{7}});
    const auto calls = heard(*a);
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 7, calls.end()),
              (std::vector<std::string>{"audioConfig", "packet"}));
    EXPECT_EQ(a->frames().back().payload, Bytes{7});
}

TEST(AudioFanoutTest, ALeaverHearsNothingMoreAndHearsTheFormatAgainWhenBack) {
    AudioFanout fanout;
    auto a = std::make_shared<RecordingSink>();
    auto b = std::make_shared<RecordingSink>();
    fanout.open(1);
    const auto encoder = fanout.nextEncoder();
    fanout.add(a->sinkID(), a);
    fanout.add(b->sinkID(), b);
    fanout.broadcast(1, encoder, kConfig, {Bytes{1}});
    EXPECT_TRUE(fanout.remove(a->sinkID()));
    EXPECT_FALSE(fanout.remove(a->sinkID())) << "not subscribed any more";
    fanout.broadcast(1, encoder, kConfig, {Bytes{2}});
    EXPECT_EQ(a->frames().size(), 1u);
    EXPECT_EQ(b->frames().size(), 2u);

    fanout.add(a->sinkID(), a);
    fanout.broadcast(1, encoder, kConfig, {Bytes{3}});
    EXPECT_EQ(heard(*a), (std::vector<std::string>{"audioControl", "audioConfig", "packet",
                                                   "audioControl", "audioConfig", "packet"}));
    EXPECT_EQ(heard(*b), (std::vector<std::string>{"audioControl", "audioConfig", "packet",
                                                   "packet", "packet"}));

    // A subscriber whose connection has gone is forgotten; the last one gone leaves nobody.
    b.reset();
    EXPECT_TRUE(fanout.pruneAndCheckAny());
    fanout.remove(a->sinkID());
    EXPECT_FALSE(fanout.pruneAndCheckAny());
    EXPECT_FALSE(fanout.wants(1));
}

} // namespace
} // namespace zelto
