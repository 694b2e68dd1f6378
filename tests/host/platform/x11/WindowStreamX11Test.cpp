// Window streams against a real X server with openbox: the stream session, the X11 content, the
// window captures and the window control together, in real time.
#include <gtest/gtest.h>

#include <thread>

#include "host/media/ScreenStreamSession.h"
#include "tests/host/platform/x11/XDesktopFixture.h"
#include "tests/support/RecordingSink.h"

namespace zelto {
namespace {

using namespace std::chrono_literals;
using test::ManagedDesktop;

class WindowStreamX11 : public ManagedDesktop {
protected:
    std::shared_ptr<test::RecordingSink> sink_ = std::make_shared<test::RecordingSink>();
    std::shared_ptr<StreamSession> session_;

    void TearDown() override {
        if (session_)
            session_->stopAndWait();
        session_.reset();
        ManagedDesktop::TearDown();
    }

    void startWindowStream(std::uint32_t window) {
        ScreenStreamSession::Dependencies deps;
        deps.content = std::make_shared<X11ScreenContent>(display_);
        deps.windows = control_;
        session_ = ScreenStreamSession::create(
            StartStream{6, StreamTarget{StreamTarget::Window{window}},
                        StreamConfig{320, 10, VideoCodec::h264, 0.5, false}, 1180.0, 590.0},
            sink_, std::move(deps));
        session_->start();
    }
    std::vector<StreamStarted> started() const {
        std::vector<StreamStarted> out;
        for (const auto& m : sink_->messages())
            if (const auto* s = m.as<ControlMessage::StreamStarted>())
                out.push_back(s->payload);
        return out;
    }
    std::vector<bool> fitStates() const {
        std::vector<bool> out;
        for (const auto& m : sink_->messages())
            if (const auto* s = m.as<ControlMessage::FitState>())
                out.push_back(s->fitted);
        return out;
    }
};

TEST_F(WindowStreamX11, AUserResizeEndsTheFitAndTheWindowKeepsTheUsersSize) {
    auto& app = this->app("ZeltoResize", "Resize me", {{400, 300, 100, 100, 0x3366cc}});
    startWindowStream(app.window());
    ASSERT_TRUE(test::eventually([&] { return !started().empty(); }));
    EXPECT_EQ(started()[0].contentRect, (Rect{0, 0, 1280, 640}));
    EXPECT_EQ(fitStates(), std::vector<bool>{true});
    ASSERT_TRUE(frameBecomes(app.window(), Rect{0, 0, 1280, 640})) << describeList();

    // Once the host's own changes have settled, somebody else makes the window smaller. A resize
    // within 2.5 s of the host's fit is taken for the fit's own echo, so that time must pass.
    std::this_thread::sleep_for(2600ms);
    const Rect users{200, 150, 700, 400};
    ASSERT_TRUE(control_->setWindowFrame(app.window(), users));
    ASSERT_TRUE(frameBecomes(app.window(), users));
    ASSERT_TRUE(test::eventually([&] { return fitStates().size() == 2; }, 5s));
    EXPECT_EQ(fitStates(), (std::vector<bool>{true, false}));
    // The stream starts again at the user's size, without a fit.
    ASSERT_TRUE(test::eventually(
        [&] {
            const auto all = started();
            return !all.empty() && all.back().contentRect == users &&
                   all.back().pixelWidth == 320 && all.back().pixelHeight == 182;
        },
        5s));

    session_->stopAndWait();
    // A quiet moment after the stop: nothing puts the window back to its fitted or first size.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(control_->windowFrame(app.window()), users);
}

TEST_F(WindowStreamX11, PointerInputBringsAMinimisedWindowBack) {
    auto& app = this->app("ZeltoRaise", "Raise me", {{400, 300, 100, 100, 0xcc6633}});
    startWindowStream(app.window());
    ASSERT_TRUE(test::eventually([&] { return !started().empty(); }));
    ASSERT_TRUE(control_->setMinimized(app.window(), true));
    // Minimised and, once the window manager has moved the focus on, no longer in front: a
    // raise leaves an application that is still in front alone.
    ASSERT_TRUE(test::eventually([&] {
        const auto w = appWindow(app.pid(), app.window());
        return w && w->minimized && control_->frontmostPID() != app.pid();
    }));
    session_->raiseForInput();
    EXPECT_TRUE(test::eventually([&] {
        const auto w = appWindow(app.pid(), app.window());
        return w && !w->minimized;
    })) << describeList();
    EXPECT_TRUE(test::eventually([&] { return control_->frontmostPID() == app.pid(); }));
}

} // namespace
} // namespace zelto
