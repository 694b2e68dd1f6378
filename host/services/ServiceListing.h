#pragma once
// What the service scanner reads, as pure functions: the listening TCP sockets in the output of
// `lsof -nP -iTCP -sTCP:LISTEN`, and the title of an HTML page.
//
// Threads: none of their own; callable from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto {

// One port that a process listens on, bound to the loopback address or to every address.
struct ServiceListener {
    std::uint16_t port = 0;
    std::string processName;
    std::int32_t pid = 0;
    bool loopbackOnly = false;

    friend bool operator==(const ServiceListener&, const ServiceListener&) = default;
};

// The listeners of the whole `lsof` output (its first line is the heading), one per port, sorted
// by port. Sockets bound to one other address only are left out. On one port a socket on every
// address wins over loopback ones (the first such row wins), and among loopback sockets the last
// row wins. Output that is not UTF-8 gives nothing.
std::vector<ServiceListener> parseLsofListeners(std::string_view output);

// The text of the first <title ...>...</title> element (names in any case, the text without "<"),
// trimmed of white space and line breaks; nothing when there is none or it is empty. Character
// references stay as written.
std::optional<std::string> extractPageTitle(std::string_view html);

} // namespace zelto
