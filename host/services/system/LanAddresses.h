#pragma once
// The machine's IPv4 addresses on its wired and wireless interfaces (names beginning "en", "eth"
// or "wl"), in the order the system lists them, without duplicates and without overlay
// (100.64.0.0/10), loopback (127.0.0.0/8) or link-local (169.254.0.0/16) addresses.
//
// Reads the interfaces of the calling thread's network namespace; any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelto {

// Empty when the interfaces cannot be listed.
std::vector<std::string> lanAddresses();

bool isLanInterfaceName(std::string_view name);
// `address` in host byte order.
bool isReportedLanAddress(std::uint32_t address);

} // namespace zelto
