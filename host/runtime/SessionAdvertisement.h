#pragma once
// The DNS-SD advertisement of the session port while a listener holds it: the instance name is
// the computer's name (read afresh each time, so a renamed machine is advertised by its new
// name), the type is the protocol's. Withdrawing what was never advertised does nothing.
//
// Threads: none of its own; the connection server calls it on its queue only. The advertiser
// returns at once (registration happens in the background).
#include <cstdint>
#include <memory>

#include "host/platform/BonjourAdvertiser.h"
#include "host/platform/HostIdentity.h"

namespace zelto {

class SessionAdvertisement {
public:
    // Nothing is advertised when `enabled` is false or there is no advertiser. Without an identity
    // the name is kFallbackHostName.
    SessionAdvertisement(std::shared_ptr<BonjourAdvertiser> advertiser, bool enabled,
                         std::shared_ptr<HostIdentity> identity);

    void advertise(std::uint16_t port);
    void withdraw();

private:
    const std::shared_ptr<BonjourAdvertiser> advertiser_;
    const bool enabled_;
    const std::shared_ptr<HostIdentity> identity_;
    bool advertised_ = false;
};

} // namespace zelto
