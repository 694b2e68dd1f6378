/*
 * Keeps one Wayland connection to kwin and tracks its globals: outputs (with their xdg-output
 * logical geometry), the fake-input and screen-cast interfaces, the first seat and its keyboard's
 * keymap. Registry and object events fill a heap State through C listener callbacks; the State's
 * snapshot of outputs is rebuilt after each roundtrip, poll or output removal, so callers read a
 * stable list between those calls. It also turns those outputs into ContentDisplays, and finds the
 * key and modifiers that type a keysym in that keymap.
 */
#include "host/platform/kde/KwinWayland.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "fake-input-client.h"
#include "host/platform/wayland/ConnectorDisplays.h"
#include "xdg-output-client.h"
#include "zkde-screencast-client.h"

namespace zelto {

namespace {

// Evdev key numbers, which xkb keycodes exceed by 8.
constexpr std::uint32_t kLeftShift = 42;
constexpr std::uint32_t kRightAlt = 100;

// One per wl_output global; global is the registry name its removal is announced by. Held by
// unique_ptr so its address, given to the listeners, stays put while the vector grows.
struct OutputEntry {
    std::uint32_t global = 0;
    wl_output* proxy = nullptr;
    zxdg_output_v1* xdg = nullptr;
    KwinOutput output;
};

} // namespace

// Owned through a unique_ptr, so the pointer the listeners hold survives moves of the owner. ready
// turns true after the constructor's roundtrips, so only outputs added after that, or any removed,
// set changed.
struct KwinWayland::State {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    zxdg_output_manager_v1* xdgManager = nullptr;
    org_kde_kwin_fake_input* fake = nullptr;
    zkde_screencast_unstable_v1* cast = nullptr;
    wl_seat* seat = nullptr;
    wl_keyboard* keyboard = nullptr;
    std::vector<std::unique_ptr<OutputEntry>> entries;
    std::vector<KwinOutput> outputs;
    std::string keymap;
    bool ready = false;
    bool changed = false;

    // outputs is a copy of the entries in their order, so a reference from outputs() sees updates
    // only at the next refresh.
    void refresh() {
        outputs.clear();
        for (const auto& e : entries)
            outputs.push_back(e->output);
    }
    void addXdg(OutputEntry& e);
};

namespace {

// The position is logical once an xdg output reports its size; until then, or with no xdg output,
// wl_output's position stands in.
void outputGeometry(void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t,
                    std::int32_t, std::int32_t, const char*, const char*, std::int32_t) {
    auto* e = static_cast<OutputEntry*>(data);
    if (!e->xdg || e->output.logicalWidth == 0) {
        e->output.x = x;
        e->output.y = y;
    }
}
// Only the current mode's size is kept; the other modes kwin lists are ignored.
void outputMode(void* data, wl_output*, std::uint32_t flags, std::int32_t width,
                std::int32_t height, std::int32_t) {
    if (flags & WL_OUTPUT_MODE_CURRENT) {
        auto* e = static_cast<OutputEntry*>(data);
        e->output.pixelWidth = width;
        e->output.pixelHeight = height;
    }
}
void outputDone(void*, wl_output*) {}
// At least 1, so the divisions in displaysFromOutputs never divide by zero.
void outputScale(void* data, wl_output*, std::int32_t factor) {
    static_cast<OutputEntry*>(data)->output.scale = std::max(1, factor);
}
void outputName(void* data, wl_output*, const char* name) {
    static_cast<OutputEntry*>(data)->output.name = name;
}
void outputDescription(void* data, wl_output*, const char* description) {
    static_cast<OutputEntry*>(data)->output.description = description;
}
const wl_output_listener kOutputListener = {outputGeometry, outputMode, outputDone,
                                            outputScale,    outputName, outputDescription};

void xdgPosition(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
    auto* e = static_cast<OutputEntry*>(data);
    e->output.x = x;
    e->output.y = y;
}
void xdgSize(void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
    auto* e = static_cast<OutputEntry*>(data);
    e->output.logicalWidth = width;
    e->output.logicalHeight = height;
}
void xdgDone(void*, zxdg_output_v1*) {}
// wl_output's own name (version 4) is preferred; the xdg name only fills an empty one, and the
// description works the same way.
void xdgName(void* data, zxdg_output_v1*, const char* name) {
    auto* e = static_cast<OutputEntry*>(data);
    if (e->output.name.empty())
        e->output.name = name;
}
void xdgDescription(void* data, zxdg_output_v1*, const char* description) {
    auto* e = static_cast<OutputEntry*>(data);
    if (e->output.description.empty())
        e->output.description = description;
}
const zxdg_output_v1_listener kXdgListener = {xdgPosition, xdgSize, xdgDone, xdgName,
                                              xdgDescription};

// The fd is the client's to close whatever the format; strnlen keeps the copy within the mapping
// even if no terminator comes before its end.
void keyboardKeymap(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd,
                    std::uint32_t size) {
    auto* state = static_cast<KwinWayland::State*>(data);
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            const char* text = static_cast<const char*>(map);
            state->keymap.assign(text, ::strnlen(text, size));
            ::munmap(map, size);
        }
    }
    ::close(fd);
}
// Every listener slot needs a function; only the keymap is used.
void keyboardEnter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void keyboardLeave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void keyboardKey(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void keyboardModifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t,
                       std::uint32_t, std::uint32_t) {}
