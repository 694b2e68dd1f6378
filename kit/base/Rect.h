#pragma once
// A rectangle in global display coordinates, in points: origin at the top-left corner of the main
// display, y growing downwards. Equal when origins and sizes are equal (numerically, so a NaN
// coordinate makes a rectangle unequal to itself).

namespace zelto {

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    friend bool operator==(const Rect&, const Rect&) = default;
};

// Whether the area at (ax, ay) of size aw × ah overlaps `b` (touching edges do not overlap).
inline bool intersects(double ax, double ay, double aw, double ah, const Rect& b) {
    return ax < b.x + b.width && ay < b.y + b.height && ax + aw > b.x && ay + ah > b.y;
}

} // namespace zelto
