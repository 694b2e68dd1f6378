#pragma once
// Synthetic input on a KDE Plasma (kwin) Wayland desktop through kwin's fake input, which kwin
// grants only to a program its installed desktop entry names. The poster's rules are the Wayland
// poster's (WaylandEventPoster: buttons, scrolls, keys by evdev code, an event's flags for that
// event alone, a first key that cannot be lost); this is the session it drives:
// - pointer positions: absolute motions in kwin's global logical coordinates;
// - scrolls: wheel steps as 15 units of the axis each (what one notch of a real wheel moves),
//   smooth distances as they are;
// - typed text: fake input has no keysym request, so a keysym is typed through the key of kwin's
//   keymap that carries it, with Shift and/or the level-three shift key held for its level; a
//   character no key carries is dropped.
// The session counts as ended when the connection broke or an output came or went.
//
// Threads: as WaylandEventPoster.
#include <memory>

#include "host/platform/wayland/WaylandEventPoster.h"

namespace zelto {

class KwinWayland;

// Opens the fake-input session on $WAYLAND_DISPLAY; throws KwinError (with what to install when
// kwin does not grant fake input).
std::unique_ptr<RemoteInputSession> openKwinInputSession();
// The session over a connection of the caller's making (the tests').
std::unique_ptr<RemoteInputSession> kwinInputSessionOn(std::unique_ptr<KwinWayland> connection);

// The poster of a KDE Plasma Wayland session.
std::shared_ptr<EventPoster> makeKdeEventPoster();

} // namespace zelto
