#pragma once
// The X11 startup notification a launcher begins when it starts a program (DESKTOP_STARTUP_ID):
// it shows a busy pointer until the program says the start is over. A second start ends at once
// without a window of its own, so the running host, which shows its panel for it, says so in its
// place: the "remove" message for that id, as the freedesktop startup-notification protocol has
// it (client messages of 20 bytes to the root window).
//
// Threads: main thread (Qt's X connection).
#include <array>
#include <string>
#include <vector>

namespace zelto::StartupNotification {

// `remove: ID=<id>`, the id quoted and escaped when it holds a quote or a backslash.
std::string removeMessage(const std::string& id);
// The message's bytes with their closing NUL in pieces of 20, the last padded with NULs.
std::vector<std::array<char, 20>> pieces(const std::string& message);
// Sends the remove message for `id` over the application's X connection; nothing without one.
void complete(const std::string& id);

} // namespace zelto::StartupNotification
