#pragma once
// One Wayland connection to kwin with what the host uses of it: the outputs (wl_output with
// xdg_output's logical layout), the keyboard's keymap (wl_seat), and the restricted interfaces
// kwin offers only to a program its installed desktop entry names: fake input
// (org_kde_kwin_fake_input) and screen casts (zkde_screencast_unstable_v1).
//
// Nothing runs in the background: requests are sent as they are made, events are read when the
// owner calls roundtrip() or poll().
//
// Threads: one thread at a time (the owner's).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/platform/ScreenContent.h"

struct wl_display;
struct wl_output;
struct org_kde_kwin_fake_input;
struct zkde_screencast_unstable_v1;

namespace zelto {

struct KwinError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An output as the compositor describes it.
struct KwinOutput {
    std::string name; // the connector ("Virtual-0", "DP-1")
    std::string description;
    int x = 0; // logical position (xdg_output), else wl_output's
    int y = 0;
    int logicalWidth = 0; // 0 when xdg_output said nothing
    int logicalHeight = 0;
    int pixelWidth = 0; // the current mode
    int pixelHeight = 0;
    int scale = 1; // wl_output's integer scale
};

// A display of each output with a size, in the compositor's order; the one at the origin (else
// the first) is main. Ids are the connector names' stable hashes, as on GNOME.
std::vector<ContentDisplay> displaysFromOutputs(const std::vector<KwinOutput>& outputs);

// Where a keysym sits on a keymap: the evdev key and the modifier keys to hold for its level.
struct KeyPlacement {
    std::uint32_t key = 0;
    std::vector<std::uint32_t> modifiers;
    friend bool operator==(const KeyPlacement&, const KeyPlacement&) = default;
};
// The key of the first layout that types `keysym` at the lowest level reachable with Shift
// and/or the level-three shift key; nullopt when no key carries it there. `keymap` is the
// keymap's text form.
std::optional<KeyPlacement> placeKeysym(const std::string& keymap, std::uint32_t keysym);

class KwinWayland {
public:
    // Connects to $WAYLAND_DISPLAY and reads the globals, the outputs and the keymap; throws
    // KwinError.
    KwinWayland();
    ~KwinWayland();
    KwinWayland(const KwinWayland&) = delete;
    KwinWayland& operator=(const KwinWayland&) = delete;

    const std::vector<KwinOutput>& outputs() const;
    // The wl_output proxy of outputs()[i].
    wl_output* outputProxy(std::size_t i) const;
    // nullptr when kwin does not grant it to this program.
    org_kde_kwin_fake_input* fakeInput() const;
    zkde_screencast_unstable_v1* screencast() const;
    // The keymap's text; empty when the seat has no keyboard (yet).
    const std::string& keymap() const;
    // True once the outputs changed (one came or went) since the connection was made.
    bool outputsChanged() const;
    bool broken() const;

    wl_display* display() const;
    // Sends everything and waits for the compositor's answer; false when the connection broke.
    bool roundtrip();
    // Reads and handles what has arrived, without waiting; false when the connection broke.
    bool poll();

    struct State;

private:
    std::unique_ptr<State> state_;
};

// Whether the last connection made to kwin found its screen casts offered to this program (kwin
// grants per program, so every connection of the process sees the same); nullopt before the
// first. Any thread.
std::optional<bool> kwinOffersScreenCasts();

// The sentence the host logs or shows when kwin grants an interface to other programs only.
std::string kwinGrantMissing(const std::string& interface);

} // namespace zelto
