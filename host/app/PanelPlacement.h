#pragma once
// Where the tray panel goes: under (or above) the tray icon, centred on it but kept 8 points inside
// the usable area of the screen, 6 points from the usable area's edge next to the tray. Screen
// coordinates as the desktop gives them: origin at the top left, y growing downwards.
//
// Threads: pure functions and plain values; any thread (the panel calls them on the main thread).
#include <optional>

namespace zelto {

struct PanelRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double right() const { return x + width; }
    double bottom() const { return y + height; }
    double midX() const { return x + width / 2; }
    double midY() const { return y + height / 2; }
    friend bool operator==(const PanelRect&, const PanelRect&) = default;
};

namespace PanelPlacement {

inline constexpr double kSideMargin = 8;
inline constexpr double kEdgeGap = 6;

// The anchor when the tray reports no icon geometry: 30 × 22 just above the main screen's top
// edge, its left edge 100 points left of the screen's right edge (x 700 without any screen).
PanelRect fallbackAnchor(const std::optional<PanelRect>& mainScreen);

// The panel's frame for a panel of `width` × `height`, or nothing while the panel has not laid
// out yet (10 points or less either way). The panel hangs 6 points below the top of `visible`
// (or below the anchor, when the anchor reaches further down) when the anchor lies in the upper
// half of the screen, and stands 6 points above the bottom (or the anchor) otherwise, for a tray
// in a bottom panel. Positions are rounded to whole points, halves away from zero.
std::optional<PanelRect> position(const PanelRect& anchor, const PanelRect& visible, double width,
                                  double height);

// The tallest panel that position() keeps inside `visible`: from the gap below the top of the
// area (or the anchor) to a gap above its bottom, or from a gap below its top to the gap above
// the anchor (or the bottom) for a tray at the bottom. What does not fit scrolls.
double maximumHeight(const PanelRect& anchor, const PanelRect& visible);

} // namespace PanelPlacement
} // namespace zelto
