/*
 * Drives WaylandEventPoster against a fake RemoteInputSession that writes each call as a text line
 * into a shared Recorder, then compares those lines with what client events should become: evdev
 * keys, keysyms, pointer motion in a display's own pixels on its stream, and scroll steps or
 * distances. Sessions come from a factory lambda, so a test can count opens, mark a session stale
 * or make opening throw.
 */
#include "host/platform/wayland/WaylandEventPoster.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/SyntheticEvents.h"

namespace zelto {
namespace {

using test::keyEvent;
using test::mouse;

// A session that writes down what it is asked to do, one line per call.
struct Recorder {
    // The calls are kept in order; opened counts sessions the fixture's factory made, stale is
    // what every session's stale() reports, and failOpen makes the fixture's factory throw.
    std::vector<std::string> calls;
    int opened = 0;
    bool stale = false;
    bool failOpen = false;
};

class RecordingSession final : public RemoteInputSession {
public:
    RecordingSession(std::shared_ptr<Recorder> r, std::vector<ConnectorDisplay> displays)
        : r_(std::move(r)), displays_(std::move(displays)) {}
    const std::vector<ConnectorDisplay>& displays() const override { return displays_; }
    bool stale() const override { return r_->stale; }
    void pointerMotion(std::size_t stream, double x, double y) override {
        add("move " + std::to_string(stream) + " " + num(x) + " " + num(y));
    }
    void pointerButton(std::int32_t button, bool pressed) override {
        add((pressed ? "press 0x" : "release 0x") + hex(static_cast<std::uint32_t>(button)));
    }
    void pointerAxis(double dx, double dy, std::uint32_t flags) override {
        add("axis " + num(dx) + " " + num(dy) + " " + std::to_string(flags));
    }
    void pointerAxisDiscrete(std::uint32_t axis, std::int32_t steps) override {
        add("steps " + std::to_string(axis) + " " + std::to_string(steps));
    }
    void keyboardKeycode(std::uint32_t key, bool pressed) override {
        add((pressed ? "down " : "up ") + std::to_string(key));
    }
    void keyboardKeysym(std::uint32_t keysym, bool pressed) override {
        add((pressed ? "symdown 0x" : "symup 0x") + hex(keysym));
    }
    void sync() override { add("sync"); }

private:
    // %g drops trailing zeros, so 20.0 prints as "20" and 100.4 as "100.4", which the expected
    // lines rely on.
    static std::string num(double v) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%g", v);
        return buffer;
    }
    static std::string hex(std::uint32_t v) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "%x", v);
        return buffer;
    }
    void add(std::string call) { r_->calls.push_back(std::move(call)); }
    // Shared with the Fixture, so lines written while the poster is being destroyed can still be
    // read afterwards.
    std::shared_ptr<Recorder> r_;
    std::vector<ConnectorDisplay> displays_;
};

// Two monitors side by side in logical points: A (1280 x 720, the main one) and B, whose
// 1600 x 1200 pixels show at scale 2 as 800 x 600 points.
std::vector<ConnectorDisplay> twoDisplays() {
    ConnectorDisplay a;
    a.connector = "A";
    a.display.id = displayIDForConnector("A");
    a.display.name = "A";
    a.display.bounds = Rect{0, 0, 1280, 720};
    a.display.pixelWidth = 1280;
    a.display.pixelHeight = 720;
    a.display.isMain = true;
    ConnectorDisplay b;
    b.connector = "B";
    b.display.id = displayIDForConnector("B");
    b.display.name = "B";
    // B's points are half its pixels, so x 1290 lands (1290 - 1280) * 2 = 20 pixels into B, and y
    // 30 lands at 60.
    b.display.bounds = Rect{1280, 0, 800, 600};
    b.display.pixelWidth = 1600;
    b.display.pixelHeight = 1200;
    b.display.scale = 2.0;
    b.display.desktopScale = 2.0;
    return {a, b};
}

struct Fixture {
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::unique_ptr<WaylandEventPoster> poster;
    Fixture() {
        auto r = recorder;
        // The factory captures the Recorder's shared_ptr rather than the Fixture, and it resets
        // stale so that a fresh session is not replaced at once.
        poster = std::make_unique<WaylandEventPoster>([r]() -> std::unique_ptr<RemoteInputSession> {
            if (r->failOpen)
                throw std::runtime_error("no compositor");
            ++r->opened;
            r->stale = false;
            return std::make_unique<RecordingSession>(r, twoDisplays());
        });
    }
    // The calls since the last look.
    std::vector<std::string> take() {
        auto calls = std::move(recorder->calls);
        recorder->calls.clear();
        return calls;
    }
};

