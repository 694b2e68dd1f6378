#pragma once
// The client side of the virtual keyboard protocol (zwp_virtual_keyboard_manager_v1 and
// zwp_virtual_keyboard_v1, version 1), which no Debian 12 package ships as XML: the interface
// tables libwayland marshals by and one function per request, as the scanner would make them.
//
// The manager: create_virtual_keyboard(seat, new_id) (opcode 0); it fails with `unauthorized`
// when the compositor refuses this client. The keyboard: keymap(format, fd, size) (0),
// key(time, key, state) (1), modifiers(depressed, latched, locked, group) (2), destroy (3); a key
// or modifiers before a keymap is the `no_keymap` error. Neither sends events.
//
// Threads: as libwayland's proxies.
#include <wayland-client.h>

#include <cstdint>

struct zwp_virtual_keyboard_manager_v1;
struct zwp_virtual_keyboard_v1;

namespace zelto {

extern const wl_interface zwpVirtualKeyboardManagerInterface;
extern const wl_interface zwpVirtualKeyboardInterface;

enum class VirtualKeyboardManagerError : std::uint32_t { unauthorized = 0 };
enum class VirtualKeyboardError : std::uint32_t { noKeymap = 0 };

zwp_virtual_keyboard_v1* createVirtualKeyboard(zwp_virtual_keyboard_manager_v1* manager,
                                               wl_seat* seat);
// `format` is a wl_keyboard keymap format; `fd` is read by the compositor, the caller keeps it.
void virtualKeyboardKeymap(zwp_virtual_keyboard_v1* keyboard, std::uint32_t format, int fd,
                           std::uint32_t size);
// `state` is a wl_keyboard key state; `key` an evdev code.
void virtualKeyboardKey(zwp_virtual_keyboard_v1* keyboard, std::uint32_t time, std::uint32_t key,
                        std::uint32_t state);
void virtualKeyboardModifiers(zwp_virtual_keyboard_v1* keyboard, std::uint32_t depressed,
                              std::uint32_t latched, std::uint32_t locked, std::uint32_t group);
void destroyVirtualKeyboard(zwp_virtual_keyboard_v1* keyboard);
// The manager has no destructor request: this forgets the proxy.
void releaseVirtualKeyboardManager(zwp_virtual_keyboard_manager_v1* manager);

} // namespace zelto
