#pragma once
// Posts synthetic input through a Wayland compositor's input session of the poster's own (a
// RemoteInputSession: mutter's remote-desktop session, kwin's fake input, wlroots' virtual pointer
// and keyboard), in which pointer positions are given in a display stream's own pixels, by the
// rules every poster keeps (PostingRules: buttons, keys and an event's flags):
// - mouse events: an absolute motion to the point (on the display that contains it, else the
//   nearest), then the button as an evdev code (left, right, middle, then side buttons);
// - scrolls: line units as discrete wheel steps (at most kMaxClicks per event), pixel units as
//   smooth scroll distances;
// - keys: through the virtual-key table to evdev codes;
// - typed text: one keysym per Unicode scalar; nothing is remapped. The compositor types a keysym
//   that some key of its keymap carries (on any level, so € through the Euro key); others it
//   drops. Line breaks and tabs are the Return and Tab keys.
// A new session swallows its first key, so every session starts with a tap of its own of a key
// that types nothing (KEY_UNKNOWN) before any client key. The session is opened at once, opened
// again when the compositor ended it or changed its monitors (at most every kRetryInterval after a
// failure), and available while it runs.
//
// Threads: post() and settle() from one thread at a time (the injector's queue); isAvailable()
// from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "host/base/Guarded.h"
#include "host/platform/EventPoster.h"
#include "host/platform/linux/PostingRules.h"
#include "host/platform/wayland/ConnectorDisplays.h"

namespace zelto {

// What the poster drives: the compositor's remote-desktop session in the product, a recorder in
// the tests. Stream i shows displays()[i].
class RemoteInputSession {
public:
    virtual ~RemoteInputSession() = default;
    virtual const std::vector<ConnectorDisplay>& displays() const = 0;
    // True once the session can take no more input (closed, compositor gone) or the compositor
    // changed its monitors since it was opened.
    virtual bool stale() const = 0;
    virtual void pointerMotion(std::size_t stream, double x, double y) = 0;
    virtual void pointerButton(std::int32_t evdevButton, bool pressed) = 0;
    virtual void pointerAxis(double dx, double dy, std::uint32_t flags) = 0;
    virtual void pointerAxisDiscrete(std::uint32_t axis, std::int32_t steps) = 0;
    virtual void keyboardKeycode(std::uint32_t evdevKey, bool pressed) = 0;
    virtual void keyboardKeysym(std::uint32_t keysym, bool pressed) = 0;
    // Waits until everything sent has been handled.
    virtual void sync() = 0;
};

class WaylandEventPoster final : public EventPoster, private PostingRules::Mechanism {
public:
    static constexpr int kMaxClicks = 100;
    static constexpr std::chrono::seconds kRetryInterval{2};
    // Opens a session; throws on failure.
    using Opener = std::function<std::unique_ptr<RemoteInputSession>()>;

    explicit WaylandEventPoster(Opener opener);
    ~WaylandEventPoster() override;

    WaylandEventPoster(const WaylandEventPoster&) = delete;
    WaylandEventPoster& operator=(const WaylandEventPoster&) = delete;

    bool isAvailable() override;
    void post(const SyntheticEvent& event) override;
    // Waits until the compositor has handled everything posted so far.
    void sync();

    // The evdev code of the key the poster taps first in every session.
    static constexpr std::uint32_t kWarmUpKey = 240; // KEY_UNKNOWN: no keysym in any layout

private:
    // A usable session after this (or none).
    bool ensureSession() ZELTO_REQUIRES(mutex_);

    // The mechanism: calls of the current session, made only from inside rules_, whose every
    // call is made under mutex_.
    void moveTo(double x, double y) override ZELTO_REQUIRES(mutex_);
    std::uint32_t buttonFor(std::uint32_t clientButton) const override;
    void sendButton(std::uint32_t button, bool down) override ZELTO_REQUIRES(mutex_);
    std::optional<std::uint32_t> keyFor(std::uint16_t virtualKey) const override;
    void sendKey(std::uint32_t key, bool down) override ZELTO_REQUIRES(mutex_);
    void scroll(const SyntheticEvent& e) override ZELTO_REQUIRES(mutex_);
    void typeCharacter(char32_t codePoint) override ZELTO_REQUIRES(mutex_);

    const Opener opener_;
    Mutex mutex_;
    std::unique_ptr<RemoteInputSession> session_ ZELTO_GUARDED_BY(mutex_);
    std::chrono::steady_clock::time_point lastFailure_ ZELTO_GUARDED_BY(mutex_){};
    bool failedBefore_ ZELTO_GUARDED_BY(mutex_) = false;
    // Keys in evdev codes, sent to the current session.
    PostingRules rules_ ZELTO_GUARDED_BY(mutex_){HeldKeys::Numbering::evdev, *this};
};

// The evdev button code of a client button number (left 0, right 1, middle 2, then the side
// buttons); others count as middle.
std::int32_t evdevButtonForClientButton(std::uint32_t button);
// The keysym a Unicode scalar is typed as: the classic keysym where one exists, else 0x01000000
// plus the code point.
std::uint32_t keysymForCodePoint(char32_t codePoint);
// The evdev key code of a client virtual key code, or nullopt.
std::optional<std::uint32_t> evdevKeyForVirtualKey(std::uint16_t virtualKey);

} // namespace zelto
