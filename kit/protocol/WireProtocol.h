#pragma once
// Protocol-wide constants shared by host and client.
#include <cstdint>
#include <string_view>

namespace zelto::WireProtocol {

// The protocol version carried by hello and helloAck; the host speaks only this one.
inline constexpr std::uint32_t kVersion = 4;
// The default TCP session port.
inline constexpr std::uint16_t kDefaultPort = 47900;
// The Bonjour service type under which the host advertises its session port.
inline constexpr std::string_view kBonjourType = "_zelto._tcp";
// The largest frame payload a receiver accepts (32 MiB); exactly this many bytes is allowed.
inline constexpr std::uint32_t kMaxFrameLength = 33554432;

} // namespace zelto::WireProtocol
