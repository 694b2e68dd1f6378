#pragma once
// Protocol-wide constants shared by host and client.
#include <cstdint>
#include <string_view>

namespace zelto::WireProtocol {

// The protocol version carried by hello and helloAck; the host speaks only this one.
inline constexpr std::uint32_t kVersion = 4;
// The TCP session port (a host may be configured to another, the client's default is this one).
inline constexpr std::uint16_t kSessionPort = 47900;
// The TCP port of the authenticating HTTP relay to the host's loopback web services.
inline constexpr std::uint16_t kRelayPort = 47901;
// The Bonjour service type under which the host advertises its session port.
inline constexpr std::string_view kBonjourType = "_zelto._tcp";
// The largest frame payload a receiver accepts (32 MiB); exactly this many bytes is allowed.
inline constexpr std::uint32_t kMaxFrameLength = 33554432;

} // namespace zelto::WireProtocol
