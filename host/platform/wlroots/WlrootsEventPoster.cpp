#include "host/platform/wlroots/WlrootsEventPoster.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "host/base/Log.h"
#include "host/platform/wlroots/SwayIpc.h"
#include "host/platform/wlroots/VirtualKeyboardProtocol.h"
#include "host/platform/wlroots/VirtualKeyboardTyping.h"
#include "host/platform/wlroots/WlrootsError.h"
#include "wlr-virtual-pointer-unstable-v1-client.h"
#include "xdg-output-client.h"

namespace zelto {
namespace {

// Positions go to the compositor in these fractions of a point.
constexpr double kPointSubdivisions = 8.0;
// What one wheel notch moves on the compositor's axis.
constexpr double kWheelStepAxis = 15.0;

std::uint32_t inputMillis() {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// The connection, its globals and what its events said.
struct InputWayland {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    zwlr_virtual_pointer_manager_v1* pointerManager = nullptr;
    zwp_virtual_keyboard_manager_v1* keyboardManager = nullptr;
    zxdg_output_manager_v1* xdgManager = nullptr;
    zwlr_virtual_pointer_v1* pointer = nullptr;
    zwp_virtual_keyboard_v1* keyboard = nullptr;
    struct Output {
        std::uint32_t name = 0;
        wl_output* output = nullptr;
        zxdg_output_v1* xdg = nullptr;
    };
    std::vector<std::unique_ptr<Output>> outputs;
    // Set once the first answers are in: any output event after that is a change.
    bool ready = false;
    bool outputsChanged = false;

    ~InputWayland() {
        if (!display)
            return;
        if (keyboard)
            destroyVirtualKeyboard(keyboard);
        if (pointer)
            zwlr_virtual_pointer_v1_destroy(pointer);
        for (auto& o : outputs)
            dropOutput(*o);
        if (xdgManager)
            zxdg_output_manager_v1_destroy(xdgManager);
        if (pointerManager)
            zwlr_virtual_pointer_manager_v1_destroy(pointerManager);
        if (keyboardManager)
            releaseVirtualKeyboardManager(keyboardManager);
        if (seat)
            wl_seat_destroy(seat);
        if (registry)
            wl_registry_destroy(registry);
        wl_display_flush(display);
        wl_display_disconnect(display);
    }

    static void dropOutput(Output& o) {
        if (o.xdg)
            zxdg_output_v1_destroy(o.xdg);
        if (o.output)
            wl_output_destroy(o.output);
        o.xdg = nullptr;
        o.output = nullptr;
    }

    void changed() {
        if (ready)
            outputsChanged = true;
    }

    void watchXdg(Output& o) {
        if (!xdgManager || o.xdg)
            return;
        o.xdg = zxdg_output_manager_v1_get_xdg_output(xdgManager, o.output);
        zxdg_output_v1_add_listener(o.xdg, &kXdgOutputEvents, this);
    }

    static void onOutputGeometry(void* data, wl_output*, std::int32_t, std::int32_t, std::int32_t,
                                 std::int32_t, std::int32_t, const char*, const char*,
                                 std::int32_t) {
        static_cast<InputWayland*>(data)->changed();
    }
    static void onOutputMode(void* data, wl_output*, std::uint32_t, std::int32_t, std::int32_t,
                             std::int32_t) {
        static_cast<InputWayland*>(data)->changed();
    }
    static void onOutputDone(void* data, wl_output*) {
        static_cast<InputWayland*>(data)->changed();
    }
    static void onOutputScale(void* data, wl_output*, std::int32_t) {
        static_cast<InputWayland*>(data)->changed();
    }
    // Bound at version 2: name and description never come.
    static void onOutputText(void*, wl_output*, const char*) {}
    static constexpr wl_output_listener kOutputEvents = {
        onOutputGeometry, onOutputMode, onOutputDone, onOutputScale, onOutputText, onOutputText};

    static void onXdgPosition(void* data, zxdg_output_v1*, std::int32_t, std::int32_t) {
        static_cast<InputWayland*>(data)->changed();
    }
    static void onXdgSize(void* data, zxdg_output_v1*, std::int32_t, std::int32_t) {
        static_cast<InputWayland*>(data)->changed();
    }
    static void onXdgDone(void* data, zxdg_output_v1*) {
        static_cast<InputWayland*>(data)->changed();
    }
    static void onXdgText(void*, zxdg_output_v1*, const char*) {}
    static constexpr zxdg_output_v1_listener kXdgOutputEvents = {onXdgPosition, onXdgSize,
                                                                 onXdgDone, onXdgText, onXdgText};

    static void onGlobal(void* data, wl_registry* registry, std::uint32_t name,
                         const char* interface, std::uint32_t version) {
        auto* w = static_cast<InputWayland*>(data);
        const std::string_view i(interface);
        if (i == wl_seat_interface.name && !w->seat) {
            w->seat =
                static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        } else if (i == zwlr_virtual_pointer_manager_v1_interface.name && !w->pointerManager) {
            w->pointerManager = static_cast<zwlr_virtual_pointer_manager_v1*>(
                wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
        } else if (i == zwpVirtualKeyboardManagerInterface.name && !w->keyboardManager) {
            w->keyboardManager = static_cast<zwp_virtual_keyboard_manager_v1*>(
                wl_registry_bind(registry, name, &zwpVirtualKeyboardManagerInterface, 1));
        } else if (i == zxdg_output_manager_v1_interface.name && !w->xdgManager) {
            w->xdgManager = static_cast<zxdg_output_manager_v1*>(wl_registry_bind(
                registry, name, &zxdg_output_manager_v1_interface, std::min(version, 3u)));
            for (auto& o : w->outputs)
                w->watchXdg(*o);
        } else if (i == wl_output_interface.name) {
            auto o = std::make_unique<Output>();
            o->name = name;
            o->output = static_cast<wl_output*>(
                wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 2u)));
            wl_output_add_listener(o->output, &kOutputEvents, w);
            w->watchXdg(*o);
            w->outputs.push_back(std::move(o));
            w->changed();
        }
    }
    static void onGlobalRemove(void* data, wl_registry*, std::uint32_t name) {
        auto* w = static_cast<InputWayland*>(data);
        auto it = std::find_if(w->outputs.begin(), w->outputs.end(),
                               [name](const auto& o) { return o->name == name; });
        if (it == w->outputs.end())
            return;
        dropOutput(**it);
        w->outputs.erase(it);
        w->changed();
    }
    static constexpr wl_registry_listener kRegistryEvents = {onGlobal, onGlobalRemove};
};

class WlrootsInputSession final : public RemoteInputSession {
public:
    WlrootsInputSession() : wayland_(std::make_unique<InputWayland>()) {
        auto& w = *wayland_;
        w.display = wl_display_connect(nullptr);
        if (!w.display)
            throw WlrootsError("cannot connect to the Wayland compositor");
        w.registry = wl_display_get_registry(w.display);
        wl_registry_add_listener(w.registry, &InputWayland::kRegistryEvents, &w);
        roundtripOrThrow(); // the globals
        if (!w.pointerManager || !w.keyboardManager || !w.seat)
            throw WlrootsError(
                std::string("the compositor offers no ") +
                (!w.pointerManager    ? "virtual pointer (zwlr_virtual_pointer_manager_v1)"
                 : !w.keyboardManager ? "virtual keyboard (zwp_virtual_keyboard_manager_v1)"
                                      : "seat"));
        w.pointer = pointer_ =
            zwlr_virtual_pointer_manager_v1_create_virtual_pointer(w.pointerManager, w.seat);
        w.keyboard = requests_.keyboard = createVirtualKeyboard(w.keyboardManager, w.seat);
        if (!typing_.uploadKeymap())
            throw WlrootsError(std::string("cannot hand the compositor a keymap: ") +
                               std::strerror(errno));
        // The outputs' first events and the compositor's answer to the keymap: keys sent from
        // here on find the keyboard with its keymap.
        roundtripOrThrow();
        w.ready = true;

        readDisplays();
    }

