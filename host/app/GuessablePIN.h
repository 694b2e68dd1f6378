#pragma once
// Whether a fixed PIN is one a guesser tries first. Guessers do not go through the million
// six-digit PINs in order: they start with the few thousand people choose most, and those follow
// a handful of patterns. This is the rule the host warns by, small enough to state in a sentence:
//
// - one digit repeated: 000000, 777777;
// - a run up or down, round from 9 to 0 and back: 123456, 654321, 012345, 567890, 098765;
// - a pair or a triple repeated: 121212, 123123;
// - a month and a year from 1900 to 2099, either way round: 199012, 122024;
// - a date as day, month, two-digit year or month, day, two-digit year (day 01-31, month 01-12):
//   250390, 032590.
//
// 63,126 of the million six-digit PINs are caught, nearly all of them by the dates: a guesser who
// tried every one of them first would still need over 200 days of the pairing brake to get through
// them. Pure functions.
#include <optional>
#include <string>
#include <string_view>

namespace zelto {

// Whether `pin` is exactly six ASCII digits, the only fixed PIN the host starts with: a shorter
// one falls to the pairing brake in days, an empty one at once.
bool isSixDigitPIN(std::string_view pin);

// The pattern `pin` follows ("one digit repeated", "a run of digits up or down", "a pair or a
// triple of digits repeated", "a month and a year", "a date"), or none. Only six-digit PINs are
// judged; anything else is none.
std::optional<std::string> guessablePINPattern(std::string_view pin);

} // namespace zelto
