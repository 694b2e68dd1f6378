#include "host/platform/wlroots/VirtualKeyboardProtocol.h"

namespace zelto {
namespace {

enum KeyboardRequest : std::uint32_t { kKeymap = 0, kKey = 1, kModifiers = 2, kDestroy = 3 };
enum ManagerRequest : std::uint32_t { kCreateVirtualKeyboard = 0 };

// Argument types of each request, for the arguments that are objects (others are null).
const wl_interface* kNoTypes[] = {nullptr, nullptr, nullptr, nullptr};
const wl_interface* kCreateTypes[] = {&wl_seat_interface, &zwpVirtualKeyboardInterface};

// Signatures: u = uint, h = fd, o = object, n = new id.
const wl_message kKeyboardRequests[] = {
    {"keymap", "uhu", kNoTypes},
    {"key", "uuu", kNoTypes},
    {"modifiers", "uuuu", kNoTypes},
    {"destroy", "", kNoTypes},
};
const wl_message kManagerRequests[] = {
    {"create_virtual_keyboard", "on", kCreateTypes},
};

wl_proxy* proxy(void* object) {
    return static_cast<wl_proxy*>(object);
}

} // namespace

const wl_interface zwpVirtualKeyboardInterface = {
    "zwp_virtual_keyboard_v1", 1, 4, kKeyboardRequests, 0, nullptr,
};
const wl_interface zwpVirtualKeyboardManagerInterface = {
    "zwp_virtual_keyboard_manager_v1", 1, 1, kManagerRequests, 0, nullptr,
};

zwp_virtual_keyboard_v1* createVirtualKeyboard(zwp_virtual_keyboard_manager_v1* manager,
                                               wl_seat* seat) {
    return reinterpret_cast<zwp_virtual_keyboard_v1*>(
        wl_proxy_marshal_flags(proxy(manager), kCreateVirtualKeyboard, &zwpVirtualKeyboardInterface,
                               wl_proxy_get_version(proxy(manager)), 0, seat, nullptr));
}

void virtualKeyboardKeymap(zwp_virtual_keyboard_v1* keyboard, std::uint32_t format, int fd,
                           std::uint32_t size) {
    wl_proxy_marshal_flags(proxy(keyboard), kKeymap, nullptr, wl_proxy_get_version(proxy(keyboard)),
                           0, format, fd, size);
}

void virtualKeyboardKey(zwp_virtual_keyboard_v1* keyboard, std::uint32_t time, std::uint32_t key,
                        std::uint32_t state) {
    wl_proxy_marshal_flags(proxy(keyboard), kKey, nullptr, wl_proxy_get_version(proxy(keyboard)), 0,
                           time, key, state);
}

void virtualKeyboardModifiers(zwp_virtual_keyboard_v1* keyboard, std::uint32_t depressed,
                              std::uint32_t latched, std::uint32_t locked, std::uint32_t group) {
    wl_proxy_marshal_flags(proxy(keyboard), kModifiers, nullptr,
                           wl_proxy_get_version(proxy(keyboard)), 0, depressed, latched, locked,
                           group);
}

void destroyVirtualKeyboard(zwp_virtual_keyboard_v1* keyboard) {
    wl_proxy_marshal_flags(proxy(keyboard), kDestroy, nullptr,
                           wl_proxy_get_version(proxy(keyboard)), WL_MARSHAL_FLAG_DESTROY);
}

void releaseVirtualKeyboardManager(zwp_virtual_keyboard_manager_v1* manager) {
    wl_proxy_destroy(proxy(manager));
}

} // namespace zelto
