#pragma once
// Posts pointer, scroll, pinch, key and text events into the desktop at global display points.
// Threads: every call may be made from any thread (the connections' queues); every posting call
// returns at once and runs on the injector's queue ("zelto.input"), shared by every client; an
// event that cannot be made is skipped.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/base/ClientTexts.h"
#include "host/base/HostSettings.h"
#include "kit/protocol/InputEvent.h"

namespace zelto {

// A point in global display coordinates (points, origin top-left of the main display, y down).
struct Point {
    double x = 0;
    double y = 0;

    friend bool operator==(const Point&, const Point&) = default;
};

class InputInjector {
public:
    // The host settings as they are now; read afresh for every event that depends on them.
    using SettingsProvider = std::function<HostSettings()>;
    // How the host makes its injector: from the settings.
    using Factory = std::function<std::shared_ptr<InputInjector>(SettingsProvider)>;

    virtual ~InputInjector() = default;

    // Whether the host may post input at all (the desktop is reachable and accepts synthetic
    // events). Any thread; cheap enough to ask for every event.
    virtual bool isTrusted() = 0;
    // What a client is told, once, when it sends input while isTrusted() is false: what this
    // desktop lacks. Any thread.
    virtual std::string untrustedMessage() { return std::string(ClientTexts::kInputUnavailable); }

    // Types the text as Unicode keyboard events.
    virtual void insertText(const std::string& text) = 0;
    // One mouse event; `down`/`up` track the held buttons, `moved` drags a held button, `hover`
    // only moves. A non-zero click count and a pressure above 0 are applied.
    virtual void pointer(PointerPhase phase, PointerButton button, Point at,
                         std::uint8_t clickCount, float pressure, WireModifiers modifiers) = 0;
    // One two-axis scroll, in pixels when `precise`, else in lines; deltas saturate to 32 bits.
    virtual void scroll(Point at, float deltaX, float deltaY, bool precise,
                        std::uint8_t momentumPhase, WireModifiers modifiers) = 0;
    // A pinch; posted as a command-scroll only when the host settings ask for it.
    virtual void magnify(Point at, float magnification, std::uint8_t phase) = 0;
    // One key event for the client's (macOS) virtual key code.
    virtual void key(std::uint16_t keyCode, bool down, WireModifiers modifiers) = 0;
    // Lets go of what a departing client still held: key-ups for `keys` (modifier keys the client
    // held among them), button-ups for `buttons`. Nothing for an injector that posts nothing.
    virtual void release(const std::vector<PointerButton>& buttons,
                         const std::vector<std::uint16_t>& keys) {
        (void)buttons;
        (void)keys;
    }
};

} // namespace zelto
