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

} // namespace zelto
