#pragma once
// Advertises the session port on the local network by DNS-SD (multicast DNS), so clients find the
// host without typing an address.
//
// Threads: `advertise` and `withdraw` from any thread, returning at once; the registration runs
// in the background on the advertiser's own thread (Avahi's loop on Linux).
// `bonjourInstanceName` is pure.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelto {

// The longest service instance name DNS-SD allows, in bytes (one DNS label).
inline constexpr std::size_t kBonjourMaxNameBytes = 63;

// The instance name for a computer name: invalid UTF-8 replaced by U+FFFD, then cut to at most 63
// bytes without splitting a character; kFallbackHostName when that leaves nothing.
std::string bonjourInstanceName(std::string_view computerName);

class BonjourAdvertiser {
public:
    virtual ~BonjourAdvertiser() = default;

    // Starts advertising one service of `type` (e.g. "_zelto._tcp") in the default domain, without
    // a TXT record, replacing whatever this advertiser advertised before. `name` goes through
    // bonjourInstanceName() again, so an empty or over-long name can never make the registration
    // fail. Returns at once: registration, renaming after a name conflict and waiting for a daemon
    // that is not running yet happen in the background. Never throws, never stops the host.
    // Callable from any thread.
    virtual void advertise(const std::string& name, const std::string& type,
                           std::uint16_t port) = 0;

    // Withdraws the advertisement, if any. Callable from any thread; a no-op when nothing is
    // advertised.
    virtual void withdraw() = 0;
};

} // namespace zelto
