#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "host/media/PostingInputInjector.h"
#include "tests/support/FakeEventPoster.h"

namespace zelto {
namespace {

using test::FakeEventPoster;
using T = SyntheticEventType;

class PostingInputInjectorTest : public ::testing::Test {
protected:
    std::unique_ptr<PostingInputInjector> make(bool pinch = true) {
        pinch_ = pinch;
        return std::make_unique<PostingInputInjector>(poster_, [this] {
            settingsReads_++;
            settingsThread_ = std::this_thread::get_id();
            HostSettings s;
            s.magnifyAsCommandScroll = pinch_.load();
            return s;
        });
    }
    static void drain(PostingInputInjector& injector) {
        std::promise<void> done;
        injector.whenIdle([&] { done.set_value(); });
        done.get_future().wait();
    }
    std::vector<T> types() const {
        std::vector<T> out;
        for (const auto& e : poster_->events())
            out.push_back(e.type);
        return out;
    }

    std::shared_ptr<FakeEventPoster> poster_ = std::make_shared<FakeEventPoster>();
    std::atomic<bool> pinch_{true};
    std::atomic<int> settingsReads_{0};
    std::thread::id settingsThread_;
};

TEST_F(PostingInputInjectorTest, PostsEveryKindOfEventInCallOrder) {
    auto injector = make();
    injector->pointer(PointerPhase::down, PointerButton::left, {1, 2}, 1, 0, {});
    injector->pointer(PointerPhase::moved, PointerButton::left, {3, 4}, 0, 0, {});
    injector->scroll({3, 4}, 0, 1, false, 0, {});
    injector->magnify({3, 4}, 0.5f, 1);
    injector->key(0x00, true, {});
    injector->insertText("hi");
    injector->pointer(PointerPhase::up, PointerButton::left, {3, 4}, 1, 0, {});
    drain(*injector);
    EXPECT_EQ(types(),
              (std::vector<T>{T::leftMouseDown, T::leftMouseDragged, T::scrollWheel, T::scrollWheel,
                              T::keyDown, T::keyDown, T::keyUp, T::leftMouseUp}));
}

TEST_F(PostingInputInjectorTest, PinchesFollowTheSettingReadOnTheCallersThreadAtEachEvent) {
    auto injector = make(false);
    injector->magnify({0, 0}, 0.5f, 0);
    pinch_ = true;
    injector->magnify({0, 0}, 0.5f, 0);
    pinch_ = false;
    injector->magnify({0, 0}, 0.5f, 0);
    drain(*injector);
    EXPECT_EQ(settingsReads_, 3);
    EXPECT_EQ(settingsThread_, std::this_thread::get_id());
    ASSERT_EQ(poster_->events().size(), 1u);
    EXPECT_EQ(poster_->events()[0].wheel1, 30);
}

TEST_F(PostingInputInjectorTest, TrustIsThePostersAvailability) {
    EXPECT_TRUE(make()->isTrusted());
    poster_ = std::make_shared<FakeEventPoster>(false);
    EXPECT_FALSE(make()->isTrusted());
}

TEST_F(PostingInputInjectorTest, EmptyTextPostsNothingAndSettlesNothing) {
    auto injector = make();
    injector->insertText("");
    drain(*injector);
    injector.reset();
    EXPECT_TRUE(poster_->log().empty());
}

TEST_F(PostingInputInjectorTest, TypedTextIsSettledOnceWhenTheInjectorGoesAtTheLatest) {
    auto injector = make();
    injector->insertText("a");
    injector->insertText("b");
    drain(*injector);
    injector.reset();
    // However soon the injector goes, the text is followed by exactly one settle.
    EXPECT_EQ(poster_->log(), (std::vector<std::string>{"post", "post", "post", "post", "settle"}));
}

TEST_F(PostingInputInjectorTest, ReleasePostsUpEventsForWhatTheClientHeld) {
    auto injector = make();
    injector->pointer(PointerPhase::down, PointerButton::right, {9, 9}, 1, 0, WireModifiers::shift);
    injector->release({PointerButton::right}, {0x31});
    injector->pointer(PointerPhase::moved, PointerButton::right, {9, 9}, 0, 0, {});
    drain(*injector);
    // After the release a move is a plain move again.
    EXPECT_EQ(types(),
              (std::vector<T>{T::rightMouseDown, T::keyUp, T::rightMouseUp, T::mouseMoved}));
}

} // namespace
} // namespace zelto
