#include "host/media/SharedDisplayCapture.h"

#include <gtest/gtest.h>

#include "tests/support/FakeScreenContent.h"

namespace zelto {
namespace {

using std::chrono::microseconds;
using test::FakeScreenContent;

constexpr microseconds kLong{10'000'000}; // every pull within it takes the kept picture
constexpr microseconds kNone{0};          // every pull looks at the screen

int grabs(FakeScreenContent& content) {
    std::lock_guard lock(content.script->mutex);
    return content.script->grabs;
}

void change(FakeScreenContent& content) {
    std::lock_guard lock(content.script->mutex);
    content.script->changed = true;
}

TEST(SharedDisplayCapture, WatchersWithOneSettingShareOneCaptureAndOthersGetTheirOwn) {
    auto content = std::make_shared<FakeScreenContent>();
    auto a = SharedDisplayCapture::open(content, 1, {}, 64, 48);
    auto b = SharedDisplayCapture::open(content, 1, {}, 64, 48);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, SharedDisplayCapture::open(content, 1, CaptureOptions{true}, 64, 48));
    EXPECT_NE(a, SharedDisplayCapture::open(content, 1, {}, 32, 24));
    EXPECT_NE(a, SharedDisplayCapture::open(content, 2, {}, 64, 48));
    EXPECT_NE(a, SharedDisplayCapture::open(std::make_shared<FakeScreenContent>(), 1, {}, 64, 48));
    EXPECT_EQ(content->calls.count("openDisplayCapture:1"), 3u);

    // Once every watcher has let go, the next one opens the display afresh.
    a.reset();
    b.reset();
    SharedDisplayCapture::open(content, 1, {}, 64, 48);
    EXPECT_EQ(content->calls.count("openDisplayCapture:1"), 4u);
}

TEST(SharedDisplayCapture, OneGrabServesEveryWatcherWithinTheFreshWindow) {
    auto content = std::make_shared<FakeScreenContent>();
    auto shared = SharedDisplayCapture::open(content, 1, {}, 64, 48);
    auto first = shared->next(0, true, kLong);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->frame);
    // A new watcher gets the same picture at once, without a grab of its own.
    auto second = shared->next(0, true, kLong);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->frame, first->frame);
    EXPECT_EQ(grabs(*content), 1);
    // A watcher that has seen it gets nothing new until the screen changes.
    EXPECT_FALSE(shared->next(first->sequence, false, kNone));
    change(*content);
    auto third = shared->next(first->sequence, false, kNone);
    ASSERT_TRUE(third);
    EXPECT_GT(third->sequence, first->sequence);
    EXPECT_EQ(grabs(*content), 2);
    // The other watcher, which saw only the first picture, takes the newer one as it is.
    auto fourth = shared->next(second->sequence, false, kLong);
    ASSERT_TRUE(fourth);
    EXPECT_EQ(fourth->frame, third->frame);
    EXPECT_EQ(grabs(*content), 2);
}

TEST(SharedDisplayCapture, AForcedPullOfAnUnchangedScreenGivesTheKeptPictureNewlyStamped) {
    auto content = std::make_shared<FakeScreenContent>();
    auto shared = SharedDisplayCapture::open(content, 1, {}, 64, 48);
    auto first = shared->next(0, false, kNone);
    ASSERT_TRUE(first) << "the first pull always has a picture";
    auto again = shared->next(first->sequence, true, kNone);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->frame, first->frame);
    EXPECT_EQ(again->sequence, first->sequence);
    EXPECT_EQ(grabs(*content), 1);
}

TEST(SharedDisplayCapture, AnEndedCaptureFailsEveryWatcher) {
    auto content = std::make_shared<FakeScreenContent>();
    auto shared = SharedDisplayCapture::open(content, 1, {}, 64, 48);
    ASSERT_TRUE(shared->next(0, true, kNone));
    {
        std::lock_guard lock(content->script->mutex);
        content->script->failure = "display gone";
    }
    EXPECT_THROW(shared->next(1, false, kNone), CaptureError);
    {
        std::lock_guard lock(content->script->mutex);
        content->script->failure.reset();
    }
    EXPECT_THROW(shared->next(0, true, kLong), CaptureError) << "the end holds for the others";
}

} // namespace
} // namespace zelto
