/*
 * Byte-level ASCII helpers: hex digit conversion, bounded decimal parsing, lowercasing and
 * trimming, all working on byte values alone. trimAscii runs the start trim and then the end trim.
 * Each trim returns a view into its input, so the input must outlive the result.
 */
#include "kit/base/AsciiText.h"

namespace zelto {

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void appendHexByte(std::string& out, unsigned char byte, HexCase letters) {
    // Example: 0xA7 appends "A7" in upper case and "a7" in lower; the high nibble selects the
    // first digit.
    const char* digits = letters == HexCase::upper ? "0123456789ABCDEF" : "0123456789abcdef";
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
}

std::optional<std::uint64_t> asciiDecimal(std::string_view text) {
    // Eighteen nines, 999999999999999999, stay below 2^64, so the loop cannot overflow. Leading
    // zeros are accepted ("007" gives 7), while signs, spaces and an empty text give nothing.
    if (text.empty() || text.size() > 18)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trimAsciiStart(std::string_view text, std::string_view blanks) {
    const std::size_t first = text.find_first_not_of(blanks);
    // When every byte is a blank, the empty view is taken at the end of the text rather than the
    // start.
    return first == std::string_view::npos ? text.substr(text.size()) : text.substr(first);
}

std::string_view trimAsciiEnd(std::string_view text, std::string_view blanks) {
    const std::size_t last = text.find_last_not_of(blanks);
    return last == std::string_view::npos ? text.substr(0, 0) : text.substr(0, last + 1);
}

std::string_view trimAscii(std::string_view text, std::string_view blanks) {
    return trimAsciiEnd(trimAsciiStart(text, blanks), blanks);
}

std::string_view trimSpacesAndTabsAscii(std::string_view text) {
    return trimAscii(text, kAsciiSpaceAndTab);
}

std::vector<std::string_view> spaceSeparatedWords(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    // Each pass advances past at least one byte while any remain, so the loop ends. "  a  b "
    // gives "a" and "b".
    while (at < line.size()) {
        while (at < line.size() && line[at] == ' ')
            ++at;
        const std::size_t start = at;
        while (at < line.size() && line[at] != ' ')
            ++at;
        if (at > start)
            out.push_back(line.substr(start, at - start));
    }
    return out;
}

} // namespace zelto