    const std::vector<ConnectorDisplay>& displays() const override { return displays_; }

    bool stale() const override {
        auto* display = wayland_->display;
        if (wl_display_get_error(display) != 0)
            return true;
        // What has arrived, without waiting.
        while (wl_display_prepare_read(display) != 0)
            if (wl_display_dispatch_pending(display) < 0)
                return true;
        wl_display_flush(display);
        pollfd p{wl_display_get_fd(display), POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
            if (wl_display_read_events(display) < 0)
                return true;
        } else {
            wl_display_cancel_read(display);
        }
        if (wl_display_dispatch_pending(display) < 0)
            return true;
        // A change of outputs keeps the session: a new virtual keyboard would be the seat's only
        // keyboard again, and keys sent before the focused client has taken it up are lost.
        if (wayland_->outputsChanged) {
            wayland_->outputsChanged = false;
            readDisplays();
        }
        return false;
    }

    void pointerMotion(std::size_t stream, double x, double y) override {
        if (stream >= displays_.size() || layout_.width <= 0 || layout_.height <= 0)
            return;
        const auto& d = displays_[stream].display;
        const double gx = d.bounds.x + x / d.scale - layout_.x;
        const double gy = d.bounds.y + y / d.scale - layout_.y;
        auto units = [](double v) {
            return static_cast<std::uint32_t>(std::lround(v * kPointSubdivisions));
        };
        zwlr_virtual_pointer_v1_motion_absolute(pointer_, inputMillis(), units(std::max(gx, 0.0)),
                                                units(std::max(gy, 0.0)), units(layout_.width),
                                                units(layout_.height));
        zwlr_virtual_pointer_v1_frame(pointer_);
        flush();
    }

