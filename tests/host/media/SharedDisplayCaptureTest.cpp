#include "host/media/SharedDisplayCapture.h"

#include <gtest/gtest.h>

#include <atomic>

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

TEST(SharedDisplayCapture, AnnouncedPicturesWakeEveryWatcherAndAreTakenHoweverFresh) {
    auto content = std::make_shared<FakeScreenContent>();
    {
        // A capture that cannot tell keeps no watcher: its watchers pull on their timers.
        auto polled = SharedDisplayCapture::open(content, 1, {}, 64, 48);
        EXPECT_FALSE(polled->wakes());
        EXPECT_EQ(polled->addWatcher([] {}), 0u);
    }
    {
        std::lock_guard lock(content->script->mutex);
        content->script->wakes = true;
    }
    auto shared = SharedDisplayCapture::open(content, 1, {}, 64, 48);
    ASSERT_TRUE(shared->wakes());
    std::atomic<int> wokenA{0}, wokenB{0};
    const auto a = shared->addWatcher([&] { ++wokenA; });
    const auto b = shared->addWatcher([&] { ++wokenB; });
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, a);
    auto first = shared->next(0, true, kLong);
    ASSERT_TRUE(first);

    content->script->signal();
    EXPECT_EQ(wokenA, 1);
    EXPECT_EQ(wokenB, 1);
    // Within the fresh window a pull would take the kept picture; an announced one is newer.
    auto second = shared->next(first->sequence, false, kLong);
    ASSERT_TRUE(second);
    EXPECT_GT(second->sequence, first->sequence);
    EXPECT_EQ(grabs(*content), 2);
    // The other watcher, woken too, gets that picture without a grab of its own.
    auto other = shared->next(first->sequence, false, kLong);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->frame, second->frame);
    EXPECT_EQ(grabs(*content), 2);

    // A watcher removed is woken no more.
    shared->removeWatcher(a);
    content->script->signal();
    EXPECT_EQ(wokenA, 1);
    EXPECT_EQ(wokenB, 2);
    shared->removeWatcher(b);
    // Once the capture is let go, its stream has no way back to it.
    shared.reset();
    std::lock_guard lock(content->script->readyMutex);
    EXPECT_FALSE(content->script->ready);
}

// A capture that tells of its pictures and its end lets watchers rest while the screen is still:
// the shared capture says whether its latest look found nothing, a picture one watcher's look
// makes wakes the others, and a woken watcher that has yet to see the kept picture takes it
// without a second look.
TEST(SharedDisplayCapture, WatchersOfACaptureThatTellsOfItsEndHearOfEachOthersPictures) {
    auto content = std::make_shared<FakeScreenContent>();
    {
        std::lock_guard lock(content->script->mutex);
        content->script->wakes = true;
    }
    {
        // Telling of pictures alone is not enough to rest on.
        auto picturesOnly = SharedDisplayCapture::open(content, 1, {}, 64, 48);
        EXPECT_TRUE(picturesOnly->wakes());
        EXPECT_FALSE(picturesOnly->tellsOfItsEnd());
    }
    {
        std::lock_guard lock(content->script->mutex);
        content->script->tellsOfItsEnd = true;
    }
    auto shared = SharedDisplayCapture::open(content, 1, {}, 64, 48);
    ASSERT_TRUE(shared->tellsOfItsEnd());
    std::atomic<int> wokenA{0}, wokenB{0};
    shared->addWatcher([&] { ++wokenA; });
    shared->addWatcher([&] { ++wokenB; });

    const auto first = shared->next(0, true, kNone);
    ASSERT_TRUE(first);
    EXPECT_FALSE(shared->stillAtLastLook());
    EXPECT_EQ(wokenB, 1) << "a picture made by a look wakes the watchers";
    EXPECT_FALSE(shared->next(first->sequence, false, kNone));
    EXPECT_TRUE(shared->stillAtLastLook());
    EXPECT_EQ(wokenB, 1) << "a look that finds nothing wakes nobody";

    // A picture told while watcher A has yet to take the one watcher B's look made: A takes the
    // kept one, with no second look; the told picture waits for the next pull.
    change(*content);
    const auto second = shared->next(first->sequence, false, kNone); // B's look
    ASSERT_TRUE(second);
    content->script->signal();
    const auto grabbed = grabs(*content);
    const auto kept = shared->next(first->sequence, false, kLong); // A, woken
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->sequence, second->sequence);
    EXPECT_EQ(grabs(*content), grabbed);
    const auto told = shared->next(second->sequence, false, kLong);
    ASSERT_TRUE(told) << "the told picture, however fresh the kept one";
    EXPECT_GT(told->sequence, second->sequence);
    EXPECT_EQ(grabs(*content), grabbed + 1);
}

TEST(SharedDisplayCapture, AnEndedCaptureFailsEveryWatcherAndTheNextOneOpensAfresh) {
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

    // A watcher that comes while the ended capture is still held (its old watchers not yet
    // gone) gets a capture of its own, not the old end.
    auto fresh = SharedDisplayCapture::open(content, 1, {}, 64, 48);
    EXPECT_NE(fresh, shared);
    EXPECT_TRUE(fresh->next(0, true, kNone));
    EXPECT_EQ(content->calls.count("openDisplayCapture:1"), 2u);
    // The ended one, let go last, leaves the fresh one in its place for the next watcher.
    shared.reset();
    EXPECT_EQ(SharedDisplayCapture::open(content, 1, {}, 64, 48), fresh);
}

} // namespace
} // namespace zelto
