#include "host/app/PanelPlacement.h"

#include <algorithm>
#include <cmath>

namespace zelto::PanelPlacement {

PanelRect fallbackAnchor(const std::optional<PanelRect>& mainScreen) {
    if (!mainScreen)
        return {700, -22, 30, 22};
    return {mainScreen->right() - 100, mainScreen->y - 22, 30, 22};
}

std::optional<PanelRect> position(const PanelRect& anchor, const PanelRect& visible, double width,
                                  double height) {
    if (!(width > 10) || !(height > 10))
        return std::nullopt;
    // The right-edge rule wins when the panel is wider than the area less both margins.
    const double x = std::min(visible.right() - width - kSideMargin,
                              std::max(anchor.midX() - width / 2, visible.x + kSideMargin));
    // The usable area may still include the bar that holds the icon (no window manager reserves
    // it), so the panel also keeps clear of the icon itself.
    const bool fromTop = anchor.midY() <= visible.midY();
    const double y = fromTop ? std::max(visible.y, anchor.bottom()) + kEdgeGap
                             : std::min(visible.bottom(), anchor.y) - height - kEdgeGap;
    return PanelRect{std::round(x), std::round(y), width, height};
}

double maximumHeight(const PanelRect& anchor, const PanelRect& visible) {
    const bool fromTop = anchor.midY() <= visible.midY();
    const double top =
        fromTop ? std::max(visible.y, anchor.bottom()) + kEdgeGap : visible.y + kEdgeGap;
    const double bottom =
        fromTop ? visible.bottom() - kEdgeGap : std::min(visible.bottom(), anchor.y) - kEdgeGap;
    return std::max(0.0, std::floor(bottom - top));
}

} // namespace zelto::PanelPlacement