    void pointerButton(std::int32_t evdevButton, bool pressed) override {
        zwlr_virtual_pointer_v1_button(
            pointer_, inputMillis(), static_cast<std::uint32_t>(evdevButton),
            pressed ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
        zwlr_virtual_pointer_v1_frame(pointer_);
        flush();
    }

    void pointerAxis(double dx, double dy, std::uint32_t) override {
        // Distances in pixels come from a finger on a touch surface.
        zwlr_virtual_pointer_v1_axis_source(pointer_, WL_POINTER_AXIS_SOURCE_FINGER);
        const std::uint32_t now = inputMillis();
        if (dy != 0)
            zwlr_virtual_pointer_v1_axis(pointer_, now, WL_POINTER_AXIS_VERTICAL_SCROLL,
                                         wl_fixed_from_double(dy));
        if (dx != 0)
            zwlr_virtual_pointer_v1_axis(pointer_, now, WL_POINTER_AXIS_HORIZONTAL_SCROLL,
                                         wl_fixed_from_double(dx));
        zwlr_virtual_pointer_v1_frame(pointer_);
        flush();
    }

    void pointerAxisDiscrete(std::uint32_t axis, std::int32_t steps) override {
        zwlr_virtual_pointer_v1_axis_source(pointer_, WL_POINTER_AXIS_SOURCE_WHEEL);
        zwlr_virtual_pointer_v1_axis_discrete(pointer_, inputMillis(),
                                              axis == 0 ? WL_POINTER_AXIS_VERTICAL_SCROLL
                                                        : WL_POINTER_AXIS_HORIZONTAL_SCROLL,
                                              wl_fixed_from_double(steps * kWheelStepAxis), steps);
        zwlr_virtual_pointer_v1_frame(pointer_);
        flush();
    }

    void keyboardKeycode(std::uint32_t evdevKey, bool pressed) override {
        typing_.keycode(evdevKey, pressed);
        flush();
    }

    void keyboardKeysym(std::uint32_t keysym, bool pressed) override {
        typing_.keysym(keysym, pressed);
        flush();
    }

    void sync() override { wl_display_roundtrip(wayland_->display); }

private:
    void flush() { wl_display_flush(wayland_->display); }

    // The outputs as sway's IPC has them now, and their bounding box.
    void readDisplays() const {
        displays_.clear();
        layout_ = Rect{};
        try {
            for (auto& o : SwayIpc().outputs())
                displays_.push_back(ConnectorDisplay{std::move(o.display), o.connector});
        } catch (const SwayIpcError& e) {
            Log::input.info("sway's IPC does not answer (%s): the pointer cannot be placed",
                            e.what());
        }
        for (const auto& d : displays_) {
            const Rect& b = d.display.bounds;
            if (&d == &displays_.front()) {
                layout_ = b;
                continue;
            }
            const double right = std::max(layout_.x + layout_.width, b.x + b.width);
            const double bottom = std::max(layout_.y + layout_.height, b.y + b.height);
            layout_.x = std::min(layout_.x, b.x);
            layout_.y = std::min(layout_.y, b.y);
            layout_.width = right - layout_.x;
            layout_.height = bottom - layout_.y;
        }
    }

    void roundtripOrThrow() {
        if (wl_display_roundtrip(wayland_->display) < 0)
            throw WlrootsError(std::string("the Wayland compositor closed the connection: ") +
                               std::strerror(wl_display_get_error(wayland_->display)));
    }

    // The virtual keyboard's requests, on this connection.
    struct Requests final : VirtualKeyboardRequests {
        zwp_virtual_keyboard_v1* keyboard = nullptr; // owned by the session's wayland_
        bool keymap(const std::string& text) override;
        void key(std::uint32_t evdevKey, bool pressed) override {
            virtualKeyboardKey(keyboard, inputMillis(), evdevKey,
                               pressed ? WL_KEYBOARD_KEY_STATE_PRESSED
                                       : WL_KEYBOARD_KEY_STATE_RELEASED);
        }
        void modifiers(std::uint32_t depressed, std::uint32_t latched, std::uint32_t locked,
                       std::uint32_t group) override {
            virtualKeyboardModifiers(keyboard, depressed, latched, locked, group);
        }
    };

    std::unique_ptr<InputWayland> wayland_;
    zwlr_virtual_pointer_v1* pointer_ = nullptr; // owned by wayland_
    Requests requests_;
    VirtualKeyboardTyping typing_{requests_};
    // Read again when the outputs change (from stale(), which the poster asks before each event).
    mutable std::vector<ConnectorDisplay> displays_;
    mutable Rect layout_; // the outputs' bounding box in global points
};

// False when the keymap's memory could not be made (nothing was sent then).
bool WlrootsInputSession::Requests::keymap(const std::string& text) {
    const int fd = ::memfd_create("zelto-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return false;
    // The compositor maps size bytes and reads a NUL-terminated text.
    const std::size_t size = text.size() + 1;
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, text.c_str() + written, size - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    // The compositor maps it; nobody may change it under it.
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    virtualKeyboardKeymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                          static_cast<std::uint32_t>(size));
    // libwayland sent a duplicate of the descriptor.
    ::close(fd);
    return true;
}

} // namespace

std::unique_ptr<RemoteInputSession> openWlrootsInputSession() {
    return std::make_unique<WlrootsInputSession>();
}

std::shared_ptr<EventPoster> makeWlrootsEventPoster() {
    return std::make_shared<WaylandEventPoster>(openWlrootsInputSession);
}

} // namespace zelto
