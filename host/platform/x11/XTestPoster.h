#pragma once
// Posts synthetic input into an X display with XTEST, over a connection of its own, by the rules
// every poster keeps (PostingRules: buttons, keys and an event's flags):
// - mouse events: an absolute motion to the point, then the button (left, right, middle -> X
//   buttons 1, 3, 2);
// - scrolls: wheel buttons 4/5 (vertical) and 6/7 (horizontal); line units are clicks, pixel units
//   are gathered into clicks of kPixelsPerClick; at most kMaxClicks clicks per event;
// - keys: through the virtual-key table to X keycodes;
// - typed text: one key tap per Unicode scalar, through a key that already gives the character
//   or a spare keycode remapped for it; settle() puts the spare keycodes back.
// On destruction it releases everything it holds and restores the mapping.
//
// Threads: post() and settle() from one thread at a time (the injector's queue); isAvailable()
// from any thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/platform/EventPoster.h"
#include "host/platform/linux/PostingRules.h"

struct xcb_connection_t;

namespace zelto {

class XKeyboardMapping;

class XTestPoster final : public EventPoster, private PostingRules::Mechanism {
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
    // The mechanism: XTEST requests on the connection.
    void moveTo(double x, double y) override;
    std::uint32_t buttonFor(std::uint32_t clientButton) const override;
    void sendButton(std::uint32_t button, bool down) override;
    std::optional<std::uint32_t> keyFor(std::uint16_t virtualKey) const override;
    void sendKey(std::uint32_t key, bool down) override;
    void scroll(const SyntheticEvent& e) override;
    bool readyToType() override;
    void typeCharacter(char32_t cp) override;

    void fake(std::uint8_t type, std::uint8_t detail);
    void tapKey(std::uint8_t keycode, bool shift);
    void finish();

    xcb_connection_t* connection_ = nullptr;
    std::uint32_t root_ = 0;
    std::atomic<bool> available_{false};
    std::unique_ptr<XKeyboardMapping> mapping_;
    PostingRules rules_{HeldKeys::Numbering::xKeycodes, *this};
    std::int64_t pixels1_ = 0; // vertical pixels not yet a click
    std::int64_t pixels2_ = 0; // horizontal pixels not yet a click
};

} // namespace zelto