void keyboardRepeat(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
const wl_keyboard_listener kKeyboardListener = {keyboardKeymap, keyboardEnter,     keyboardLeave,
                                                keyboardKey,    keyboardModifiers, keyboardRepeat};

void seatCapabilities(void* data, wl_seat* seat, std::uint32_t caps) {
    auto* state = static_cast<KwinWayland::State*>(data);
    // One keyboard per connection, however often the capabilities are announced again.
    if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !state->keyboard) {
        state->keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(state->keyboard, &kKeyboardListener, state);
    }
}
void seatName(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener = {seatCapabilities, seatName};

// Each bound version is capped at what the generated bindings know. Globals arrive in any order,
// so an output seen before the xdg manager gets its xdg output when the manager comes (at the loop
// below), and one seen after gets it at once.
void globalAdded(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                 std::uint32_t version) {
    auto* state = static_cast<KwinWayland::State*>(data);
    if (std::strcmp(interface, wl_output_interface.name) == 0) {
        auto entry = std::make_unique<OutputEntry>();
        entry->global = name;
        entry->proxy = static_cast<wl_output*>(
            wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 4u)));
        wl_output_add_listener(entry->proxy, &kOutputListener, entry.get());
        state->addXdg(*entry);
        state->entries.push_back(std::move(entry));
        if (state->ready)
            state->changed = true;
    } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
        state->xdgManager = static_cast<zxdg_output_manager_v1*>(wl_registry_bind(
            registry, name, &zxdg_output_manager_v1_interface, std::min(version, 3u)));
        for (auto& e : state->entries)
            state->addXdg(*e);
    } else if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0) {
        state->fake = static_cast<org_kde_kwin_fake_input*>(wl_registry_bind(
            registry, name, &org_kde_kwin_fake_input_interface, std::min(version, 4u)));
    } else if (std::strcmp(interface, zkde_screencast_unstable_v1_interface.name) == 0) {
        state->cast = static_cast<zkde_screencast_unstable_v1*>(wl_registry_bind(
            registry, name, &zkde_screencast_unstable_v1_interface, std::min(version, 3u)));
    } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && !state->seat) {
        state->seat = static_cast<wl_seat*>(
            wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 5u)));
        wl_seat_add_listener(state->seat, &kSeatListener, state);
    }
}

// Names that are not outputs find no entry and are ignored. The xdg output goes before the
// wl_output it extends, and the snapshot is refreshed at once so outputs() stops listing it.
void globalRemoved(void* data, wl_registry*, std::uint32_t name) {
    auto* state = static_cast<KwinWayland::State*>(data);
    auto& entries = state->entries;
    const auto it = std::find_if(entries.begin(), entries.end(),
                                 [name](const auto& e) { return e->global == name; });
    if (it == entries.end())
        return;
    if ((*it)->xdg)
        zxdg_output_v1_destroy((*it)->xdg);
    wl_output_destroy((*it)->proxy);
    entries.erase(it);
    state->changed = true;
    state->refresh();
}

const wl_registry_listener kRegistryListener = {globalAdded, globalRemoved};

} // namespace

// Does nothing without a manager or when the entry already has one, so both callers in globalAdded
// can call it freely.
void KwinWayland::State::addXdg(OutputEntry& e) {
    if (!xdgManager || e.xdg)
        return;
    e.xdg = zxdg_output_manager_v1_get_xdg_output(xdgManager, e.proxy);
    zxdg_output_v1_add_listener(e.xdg, &kXdgListener, &e);
}

namespace {
// -1 before the first connection.
std::atomic<int> screenCastOffered{-1};
} // namespace

// nullopt until a KwinWayland has connected; afterwards the answer of the most recently
// constructed one, kept in an atomic as connections are made on several threads.
std::optional<bool> kwinOffersScreenCasts() {
    const int offered = screenCastOffered.load();
    if (offered < 0)
        return std::nullopt;
    return offered == 1;
}

