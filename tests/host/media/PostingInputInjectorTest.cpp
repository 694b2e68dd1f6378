/*
 * Tests PostingInputInjector against a FakeEventPoster. Calls are queued, and a test waits on
 * whenIdle before reading the poster's events or log. The fixture's settings callback counts its
 * reads, records the calling thread and builds HostSettings from an atomic pinch flag, so a test
 * can flip the flag between calls. The second suite builds the injector from a PosterMaker that
 * blocks on a shared future, to check that queued events and isTrusted() wait for the maker and
 * then follow what it made.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "host/media/PostingInputInjector.h"
#include "tests/support/FakeEventPoster.h"

namespace zelto {
namespace {

using test::FakeEventPoster;
using T = SyntheticEventType;

class PostingInputInjectorTest : public ::testing::Test {
protected:
    // The callback captures this, so the fixture must outlive the injector it returns. pinch_ is
    // atomic because the callback reads it while the test writes it.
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
    // Blocks until the callback passed to whenIdle sets the promise; every test reads the poster
    // only after this.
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

    // Shared and replaceable, so a test can swap in another poster before the next make() picks it
    // up.
    std::shared_ptr<FakeEventPoster> poster_ = std::make_shared<FakeEventPoster>();
    std::atomic<bool> pinch_{true};
    std::atomic<int> settingsReads_{0};
    // Plain thread::id, written inside the callback and compared only after drain() has returned.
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
    // The moved call with the left button down is expected as a drag. The pinch with the setting
    // on adds a second scrollWheel. "hi" accounts for the keyDown and keyUp that follow the key
    // call's own keyDown.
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
    // Each magnify reads the settings once, so three calls give three reads. Only the middle call,
    // made while pinch_ is true, posts an event.
    EXPECT_EQ(settingsReads_, 3);
    EXPECT_EQ(settingsThread_, std::this_thread::get_id());
    ASSERT_EQ(poster_->events().size(), 1u);
    EXPECT_EQ(poster_->events()[0].wheel1, 30);
}

TEST_F(PostingInputInjectorTest, TrustIsThePostersAvailability) {
    EXPECT_TRUE(make()->isTrusted());
    // The fake built with false reports itself unavailable. make() must run after this swap,
    // because it hands over poster_ as it is at that moment.
    poster_ = std::make_shared<FakeEventPoster>(false);
    EXPECT_FALSE(make()->isTrusted());
}

TEST_F(PostingInputInjectorTest, EmptyTextPostsNothingAndSettlesNothing) {
    auto injector = make();
    injector->insertText("");
    drain(*injector);
    // Destroying the injector is when a settle would be posted (see the next test). The empty log
    // shows that neither a post nor a settle happened.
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
    // Lets go of the right button and key 0x31. The expected list shows the keyUp posted before
    // the rightMouseUp.
    injector->release({PointerButton::right}, {0x31});
    injector->pointer(PointerPhase::moved, PointerButton::right, {9, 9}, 0, 0, {});
    drain(*injector);
    // After the release a move is a plain move again.
    EXPECT_EQ(types(),
              (std::vector<T>{T::rightMouseDown, T::keyUp, T::rightMouseUp, T::mouseMoved}));
}

} // namespace
} // namespace zelto

namespace zelto {
namespace {

// A poster still being made (a compositor slow to open the input session): events wait behind it
// and reach it in call order, and isTrusted() answers once it is made. A maker that makes nothing
// or throws leaves an injector that is untrusted and drops events.
TEST(PostingInputInjectorMadeLater, EventsWaitForThePosterAndTrustFollowsWhatWasMade) {
    struct Case {
        const char* name;
        bool makes;
        bool throws;
    };
    for (const Case c : {Case{"made", true, false}, Case{"nothing made", false, false},
                         Case{"the maker throws", false, true}}) {
        SCOPED_TRACE(c.name);
        auto poster = std::make_shared<test::FakeEventPoster>();
        std::promise<void> open;
        auto opened = open.get_future().share();
        // The maker holds its own copy of the shared future and blocks until open is set, so
        // everything queued before then must wait.
        PostingInputInjector injector(
            PostingInputInjector::PosterMaker([&, opened]() -> std::shared_ptr<EventPoster> {
                opened.wait();
                if (c.throws)
                    throw std::runtime_error("no input session");
                return c.makes ? poster : nullptr;
            }),
            [] { return HostSettings{}; }, "no input here");
        injector.key(0x00, true, {});
        injector.key(0x00, false, {});
        auto trusted = std::async(std::launch::async, [&] { return injector.isTrusted(); });
        // A 200 ms timeout shows that isTrusted() is still blocked while the maker waits.
        EXPECT_EQ(trusted.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
            << "trust answered before the poster was made";
        EXPECT_TRUE(poster->events().empty());
        open.set_value();
        // A maker that throws counts the same as one that returns null: untrusted.
        EXPECT_EQ(trusted.get(), c.makes);
        std::promise<void> idle;
        injector.whenIdle([&] { idle.set_value(); });
        idle.get_future().wait();
        // With a poster, both queued keys arrive in call order. Without one, they are dropped.
        EXPECT_EQ(poster->events().size(), c.makes ? 2u : 0u);
        if (c.makes) {
            EXPECT_EQ(poster->events()[0].type, T::keyDown);
            EXPECT_EQ(poster->events()[1].type, T::keyUp);
        }
        // In every case, the message passed at construction comes back unchanged.
        EXPECT_EQ(injector.untrustedMessage(), "no input here");
    }
}

} // namespace
} // namespace zelto