using Calls = std::vector<std::string>;

TEST(WaylandEventPosterTest, ANewSessionTapsAKeyOfItsOwnBeforeAnyClientKey) {
    Fixture f;
    EXPECT_TRUE(f.poster->isAvailable());
    // The tap has already reached the first session by the time isAvailable returns, before any
    // client event is posted.
    EXPECT_EQ(f.take(), (Calls{"down 240", "up 240", "sync"}));
    // A session that went stale is replaced, with the same first tap.
    f.recorder->stale = true;
    // Posting through a stale session opens a second one, which repeats the tap before the
    // client's A arrives as evdev 30.
    f.poster->post(keyEvent(true, 0x00));
    EXPECT_EQ(f.recorder->opened, 2);
    EXPECT_EQ(f.take(), (Calls{"down 240", "up 240", "sync", "down 30"}));
}

TEST(WaylandEventPosterTest, PointerGoesToTheStreamOfTheDisplayInItsPixels) {
    Fixture f;
    f.take();
    using T = SyntheticEventType;
    f.poster->post(mouse(T::mouseMoved, 100.4, 200));
    // Display B starts at 1280 and has two pixels per point.
    f.poster->post(mouse(T::leftMouseDown, 1290, 30));
    f.poster->post(mouse(T::leftMouseUp, 1290, 30));
    // Each button event first moves to its point; 5000,-10 lies outside both displays and is
    // clamped to B's last column and first row, 1599 and 0.
    f.poster->post(mouse(T::rightMouseDown, 5000, -10, 1)); // beyond every display: B's edge
    f.poster->post(mouse(T::rightMouseUp, 5000, -10, 1));
    // The fourth argument is the client's button number: 0, 1 and 2 become 0x110, 0x111 and 0x112.
    f.poster->post(mouse(T::otherMouseDown, 10, 10, 2));
    f.poster->post(mouse(T::otherMouseUp, 10, 10, 3)); // never pressed: not released
    EXPECT_EQ(f.take(), (Calls{"move 0 100.4 200", "move 1 20 60", "press 0x110", "move 1 20 60",
                               "release 0x110", "move 1 1599 0", "press 0x111", "move 1 1599 0",
                               "release 0x111", "move 0 10 10", "press 0x112", "move 0 10 10"}));
    // Buttons 3 and 7 map to 0x110 plus the number, while button 8 maps to 0x112, the same as
    // button 2.
    EXPECT_EQ(evdevButtonForClientButton(3), 0x113);
    EXPECT_EQ(evdevButtonForClientButton(7), 0x117);
    EXPECT_EQ(evdevButtonForClientButton(8), 0x112);
}

TEST(WaylandEventPosterTest, ScrollsByLinesAreStepsAndByPixelsAreDistances) {
    Fixture f;
    f.take();
    SyntheticEvent e;
    e.type = SyntheticEventType::scrollWheel;
    e.x = 10;
    e.y = 10;
    e.wheelCount = 2;
    e.wheel1 = 2;    // two lines up
    e.wheel2 = -500; // far to the right: capped
    // Line scrolls go out as discrete steps with the sign flipped: 2 up becomes -2 on axis 0, and
    // -500 to the right is capped at 100 on axis 1.
    f.poster->post(e);
    e.units = ScrollUnit::pixel;
    e.wheel1 = -30;
    e.wheel2 = 0;
    // In pixel units the same flip gives a distance instead: -30 becomes dy 30, sent with flags 4.
    f.poster->post(e);
    e.wheel1 = 0;
    f.poster->post(e); // nothing to scroll
    // A scroll with both wheels at zero posts no move either, so only two moves appear.
    EXPECT_EQ(f.take(),
              (Calls{"move 0 10 10", "steps 0 -2", "steps 1 100", "move 0 10 10", "axis 0 30 4"}));
}

