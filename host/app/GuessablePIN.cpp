/*
 * Names the first guessable pattern a six-digit PIN follows. The digits are turned into integers
 * once, then tested in a fixed order: one digit repeated, runs, repeated pairs or triples, then
 * month and year and finally dates. For the last two tests the digits are read as three two-digit
 * numbers; the first test that matches decides the answer.
 */
#include "host/app/GuessablePIN.h"

#include <array>

namespace zelto {

namespace {

// The number of two digits of `d` from `at`.
int twoDigits(const std::array<int, 6>& d, std::size_t at) {
    return d[at] * 10 + d[at + 1];
}

bool isMonth(int value) {
    return value >= 1 && value <= 12;
}

bool isDay(int value) {
    return value >= 1 && value <= 31;
}

bool isYear(int century, int year) {
    return (century == 19 || century == 20) && year >= 0 && year <= 99;
}

// Each digit `step` (1 or 9, i.e. -1) above the one before, modulo 10.
bool isRun(const std::array<int, 6>& d, int step) {
    // The modulo wraps 9 round to 0, so a step of 9 acts as minus one: for 098765, (0+9)%10 gives
    // 9, then (9+9)%10 gives 8.
    for (std::size_t i = 1; i < d.size(); ++i)
        if (d[i] != (d[i - 1] + step) % 10)
            return false;
    return true;
}

// The digits repeat every `period` places.
bool repeatsEvery(const std::array<int, 6>& d, std::size_t period) {
    for (std::size_t i = period; i < d.size(); ++i)
        if (d[i] != d[i - period])
            return false;
    return true;
}

} // namespace

bool isSixDigitPIN(std::string_view pin) {
    if (pin.size() != 6)
        return false;
    for (const char c : pin)
        if (c < '0' || c > '9')
            return false;
    return true;
}

std::optional<std::string> guessablePINPattern(std::string_view pin) {
    if (!isSixDigitPIN(pin))
        return std::nullopt;
    std::array<int, 6> d{};
    for (std::size_t i = 0; i < d.size(); ++i)
        d[i] = pin[i] - '0';
    if (repeatsEvery(d, 1))
        return "one digit repeated";
    if (isRun(d, 1) || isRun(d, 9))
        return "a run of digits up or down";
    if (repeatsEvery(d, 2) || repeatsEvery(d, 3))
        return "a pair or a triple of digits repeated";
    const int first = twoDigits(d, 0);
    const int middle = twoDigits(d, 2);
    const int last = twoDigits(d, 4);
    // For 199012, first is 19, middle is 90 and last is 12, so isYear(19, 90) and isMonth(12) both
    // hold. For 122024 the second form matches instead.
    if ((isYear(first, middle) && isMonth(last)) || (isMonth(first) && isYear(middle, last)))
        return "a month and a year";
    // Any day from 1 to 31 passes with any month, and the last two digits, read as the year, are
    // never checked. For example, 310299 is caught as day 31 and month 02.
    if ((isDay(first) && isMonth(middle)) || (isMonth(first) && isDay(middle)))
        return "a date";
    return std::nullopt;
}

} // namespace zelto
