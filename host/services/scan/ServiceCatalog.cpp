/*
 * Joins the scanner's snapshot with the custom rows, scanned rows first; with no CustomServices
 * set, the scanned list is returned as is.
 */
#include "host/services/scan/ServiceCatalog.h"

#include <iterator>
#include <utility>

namespace zelto {

ServiceCatalog::ServiceCatalog(std::shared_ptr<ServiceScanner> scanner, CustomServices custom)
    : scanner_(std::move(scanner)), custom_(std::move(custom)) {}

std::vector<ServiceDescriptor> ServiceCatalog::services() const {
    return withCustom(scanner_->services());
}

std::vector<ServiceDescriptor>
ServiceCatalog::withCustom(std::vector<ServiceDescriptor> scanned) const {
    if (!custom_)
        return scanned;
    return joined(std::move(scanned), custom_());
}

std::vector<ServiceDescriptor> ServiceCatalog::joined(std::vector<ServiceDescriptor> scanned,
                                                      std::vector<ServiceDescriptor> custom) {
    scanned.insert(scanned.end(), std::make_move_iterator(custom.begin()),
                   std::make_move_iterator(custom.end()));
    return scanned;
}

// Built from a fresh services() on each call, so a port listed twice counts once and the set
// follows the latest scan.
std::set<std::uint16_t> ServiceCatalog::ports() const {
    std::set<std::uint16_t> ports;
    for (const auto& service : services())
        ports.insert(service.port);
    return ports;
}

} // namespace zelto
