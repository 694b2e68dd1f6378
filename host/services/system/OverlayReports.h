#pragma once
// The reachability report built from what the overlay tools print: `tailscale status --json`,
// `zerotier-cli -j info` and `zerotier-cli -j listnetworks`. Each function is the whole rule for
// one tool; output that is missing or not the expected JSON leads to the next rule.
//
// Threads: pure functions; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/models/Network.h"

namespace zelto {

// Where a user without an overlay network is sent to install one.
inline constexpr const char* kTailscaleDownloadURL = "https://tailscale.com/download/linux";

// What every report carries besides the overlay's own findings.
struct ReachabilityBasics {
    std::vector<std::string> lanAddresses;
    std::uint16_t sessionPort = 0;
    std::uint16_t relayPort = 0;
    std::optional<std::string> computerName; // absent when the machine has no name
};

// Tailscale's report, or nothing when Tailscale is absent. `installed`: the tool was found;
// `status`: what `status --json` printed when it succeeded with some output.
std::optional<NetworkStatus> tailscaleReport(bool installed,
                                             const std::optional<std::string>& status,
                                             const ReachabilityBasics& basics);

// ZeroTier's report, or nothing when `info` is not a JSON object. `networks` is the output of
// `listnetworks`, asked only when `info` was usable.
std::optional<NetworkStatus> zeroTierReport(const std::optional<std::string>& info,
                                            const std::optional<std::string>& networks,
                                            const ReachabilityBasics& basics);

// The report when neither overlay is present.
NetworkStatus noOverlayReport(const ReachabilityBasics& basics);

} // namespace zelto
