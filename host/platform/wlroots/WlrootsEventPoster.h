#pragma once
// Synthetic input on a wlroots compositor (sway and its kin) through a virtual pointer
// (zwlr_virtual_pointer_v1) and a virtual keyboard (zwp_virtual_keyboard_v1) of the host's own.
// The poster's rules are the Wayland poster's (WaylandEventPoster: buttons, scrolls, keys by evdev
// code, an event's flags for that event alone, a first key that cannot be lost); this is the
// session it drives:
// - pointer positions: absolute motions over the output layout, whose extent is the bounding box
//   of the outputs sway's IPC reports (in eighths of a point, so positions on scaled outputs land
//   on their pixels), each followed by a frame;
// - scrolls: wheel steps as discrete steps of 15 units of the axis each (what one notch of a real
//   wheel moves), smooth distances as finger scrolls;
// - keys: by evdev code through the keyboard's own keymap (VirtualKeymap: the US layout);
// - typed text: the key and level of that keymap that carry the character, the level's
//   modifiers set for that key alone and the keys' own modifiers put back after it; a character
//   no key carries goes to a spare key, the keymap being uploaded again first.
// The keymap is uploaded (and awaited) before any key: a key the compositor gets before its
// keyboard has a keymap is a protocol error.
// Keys lost to a new keyboard: where the virtual keyboard is the seat's only keyboard (a headless
// compositor, a desktop driven only from afar), the seat gains the keyboard capability when it is
// made, and the focused application takes up a keyboard (and is told it has the focus) only once
// it has read that; keys the compositor handles before then go nowhere. So the keyboard is made
// once, when the poster starts (long before a client's first key), and kept: the session counts
// as ended only when the connection broke, and a change of outputs is read again in place.
//
// Threads: as WaylandEventPoster.
#include <memory>

#include "host/platform/wayland/WaylandEventPoster.h"

namespace zelto {

// Opens the session on $WAYLAND_DISPLAY; throws WlrootsError naming what the compositor lacks.
std::unique_ptr<RemoteInputSession> openWlrootsInputSession();

// The poster of a wlroots Wayland session.
std::shared_ptr<EventPoster> makeWlrootsEventPoster();

} // namespace zelto
