// Clipboard sync over a clipboard the test fills: what a poll pushes, what an apply writes and
// keeps from being echoed, what a request reads, that only a change the pasteboard tells of wakes
// it, and that stop() ends the watching.
#include "host/media/PasteboardClipboardSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "tests/support/FakePasteboard.h"
#include "tests/support/FakeSystemFacilities.h"
#include "tests/support/LogCapture.h"

namespace zelto {
namespace {

using test::FakePasteboard;

ClipboardPayload textPayload(const std::string& t) {
    return ClipboardPayload{ClipboardContent{ClipboardContent::Text{t}}};
}
ClipboardPayload imagePayload(Bytes png) {
    return ClipboardPayload{ClipboardContent{ClipboardContent::Image{std::move(png)}}};
}
Bytes bytesOfSize(std::size_t n, std::uint8_t fill = 0x89) {
    return Bytes(n, fill);
}

class ClipboardFixture : public ::testing::Test {
protected:
    void SetUp() override { make(); }

    void make(SerialQueue::Duration interval = std::chrono::seconds(1)) {
        sync = std::make_shared<PasteboardClipboardSync>(
            pasteboard, transcoder,
            [this](const ClipboardPayload& p) {
                std::lock_guard lock(mutex);
                pushed.push_back(p);
                pushes.record("push");
            },
            interval);
    }
    std::vector<ClipboardPayload> takePushed() {
        std::lock_guard lock(mutex);
        return std::exchange(pushed, {});
    }

