#include "host/platform/wlroots/WlrootsScreenContent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "host/platform/wlroots/SwayIpc.h"
#include "tests/support/GtkTestWindow.h"

// Against the session's own sway: run inside scripts/with-own-sway.sh (one 1280 x 720 output).
namespace zelto {
namespace {

using namespace std::chrono_literals;

// Counts the capture's ready calls, which come on its own thread.
class ReadyCalls {
public:
    std::function<void()> callback() {
        return [this] {
            std::lock_guard lock(mutex_);
            ++count_;
            changed_.notify_all();
        };
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }
    // Whether a call beyond the `seen` first ones came within `patience`.
    bool beyond(int seen, std::chrono::seconds patience = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return count_ > seen; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

class ScreencopyCaptureOnSway : public ::testing::Test {
protected:
    void SetUp() override {
        if (!SwayIpc::available())
            GTEST_SKIP() << "not inside a sway session (scripts/with-own-sway.sh)";
        const auto outputs = SwayIpc().outputs();
        ASSERT_FALSE(outputs.empty());
        capture_ = content_.openDisplayCapture(outputs.front().display.id, CaptureOptions{});
    }

    // Waits for a ready call beyond the `seen` first ones, then looks: the capture must have a
    // picture that no pull of the owner had to find. A call with nothing behind it (bytes that
    // were not a picture) is followed by the next.
    bool toldOfAPicture(ReadyCalls& ready, int& seen) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!ready.beyond(seen))
                return false;
            seen = ready.count();
            if (capture_->nextFrame(false))
                return true;
        }
        return false;
    }

    WlrootsScreenContent content_;
    std::unique_ptr<CaptureStream> capture_;
};

// The compositor finishing a picture wakes the owner: it need not pull on a timer to find it,
// and after each look the capture watches again.
TEST_F(ScreencopyCaptureOnSway, EachPictureTheCompositorRendersIsToldWithoutAPull) {
    ReadyCalls ready;
    ASSERT_TRUE(capture_->setPictureReady(ready.callback()));
    ASSERT_TRUE(capture_->nextFrame(true)) << "the first picture";
    int seen = ready.count();

    // Each window tiles the output anew: every map is a picture.
    test::GtkTestWindow first, second, third;
    ASSERT_TRUE(first.start("zelto-screencopy-first", {}, "wayland"));
    first.waitFor({"mapped"});
    EXPECT_TRUE(toldOfAPicture(ready, seen)) << "a window was drawn";

    ASSERT_TRUE(second.start("zelto-screencopy-second", {}, "wayland"));
    second.waitFor({"mapped"});
    EXPECT_TRUE(toldOfAPicture(ready, seen)) << "a second window was drawn beside it";

    // Let go of, the capture tells nothing more.
    capture_->setPictureReady({});
    const int after = ready.count();
    ASSERT_TRUE(third.start("zelto-screencopy-third", {}, "wayland"));
    third.waitFor({"mapped"});
    capture_->nextFrame(false);
    EXPECT_EQ(ready.count(), after);
}

} // namespace
} // namespace zelto
