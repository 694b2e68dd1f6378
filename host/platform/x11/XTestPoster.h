#pragma once
// Posts synthetic input into an X display with XTEST, over a connection of its own:
// - mouse events: an absolute motion to the point, then the button (left, right, middle -> X
//   buttons 1, 3, 2); a drag is the motion with the button held; only buttons it pressed are
//   released;
// - scrolls: wheel buttons 4/5 (vertical) and 6/7 (horizontal); line units are clicks, pixel units
//   are gathered into clicks of kPixelsPerClick; at most kMaxClicks clicks per event;
// - keys: through the virtual-key table to X keycodes; only keys it pressed are released;
// - an event's modifier flags hold for that event alone: the Shift, Control or Alt key a flag
//   needs (Command counts as Control) is pressed just before the event and released right after
//   it, unless the client holds that modifier key itself (its own key-down, until its own
//   key-up);
// - typed text: one key tap per Unicode scalar, through a key that already gives the character
//   or a spare keycode remapped for it; settle() puts the spare keycodes back.
// On destruction it releases everything it holds and restores the mapping.
//
// Threads: post() and settle() from one thread at a time (the injector's queue); isAvailable()
// from any thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/platform/EventPoster.h"
#include "host/platform/linux/HeldKeys.h"

struct xcb_connection_t;

namespace zelto {

class XKeyboardMapping;

class XTestPoster final : public EventPoster {
public:
    static constexpr int kPixelsPerClick = 15;
    static constexpr int kMaxClicks = 100;

    // Connects to `display` (nullptr: $DISPLAY). Never throws; without a display or XTEST the
    // poster is unavailable and posts nothing.
    explicit XTestPoster(const char* display = nullptr);
    ~XTestPoster() override;

    XTestPoster(const XTestPoster&) = delete;
    XTestPoster& operator=(const XTestPoster&) = delete;

    bool isAvailable() override;
    void post(const SyntheticEvent& event) override;
    void settle() override;
    // Waits until the server has acted on everything posted so far (one round trip). Same thread
    // as post().
    void sync();

private:
    void moveTo(double x, double y);
    void fake(std::uint8_t type, std::uint8_t detail);
    void tapKey(std::uint8_t keycode, bool shift);
    void postMouse(const SyntheticEvent& e);
    void postScroll(const SyntheticEvent& e);
    void postKey(const SyntheticEvent& e);
    void typeText(const std::u16string& text);
    void typeCharacter(char32_t cp);
    void releaseAll();
    void finish();

    xcb_connection_t* connection_ = nullptr;
    std::uint32_t root_ = 0;
    std::atomic<bool> available_{false};
    std::unique_ptr<XKeyboardMapping> mapping_;
    HeldKeys keys_;                      // X keycodes
    std::set<std::uint8_t> heldButtons_; // X buttons we hold down
    std::int64_t pixels1_ = 0;           // vertical pixels not yet a click
    std::int64_t pixels2_ = 0;           // horizontal pixels not yet a click
    char32_t lastTyped_ = 0;
};

} // namespace zelto