    test::LogCapture log{true};
    std::shared_ptr<FakePasteboard> pasteboard = std::make_shared<FakePasteboard>();
    std::shared_ptr<test::FakeImageTranscoder> transcoder =
        std::make_shared<test::FakeImageTranscoder>();
    std::shared_ptr<PasteboardClipboardSync> sync;
    std::mutex mutex;
    std::vector<ClipboardPayload> pushed;
    test::CallRecorder pushes;
};

// Each case: what happens on the desktop between polls, and what each poll pushes.
TEST_F(ClipboardFixture, PollsPushEachNewLocalCopyOnce) {
    using Step = std::function<void(FakePasteboard&)>;
    struct Case {
        const char* what;
        std::vector<Step> beforePolls; // one entry per poll
        std::vector<std::vector<ClipboardPayload>> expected;
    };
    const Bytes png{0x89, 'P', 'N', 'G'};
    const Case cases[] = {
        {"content present at start is not pushed; the next copy is",
         {[](auto&) {}, [](auto& p) { p.copyText("next"); }},
         {{}, {textPayload("next")}}},
        {"the same text copied twice is pushed twice",
         {[](auto& p) { p.copyText("same"); }, [](auto& p) { p.copyText("same"); }},
         {{textPayload("same")}, {textPayload("same")}}},
        {"text then an image before the next poll pushes only the image",
         {[&](auto& p) {
             p.copyText("first");
             p.copyPNG(png);
         }},
         {{imagePayload(png)}}},
        {"text and an image together push the text",
         {[&](auto& p) {
             p.copy({"both", png, std::nullopt});
         }},
         {{textPayload("both")}}},
        {"an empty text counts as none: the image is pushed",
         {[&](auto& p) {
             p.copy({"", png, std::nullopt});
         }},
         {{imagePayload(png)}}},
        {"nothing new: nothing pushed", {[](auto&) {}, [](auto&) {}}, {{}, {}}},
        {"a PNG of exactly 5 MiB is pushed",
         {[](auto& p) { p.copyPNG(bytesOfSize(5242880)); }},
         {{imagePayload(bytesOfSize(5242880))}}},
        {"a PNG of 5,242,881 bytes is not pushed, a later text is",
         {[](auto& p) { p.copyPNG(bytesOfSize(5242881)); }, [](auto&) {},
          [](auto& p) { p.copyText("after"); }},
         {{}, {}, {textPayload("after")}}},
        {"a TIFF is pushed as PNG",
         {[](auto& p) {
             p.copy({std::nullopt, std::nullopt, bytesFrom("40x30")});
         }},
         {{imagePayload(bytesFrom("png:40x30"))}}},
        {"a TIFF that does not decode is not pushed",
         {[](auto& p) {
             p.copy({std::nullopt, std::nullopt, bytesFrom("garbage")});
         }},
         {{}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pasteboard = std::make_shared<FakePasteboard>();
        pasteboard->copyText("already there");
        make();
        takePushed();
        for (std::size_t i = 0; i < c.beforePolls.size(); ++i) {
            c.beforePolls[i](*pasteboard);
            sync->pollNow();
            EXPECT_EQ(takePushed(), c.expected[i]) << "poll " << i;
        }
    }
}

TEST_F(ClipboardFixture, ATiffWhoseConvertedPngIsTooLargeIsNotPushed) {
    transcoder->padding["40x30"] = 5242881 - std::string("png:40x30").size();
    pasteboard->copy({std::nullopt, std::nullopt, bytesFrom("40x30")});
    sync->pollNow();
    EXPECT_TRUE(takePushed().empty());
    // A PNG offered too large is not swapped for the TIFF beside it.
    transcoder->padding.clear();
    pasteboard->copy({std::nullopt, bytesOfSize(5242881), bytesFrom("40x30")});
    sync->pollNow();
    EXPECT_TRUE(takePushed().empty());
    EXPECT_EQ(transcoder->calls.count(), 1u);
}

TEST_F(ClipboardFixture, AnAppliedClientContentIsWrittenAndNotEchoed) {
    sync->apply(textPayload("from client"));
    sync->pollNow(); // after the apply on the same queue
    EXPECT_EQ(pasteboard->calls.calls(), (std::vector<std::string>{"writeText(from client)"}));
    EXPECT_TRUE(takePushed().empty());
    EXPECT_EQ(sync->currentPayload(), textPayload("from client"));

    // An image goes on as it came, without a size check.
    sync->apply(imagePayload(bytesOfSize(6000000, 1)));
    sync->pollNow();
    EXPECT_EQ(pasteboard->calls.count("writePNG(6000000)"), 1u);
    EXPECT_TRUE(takePushed().empty());

    // A copy made on the desktop afterwards goes out again.
    pasteboard->copyText("local");
    sync->pollNow();
    EXPECT_EQ(takePushed(), std::vector<ClipboardPayload>{textPayload("local")});
    EXPECT_EQ(log.matching("applied remote clipboard").size(), 2u);
    EXPECT_EQ(log.matching("pushing local clipboard change #").size(), 1u);
}

TEST_F(ClipboardFixture, CurrentPayloadReadsTextElseImageElseNothing) {
    EXPECT_EQ(sync->currentPayload(), std::nullopt);
    pasteboard->copyPNG(Bytes{1, 2, 3});
    EXPECT_EQ(sync->currentPayload(), imagePayload(Bytes{1, 2, 3}));
    pasteboard->copy({"t", Bytes{1}, std::nullopt});
    EXPECT_EQ(sync->currentPayload(), textPayload("t"));
    pasteboard->copyPNG(bytesOfSize(5242881));
    EXPECT_EQ(sync->currentPayload(), std::nullopt);
}

TEST_F(ClipboardFixture, TheTimerPollsOnceStartedAndNoMoreOnceStopped) {
    make(std::chrono::milliseconds(10));
    sync->start();
    pasteboard->copyText("one");
    ASSERT_TRUE(pushes.waitForCount(1));
    sync->stop();
    sync->pollNow(); // a poll the timer may have started is over
    pasteboard->copyText("two");
    // Several periods pass; only an explicit poll sees the copy.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(pushes.count(), 1u);
    sync->pollNow();
    EXPECT_EQ(pushes.count(), 2u);
}

// Started, the sync looks at the count only on a tick after the pasteboard told of a change: a
// change nobody tells of is not found by itself, copies between two ticks are one change, and
// the change an apply causes arms a tick that pushes nothing.
TEST_F(ClipboardFixture, OnlyAToldChangeWakesIt) {
    make(std::chrono::milliseconds(10));
    const auto readsBefore = pasteboard->countReads();
    sync->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto readsAtRest = pasteboard->countReads();
    // At most the one look the start itself arms, however many periods pass.
    EXPECT_LE(readsAtRest - readsBefore, 1u);

    pasteboard->copyQuietly({"untold", std::nullopt, std::nullopt});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(pushes.count(), 0u);
    EXPECT_EQ(pasteboard->countReads(), readsAtRest);

    sync->apply(textPayload("from client"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(pushes.count(), 0u);
    EXPECT_EQ(pasteboard->calls.calls(), (std::vector<std::string>{"writeText(from client)"}));

    pasteboard->copyText("told");
    ASSERT_TRUE(pushes.waitForCount(1));
    EXPECT_EQ(takePushed(), std::vector<ClipboardPayload>{textPayload("told")});
    sync->stop();
}

TEST_F(ClipboardFixture, CopiesBetweenTwoTicksArePushedAsTheLastOne) {
    const Bytes png{0x89, 'P', 'N', 'G'};
    make(std::chrono::milliseconds(300));
    sync->start();
    pasteboard->copyText("first");
    pasteboard->copyPNG(png);
    ASSERT_TRUE(pushes.waitForCount(1));
    sync->stop();
    sync->pollNow();
    EXPECT_EQ(takePushed(), std::vector<ClipboardPayload>{imagePayload(png)});
}

// A change seen while nobody listens is taken as seen without reading the clipboard: nothing is
// pushed then, nor later when someone listens, until the next copy.
TEST_F(ClipboardFixture, AChangeWhileNobodyListensIsNotRead) {
    std::atomic<bool> listening{false};
    sync = std::make_shared<PasteboardClipboardSync>(
        pasteboard, transcoder,
        [this](const ClipboardPayload& p) {
            std::lock_guard lock(mutex);
            pushed.push_back(p);
        },
        std::chrono::seconds(1), [&] { return listening.load(); });
    pasteboard->copyPNG(bytesOfSize(100));
    sync->pollNow();
    EXPECT_TRUE(takePushed().empty());
    EXPECT_EQ(pasteboard->contentReads(), 0u) << "the clipboard was read for nobody";

    listening = true;
    sync->pollNow();
    EXPECT_TRUE(takePushed().empty()) << "the change is taken as seen";
    pasteboard->copyText("for the client");
    sync->pollNow();
    EXPECT_EQ(takePushed(), std::vector<ClipboardPayload>{textPayload("for the client")});
}

} // namespace
} // namespace zelto
