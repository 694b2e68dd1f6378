/*
 * Derives stable display ids from connector names and picks the display under, or nearest to, a
 * global point.
 */
#include "host/platform/wayland/ConnectorDisplays.h"

#include <limits>

namespace zelto {

std::uint32_t displayIDForConnector(std::string_view connector) {
    // FNV-1a: the same connector gives the same id in every run and on every host.
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : connector) {
        hash ^= c;
        hash *= 16777619u;
    }
    // Zero is mapped to 1 to keep ids non-zero, so a name hashing to 0 shares its id with one
    // hashing to 1.
    return hash == 0 ? 1 : hash;
}

const ConnectorDisplay* displayForPoint(const std::vector<ConnectorDisplay>& displays, double x,
                                        double y) {
    const ConnectorDisplay* nearest = nullptr;
    double best = std::numeric_limits<double>::infinity();
    for (const auto& d : displays) {
        const Rect& b = d.display.bounds;
        // The right and bottom edges are exclusive: with b.x = 0 and width = 100, x = 100 gives dx
        // = 1.
        const double dx = x < b.x ? b.x - x : (x >= b.x + b.width ? x - (b.x + b.width) + 1 : 0);
        const double dy = y < b.y ? b.y - y : (y >= b.y + b.height ? y - (b.y + b.height) + 1 : 0);
        const double distance = dx * dx + dy * dy;
        // Strict less-than means a tie keeps the earlier display, so the first display containing
        // the point, at distance 0, wins.
        if (distance < best) {
            best = distance;
            nearest = &d;
        }
    }
    return nearest;
}

} // namespace zelto
