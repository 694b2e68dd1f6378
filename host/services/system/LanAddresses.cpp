/*
 * Lists the interfaces' IPv4 addresses, keeping those on interfaces whose names pass
 * `isLanInterfaceName` and whose addresses pass `isReportedLanAddress`, as dotted text.
 */
#include "host/services/system/LanAddresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

namespace zelto {

bool isLanInterfaceName(std::string_view name) {
    return name.starts_with("en") || name.starts_with("eth") || name.starts_with("wl");
}

bool isReportedLanAddress(std::uint32_t address) {
    const bool overlay = (address & 0xFFC00000u) == 0x64400000u;   // 100.64.0.0/10
    const bool loopback = (address & 0xFF000000u) == 0x7F000000u;  // 127.0.0.0/8
    const bool linkLocal = (address & 0xFFFF0000u) == 0xA9FE0000u; // 169.254.0.0/16
    return !overlay && !loopback && !linkLocal;
}

std::vector<std::string> lanAddresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return out;
    // Entries without an address, or with an IPv6 or link-layer one, are skipped.
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name ||
            !isLanInterfaceName(i->ifa_name))
            continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if (!isReportedLanAddress(ntohl(in->sin_addr.s_addr)))
            continue;
        char text[INET_ADDRSTRLEN] = {};
        if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) || text[0] == '\0')
            continue;
        // An address met again, on another entry or interface, is kept once, at its first place.
        if (std::find(out.begin(), out.end(), text) == out.end())
            out.emplace_back(text);
    }
    ::freeifaddrs(list);
    return out;
}

} // namespace zelto
