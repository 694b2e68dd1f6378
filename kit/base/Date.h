#pragma once
// A point in time as seconds since 1970-01-01 00:00:00 UTC, held as a 64-bit floating-point number
// so fractions of a second survive a JSON round trip exactly (records carry dates in this form).
// Compares numerically: a NaN date equals nothing.
#include <chrono>
#include <compare>

namespace zelto {

struct Date {
    double secondsSince1970 = 0;

    static Date now() {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        return Date{std::chrono::duration<double>(since).count()};
    }
    static Date fromTimePoint(std::chrono::system_clock::time_point t) {
        return Date{std::chrono::duration<double>(t.time_since_epoch()).count()};
    }

    friend bool operator==(const Date&, const Date&) = default;
    friend auto operator<=>(const Date&, const Date&) = default;
};

} // namespace zelto
