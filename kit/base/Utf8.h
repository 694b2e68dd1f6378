#pragma once
// Strict UTF-8: overlong forms, surrogates, code points above U+10FFFF and truncated sequences are
// all invalid.
#include <cstddef>
#include <string>
#include <string_view>

namespace zelto {

bool isValidUtf8(std::string_view text);
// Replaces every maximal invalid subsequence with U+FFFD; valid text is returned unchanged.
std::string sanitizeUtf8(std::string_view text);
// Latin-1 bytes (ISO 8859-1: every byte is the code point of the same number) as UTF-8.
std::string latin1ToUtf8(std::string_view bytes);
// UTF-8 as Latin-1 bytes, for receivers that take nothing else: characters beyond Latin-1 (and
// invalid sequences) become '?'.
std::string utf8ToLatin1(std::string_view text);

} // namespace zelto
