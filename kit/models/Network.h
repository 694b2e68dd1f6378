#pragma once
// How the host can be reached (overlay network and local addresses), and the round-trip probe the
// client sends and the host returns unchanged. Plain values.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/json/Json.h"

namespace zelto {

enum class OverlayKind { tailscale, zerotier, none };
ZELTO_STRING_ENUM(OverlayKind, tailscale, zerotier, none)

enum class OverlayHealth { online, notReady, notInstalled };
ZELTO_STRING_ENUM(OverlayHealth, online, notReady, notInstalled)

// The reachability report. The network-status provider relies on equality to notice a change.
struct NetworkStatus {
    OverlayKind overlay = OverlayKind::none;
    OverlayHealth health = OverlayHealth::notInstalled;
    std::optional<std::string> magicDNSName = std::nullopt;
    std::optional<std::string> shortName = std::nullopt;
    std::vector<std::string> overlayAddresses;
    std::vector<std::string> lanAddresses;
    std::uint16_t sessionPort = 0;
    std::uint16_t relayPort = 0;
    std::optional<std::string> guidance = std::nullopt;
    std::optional<Url> actionURL = std::nullopt;

    // The address a remote client should use: the overlay DNS name when present (even when
    // empty), else the first overlay address, else none. LAN addresses are never consulted.
    std::optional<std::string> preferredRemoteAddress() const {
        if (magicDNSName)
            return magicDNSName;
        if (!overlayAddresses.empty())
            return overlayAddresses.front();
        return std::nullopt;
    }
};
ZELTO_RECORD(NetworkStatus, overlay, health, magicDNSName, shortName, overlayAddresses,
             lanAddresses, sessionPort, relayPort, guidance, actionURL)

// A round-trip probe; `padding` only gives the probe its size and is never interpreted.
struct EchoProbe {
    std::uint32_t seq = 0;
    std::uint64_t clientMicros = 0;
    Bytes padding;
};
ZELTO_RECORD(EchoProbe, seq, clientMicros, padding)

} // namespace zelto
