#pragma once
// Synthetic input on a GNOME (mutter) Wayland desktop through the compositor's remote-desktop
// service, in a session of the poster's own that records every monitor. The rules are the
// Wayland poster's (WaylandEventPoster); the session gives it mutter's displays and streams.
//
// Threads: as WaylandEventPoster.
#include <memory>

#include "host/platform/EventPoster.h"

namespace zelto {

// The poster of a GNOME Wayland session.
std::shared_ptr<EventPoster> makeGnomeEventPoster();

} // namespace zelto
