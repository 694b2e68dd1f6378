#pragma once
// Whether this process finds a D-Bus session bus without starting one. libdbus, which the
// toolkit uses, starts a bus of its own (dbus-launch and a dbus-daemon, which outlive the process
// that caused them) when DBUS_SESSION_BUS_ADDRESS is unset, no user bus listens at
// $XDG_RUNTIME_DIR/bus and an X display is there. The host starts nothing it does not end: where
// the session has no bus, it runs without one.
namespace zelto::SessionBus {

// `address` is DBUS_SESSION_BUS_ADDRESS (null: unset), `runtimeFolder` XDG_RUNTIME_DIR (null:
// unset). True when an address is given, or when $XDG_RUNTIME_DIR/bus is a socket of this user,
// as libdbus looks for it.
bool findable(const char* address, const char* runtimeFolder);

// An address that libdbus refuses at once as of an unknown kind: connecting fails, and no bus is
// started in its place.
inline constexpr const char* kNoBus = "disabled:";

} // namespace zelto::SessionBus