std::string kwinGrantMissing(const std::string& interface) {
    return "kwin does not grant " + interface +
           " to the host: install its desktop entry (scripts/install-desktop-entry.sh PATH) so "
           "that it lists the host's path, then restart the host";
}

KwinWayland::KwinWayland() : state_(std::make_unique<State>()) {
    state_->display = wl_display_connect(nullptr);
    if (!state_->display)
        throw KwinError("cannot connect to the Wayland compositor");
    state_->registry = wl_display_get_registry(state_->display);
    wl_registry_add_listener(state_->registry, &kRegistryListener, state_.get());
    // Globals, then the outputs' and the seat's first events, then the keyboard's keymap.
    for (int i = 0; i < 3; ++i)
        if (wl_display_roundtrip(state_->display) < 0) {
            // A constructor that throws runs no destructor, so the connection is closed here.
            wl_display_disconnect(state_->display);
            state_->display = nullptr;
            throw KwinError("the Wayland compositor closed the connection");
        }
    // ready is set only now, so outputs found by the initial roundtrips do not count as a change.
    state_->refresh();
    state_->ready = true;
    screenCastOffered.store(state_->cast ? 1 : 0);
}

KwinWayland::~KwinWayland() {
    if (!state_->display)
        return;
    // Child proxies are destroyed before the registry, and the requests are flushed so kwin
    // receives them before the disconnect.
    for (auto& e : state_->entries) {
        if (e->xdg)
            zxdg_output_v1_destroy(e->xdg);
        wl_output_destroy(e->proxy);
    }
    if (state_->keyboard)
        wl_keyboard_destroy(state_->keyboard);
    if (state_->seat)
        wl_seat_destroy(state_->seat);
    if (state_->fake)
        org_kde_kwin_fake_input_destroy(state_->fake);
    if (state_->cast)
        zkde_screencast_unstable_v1_destroy(state_->cast);
    if (state_->xdgManager)
        zxdg_output_manager_v1_destroy(state_->xdgManager);
    wl_registry_destroy(state_->registry);
    wl_display_flush(state_->display);
    wl_display_disconnect(state_->display);
}

const std::vector<KwinOutput>& KwinWayland::outputs() const {
    return state_->outputs;
}
// The index matches outputs() as of the last refresh; out of range gives nullptr.
wl_output* KwinWayland::outputProxy(std::size_t i) const {
    return i < state_->entries.size() ? state_->entries[i]->proxy : nullptr;
}
org_kde_kwin_fake_input* KwinWayland::fakeInput() const {
    return state_->fake;
}
zkde_screencast_unstable_v1* KwinWayland::screencast() const {
    return state_->cast;
}
const std::string& KwinWayland::keymap() const {
    return state_->keymap;
}
bool KwinWayland::outputsChanged() const {
    return state_->changed;
}
// True once the connection has a fatal error, after which every request fails.
bool KwinWayland::broken() const {
    return wl_display_get_error(state_->display) != 0;
}
wl_display* KwinWayland::display() const {
    return state_->display;
}

// Refreshes even after a failure, so the snapshot matches whatever was dispatched.
bool KwinWayland::roundtrip() {
    const bool ok = wl_display_roundtrip(state_->display) >= 0;
    state_->refresh();
    return ok;
}

// Never blocks: prepare_read is retried while queued events remain, dispatching them; the socket
// is read only if poll with a zero timeout finds data, and otherwise the read is cancelled, as
// every successful prepare_read must be followed by a read or a cancel. Returns false on a
// connection error.
bool KwinWayland::poll() {
    wl_display* d = state_->display;
    while (wl_display_prepare_read(d) != 0)
        if (wl_display_dispatch_pending(d) < 0)
            return false;
    wl_display_flush(d);
    pollfd p{wl_display_get_fd(d), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
        if (wl_display_read_events(d) < 0)
            return false;
    } else {
        wl_display_cancel_read(d);
    }
    const bool ok = wl_display_dispatch_pending(d) >= 0;
    state_->refresh();
    return ok;
}

