#pragma once
// The services a client may reach: the scanned local web services followed by the user's own
// custom services. One answer for the service list sent to clients and for the relay's allowlist,
// so the two can never disagree about what is reachable.
//
// The custom rows come from the extras store, which lives beside the agents; the catalog reads
// them through `CustomServices` so this library needs no part of the agents'.
//
// Threads: every call may come from any thread and waits on no queue. The scanner's list and the
// custom rows are both published snapshots, so the relay can ask on every request without queueing
// behind a scan or a store write.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "host/services/scan/ServiceScanner.h"
#include "kit/models/Agents.h"

namespace zelto {

class ServiceCatalog {
public:
    // The user's custom services as rows of the list, in list order; must not wait on a queue.
    using CustomServices = std::function<std::vector<ServiceDescriptor>()>;

    ServiceCatalog(std::shared_ptr<ServiceScanner> scanner, CustomServices custom);

    ServiceCatalog(const ServiceCatalog&) = delete;
    ServiceCatalog& operator=(const ServiceCatalog&) = delete;

    // The scanner's current list, then the custom services.
    std::vector<ServiceDescriptor> services() const;
    // `scanned` (a list the scanner just published, before `services` may see it), then the
    // custom services.
    std::vector<ServiceDescriptor> withCustom(std::vector<ServiceDescriptor> scanned) const;
    // The one way the two are put together: the scanned rows, then the custom ones.
    static std::vector<ServiceDescriptor> joined(std::vector<ServiceDescriptor> scanned,
                                                 std::vector<ServiceDescriptor> custom);
    // The ports of `services()`: what the relay lets a client reach.
    std::set<std::uint16_t> ports() const;

private:
    const std::shared_ptr<ServiceScanner> scanner_;
    const CustomServices custom_;
};

} // namespace zelto
