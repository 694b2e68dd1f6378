/*
 * Advertises the session port only when enabled and an advertiser exists, and remembers whether it
 * did so that withdraw undoes only a real advertisement.
 */
#include "host/runtime/SessionAdvertisement.h"

#include <string>
#include <utility>

#include "kit/protocol/WireProtocol.h"

namespace zelto {

SessionAdvertisement::SessionAdvertisement(std::shared_ptr<BonjourAdvertiser> advertiser,
                                           bool enabled, std::shared_ptr<HostIdentity> identity)
    : advertiser_(std::move(advertiser)), enabled_(enabled), identity_(std::move(identity)) {}

void SessionAdvertisement::advertise(std::uint16_t port) {
    if (!enabled_ || !advertiser_)
        return;
    // With no identity the empty name goes to bonjourInstanceName.
    const std::string computerName = identity_ ? identity_->computerName() : "";
    advertiser_->advertise(bonjourInstanceName(computerName),
                           std::string(WireProtocol::kBonjourType), port);
    advertised_ = true;
}

void SessionAdvertisement::withdraw() {
    if (!advertised_)
        return;
    // Cleared before withdrawing, so a second withdraw returns at once.
    advertised_ = false;
    advertiser_->withdraw();
}

} // namespace zelto