TEST(WaylandEventPosterTest, FlagsHoldForTheirEventAloneAndClientModifiersStayDown) {
    Fixture f;
    f.take();
    constexpr std::uint16_t kA = 0x00, kShift = 0x38, kCommand = 0x37;
    f.poster->post(keyEvent(true, kA, EventFlags::shift));
    f.poster->post(keyEvent(false, kA, EventFlags::shift));
    // A flag's modifier is pressed before its key and let go right after it, on the key-up as well
    // as on the key-down.
    EXPECT_EQ(f.take(), (Calls{"down 42", "down 30", "up 42", "down 42", "up 30", "up 42"}));
    // The client's own Shift: held until its own key-up, never pressed again for a flag.
    f.poster->post(keyEvent(true, kShift, EventFlags::shift));
    f.poster->post(keyEvent(true, kA, EventFlags::shift));
    f.poster->post(keyEvent(false, kA, EventFlags::shift));
    f.poster->post(keyEvent(false, kShift));
    EXPECT_EQ(f.take(), (Calls{"down 42", "down 30", "up 30", "up 42"}));
    // Command counts as Control; a click with Control and Alt.
    f.poster->post(keyEvent(true, kCommand, EventFlags::command));
    f.poster->post(keyEvent(false, kCommand));
    f.poster->post(mouse(SyntheticEventType::leftMouseDown, 1, 1, 0,
                         EventFlags::control | EventFlags::alternate));
    // For a click, the modifiers are pressed Control then Alt before the move and button press,
    // and are let go in reverse order afterwards.
    EXPECT_EQ(f.take(), (Calls{"down 29", "up 29", "down 29", "down 56", "move 0 1 1",
                               "press 0x110", "up 56", "up 29"}));
    // A key-up of a key never pressed, and a key with no counterpart (Fn), post nothing.
    f.poster->post(keyEvent(false, 0x01));
    f.poster->post(keyEvent(true, 0x3F, EventFlags::shift));
    EXPECT_EQ(f.take(), Calls{});
}

TEST(WaylandEventPosterTest, TypedTextIsOneKeysymPerCharacter) {
    Fixture f;
    f.take();
    SyntheticEvent e;
    e.type = SyntheticEventType::keyDown;
    e.text = u"a\u00e9\u20ac\r\n\t\x01\U0001F600";
    e.flags = EventFlags::shift; // flags do not apply to typed text
    f.poster->post(e);
    e.type = SyntheticEventType::keyUp;
    f.poster->post(e); // the up of a text pair types nothing
    // Latin-1 characters keep their code point as keysym, and the euro sign uses keysym 0x20ac. CR
    // LF together make one Return (28), tab is evdev 15, and 0x01 posts nothing. Other characters
    // take 0x1000000 plus their code point.
    EXPECT_EQ(f.take(), (Calls{"symdown 0x61", "symup 0x61", "symdown 0xe9", "symup 0xe9",
                               "symdown 0x20ac", "symup 0x20ac", "down 28", "up 28", "down 15",
                               "up 15", "symdown 0x101f600", "symup 0x101f600"}));
    EXPECT_EQ(keysymForCodePoint(U'A'), 0x41u);
    EXPECT_EQ(keysymForCodePoint(U'\u03b1'), 0x7e1u); // Greek alpha has a classic keysym
    EXPECT_EQ(keysymForCodePoint(U'\u4e2d'), 0x1004e2du);
}

TEST(WaylandEventPosterTest, KeyCodesAreEvdevCodes) {
    struct Case {
        std::uint16_t virtualKey;
        std::optional<std::uint32_t> evdev;
    } cases[] = {
        {0x00, 30},           // A
        {0x24, 28},           // Return
        {0x31, 57},           // Space
        {0x7B, 105},          // left arrow
        {0x38, 42},           // Shift
        {0x3F, std::nullopt}, // Fn
    };
    for (const auto& c : cases)
        EXPECT_EQ(evdevKeyForVirtualKey(c.virtualKey), c.evdev) << c.virtualKey;
}

TEST(WaylandEventPosterTest, WithoutACompositorItIsUnavailableAndPostsNothing) {
    auto recorder = std::make_shared<Recorder>();
    recorder->failOpen = true;
    // This factory throws on every call whatever failOpen says, and its recorder is never handed
    // to a session.
    WaylandEventPoster poster([recorder]() -> std::unique_ptr<RemoteInputSession> {
        throw std::runtime_error("no compositor");
    });
    EXPECT_FALSE(poster.isAvailable());
    poster.post(keyEvent(true, 0x00));
    EXPECT_TRUE(recorder->calls.empty());
}

TEST(WaylandEventPosterTest, HeldKeysAndButtonsAreLetGoWhenThePosterGoes) {
    Fixture f;
    f.poster->post(keyEvent(true, 0x00));
    f.poster->post(mouse(SyntheticEventType::leftMouseDown, 5, 5));
    f.take();
    f.poster.reset();
    // On destruction the held button is let go before the held key, and a sync follows.
    EXPECT_EQ(f.take(), (Calls{"release 0x110", "up 30", "sync"}));
}

} // namespace
} // namespace zelto
