#pragma once
// Small byte-level helpers for machine-made text (command output, protocol heads, hex): only
// ASCII has meaning here, so no Unicode rules apply.
#include <string_view>
#include <vector>

namespace zelto {

// The value of one hexadecimal digit (either case), or -1 when `c` is not one.
int hexDigitValue(char c);

// The words of a line separated by runs of spaces; leading and trailing spaces make no word.
// Tabs are not separators.
std::vector<std::string_view> spaceSeparatedWords(std::string_view line);

} // namespace zelto
