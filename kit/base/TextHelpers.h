#pragma once
// Unicode text rules the shared records rely on, done with ICU rather than hand-made tables.
// Every function takes and returns UTF-8; bytes that are not valid UTF-8 are never treated as
// white space and count as one character each.
#include <cstddef>
#include <string>
#include <string_view>

namespace zelto {

// Trims white space and line breaks from both ends: every character of general category Z, tab,
// U+000A to U+000D and U+0085.
std::string_view trimWhitespaceAndNewlines(std::string_view text);
// Trims spaces and tabs from both ends: the space separators (category Zs) and U+0009; line
// breaks stay.
std::string_view trimSpacesAndTabs(std::string_view text);

// The number of user-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view text);
// The first `count` user-perceived characters; a cut never splits one.
std::string_view graphemePrefix(std::string_view text, std::size_t count);

// Full Unicode lower-case mapping, independent of the user's locale.
std::string lowercased(std::string_view text);

// True when the two texts are canonically equivalent (the same after canonical decomposition),
// so "é" written precomposed equals "e" followed by a combining acute accent.
bool canonicallyEqual(std::string_view a, std::string_view b);

} // namespace zelto