// Outputs without a current mode are skipped. The logical size comes from xdg when known, else
// pixels over the integer scale: 3840x2160 at logical 2560x1440 gives scale 1.5; without xdg and
// scale 2 it gives 1920x1080 and scale 2.0.
std::vector<ContentDisplay> displaysFromOutputs(const std::vector<KwinOutput>& outputs) {
    std::vector<ContentDisplay> displays;
    for (const auto& o : outputs) {
        if (o.pixelWidth <= 0 || o.pixelHeight <= 0)
            continue;
        ContentDisplay d;
        // The id depends only on the connector name, so the same output keeps its id across
        // connections.
        d.id = displayIDForConnector(o.name);
        d.name = o.name;
        const int width = o.logicalWidth > 0 ? o.logicalWidth : o.pixelWidth / o.scale;
        const int height = o.logicalHeight > 0 ? o.logicalHeight : o.pixelHeight / o.scale;
        d.bounds = Rect{static_cast<double>(o.x), static_cast<double>(o.y),
                        static_cast<double>(width), static_cast<double>(height)};
        d.pixelWidth = o.pixelWidth;
        d.pixelHeight = o.pixelHeight;
        // Fractional scales show only as logical sizes smaller than the mode.
        d.scale = width > 0 ? static_cast<double>(o.pixelWidth) / width : 1.0;
        d.desktopScale = d.scale;
        displays.push_back(std::move(d));
    }
    // The main display is the one at the origin, else the first listed; an empty list has none.
    auto main = std::find_if(displays.begin(), displays.end(), [](const ContentDisplay& d) {
        return d.bounds.x == 0 && d.bounds.y == 0;
    });
    if (main == displays.end())
        main = displays.begin();
    if (main != displays.end())
        main->isMain = true;
    return displays;
}

// Finds the key and modifier keys that type keysym in the keymap's first layout, preferring the
// fewest modifiers; nullopt for an empty keymap, one xkb cannot compile, or a keysym no reachable
// level yields.
std::optional<KeyPlacement> placeKeysym(const std::string& keymapText, std::uint32_t keysym) {
    if (keymapText.empty())
        return std::nullopt;
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (!context)
        return std::nullopt;
    xkb_keymap* keymap = xkb_keymap_new_from_string(
        context, keymapText.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    std::optional<KeyPlacement> best;
    std::size_t bestCost = 0;
    if (keymap) {
        const xkb_mod_index_t shift = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
        const xkb_mod_index_t level3 = xkb_keymap_mod_get_index(keymap, "Mod5");
        // The key that shifts to level three, where the keymap has one: the right Alt key
        // where it does (AltGr), else the first that does.
        std::optional<std::uint32_t> level3Key;
        const xkb_keycode_t min = xkb_keymap_min_keycode(keymap);
        const xkb_keycode_t max = xkb_keymap_max_keycode(keymap);
        // xkb keycodes below 8 have no evdev number; code - 8 converts the rest.
        for (xkb_keycode_t code = std::max<xkb_keycode_t>(min, 8); code <= max; ++code) {
            const xkb_keysym_t* syms = nullptr;
            // The first ISO_Level3_Shift key wins unless right Alt is one: with keys 92 and 100
            // both on level three, 100 is kept; once right Alt is chosen, no later key replaces
            // it.
            if (xkb_keymap_key_get_syms_by_level(keymap, code, 0, 0, &syms) == 1 &&
                syms[0] == XKB_KEY_ISO_Level3_Shift && (!level3Key || code - 8 == kRightAlt))
                level3Key = code - 8;
        }
        for (xkb_keycode_t code = std::max<xkb_keycode_t>(min, 8); code <= max; ++code) {
            const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, code, 0);
            for (xkb_level_index_t level = 0; level < levels; ++level) {
                const xkb_keysym_t* syms = nullptr;
                if (xkb_keymap_key_get_syms_by_level(keymap, code, 0, level, &syms) != 1 ||
                    syms[0] != keysym)
                    continue;
                // Each mask is one modifier combination that reaches this level; up to 8 are read.
                xkb_mod_mask_t masks[8];
                const std::size_t n =
                    xkb_keymap_key_get_mods_for_level(keymap, code, 0, level, masks, 8);
                for (std::size_t m = 0; m < n; ++m) {
                    KeyPlacement placement{code - 8, {}};
                    xkb_mod_mask_t rest = masks[m];
                    // The Shift bit is pressed with the left Shift key.
                    if (shift != XKB_MOD_INVALID && (rest & (1u << shift))) {
                        placement.modifiers.push_back(kLeftShift);
                        rest &= ~(1u << shift);
                    }
                    // The Mod5 bit can only be pressed through the level-three key; with none
                    // found the bit stays and the combination is dropped below.
                    if (level3 != XKB_MOD_INVALID && (rest & (1u << level3)) && level3Key) {
                        placement.modifiers.push_back(*level3Key);
                        rest &= ~(1u << level3);
                    }
                    // A combination needing any modifier that cannot be pressed this way is
                    // skipped.
                    if (rest != 0)
                        continue;
                    // Strictly fewer: on a tie the first found, at the lowest keycode and level,
                    // stays.
                    if (!best || placement.modifiers.size() < bestCost) {
                        bestCost = placement.modifiers.size();
                        best = std::move(placement);
                    }
                }
            }
        }
        xkb_keymap_unref(keymap);
    }
    xkb_context_unref(context);
    return best;
}

} // namespace zelto
