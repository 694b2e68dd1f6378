#pragma once
// Whether an X display can be opened: the desktop application needs one, and the host can show
// and stream the screen only through one.
namespace zelto {

// Opens and closes a connection to $DISPLAY; false when none is set or no server answers. Any
// thread.
bool x11DisplayOpens();

} // namespace zelto
