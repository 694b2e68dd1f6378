#pragma once
// Small byte-level helpers for machine-made text (command output, protocol heads, hex): only
// ASCII has meaning here, so no Unicode rules apply.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto {

// The value of one hexadecimal digit (either case), or -1 when `c` is not one.
int hexDigitValue(char c);

// Which letters hexadecimal text is written with: formats differ (escapes and UUIDs upper, tmux's
// key codes lower).
enum class HexCase { upper, lower };

// `byte` appended to `out` as two hexadecimal digits, the high one first.
void appendHexByte(std::string& out, unsigned char byte, HexCase letters);

// The value of 1 to 18 decimal digits and nothing else (so it cannot overflow); nothing otherwise.
std::optional<std::uint64_t> asciiDecimal(std::string_view text);

// `c` turned into a-z when it is A-Z; every other byte unchanged.
inline char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with A-Z turned into a-z; every other byte unchanged.
std::string asciiLowercased(std::string_view text);

// Byte sets that callers trim: each reader of machine-made text names the blanks its format knows.
inline constexpr std::string_view kAsciiSpaceAndTab = " \t";
// What isspace() is true of in the C locale.
inline constexpr std::string_view kAsciiWhitespace = " \t\n\v\f\r";

// `text` without the bytes of `blanks` at its start, at its end, or at either end.
std::string_view trimAsciiStart(std::string_view text, std::string_view blanks);
std::string_view trimAsciiEnd(std::string_view text, std::string_view blanks);
std::string_view trimAscii(std::string_view text, std::string_view blanks);

// `text` without the spaces and tabs at either end.
std::string_view trimSpacesAndTabsAscii(std::string_view text);

// The words of a line separated by runs of spaces; leading and trailing spaces make no word.
// Tabs are not separators.
std::vector<std::string_view> spaceSeparatedWords(std::string_view line);

} // namespace zelto
