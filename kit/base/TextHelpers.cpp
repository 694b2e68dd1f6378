/*
 * Implements the trimming, grapheme, lower-casing and equivalence helpers with ICU. Trimming walks
 * code points in from each end with U8_NEXT and U8_PREV. Grapheme counting and prefixing share
 * forEachGraphemeBoundary, which runs a root-locale character break iterator over the UTF-8 bytes.
 * Lower-casing and comparison take an ASCII shortcut before paying for ICU conversion or
 * normalization.
 */
#include "kit/base/TextHelpers.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace zelto {

namespace {

bool isWhitespaceOrNewline(UChar32 c) {
    // Tab, U+000A to U+000D and U+0085 are control characters, not category Z, so they are listed
    // by hand ahead of the category test.
    if (c == 0x09 || (c >= 0x0A && c <= 0x0D) || c == 0x85)
        return true;
    const auto type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

bool isSpaceOrTab(UChar32 c) {
    return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR;
}

template <class Predicate> std::string_view trim(std::string_view text, Predicate matches) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        // A negative c marks an invalid sequence, which never counts as white space, so trimming
        // stops there.
        if (c < 0 || !matches(c))
            break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(s, begin, previous, c);
        if (c < 0 || !matches(c))
            break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

struct UTextCloser {
    void operator()(UText* t) const { utext_close(t); }
};

// Calls `visit(boundary)` for every grapheme boundary after the start, in order, until it returns
// false.
template <class Visit> void forEachGraphemeBoundary(std::string_view text, Visit visit) {
    if (text.empty())
        return;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, UTextCloser> ut(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
    // Declared after ut so it is destroyed first: the iterator goes away before the UText it
    // reads.
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // On any ICU failure nothing is visited, so graphemeCount returns 0 and graphemePrefix returns
    // the whole text.
    if (U_FAILURE(status) || !it)
        return;
    it->setText(ut.get(), status);
    if (U_FAILURE(status))
        return;
    // For a UTF-8 UText the native indices are byte offsets, and the last boundary reported is the
    // end of the text.
    for (int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next())
        if (!visit(static_cast<std::size_t>(b)))
            return;
}

bool isAscii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

} // namespace

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
    return trim(text, isWhitespaceOrNewline);
}

std::string_view trimSpacesAndTabs(std::string_view text) {
    return trim(text, isSpaceOrTab);
}

std::size_t graphemeCount(std::string_view text) {
    std::size_t count = 0;
    forEachGraphemeBoundary(text, [&](std::size_t) {
        ++count;
        return true;
    });
    return count;
}

std::string_view graphemePrefix(std::string_view text, std::size_t count) {
    if (count == 0)
        return text.substr(0, 0);
    std::size_t seen = 0;
    std::size_t end = text.size();
    // For "abc" and count 2 the boundaries are 1, 2 and 3; the second one sets end to 2 and stops,
    // giving "ab". A count beyond the cluster total leaves end at the full size.
    forEachGraphemeBoundary(text, [&](std::size_t boundary) {
        if (++seen < count)
            return true;
        end = boundary;
        return false;
    });
    return text.substr(0, end);
}

std::string lowercased(std::string_view text) {
    // Under the root locale ASCII letters lower-case one to one, so byte arithmetic gives the same
    // result without an ICU round trip.
    if (isAscii(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b)
        return true;
    // Two different texts can only be equivalent when one holds a non-ASCII character.
    if (isAscii(a) && isAscii(b))
        return false;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status))
        return false;
    std::string na, nb;
    icu::StringByteSink<std::string> sa(&na), sb(&nb);
    // Both texts share one status, so a failure on either makes the result false.
    nfd->normalizeUTF8(0, icu::StringPiece(a.data(), static_cast<int32_t>(a.size())), sa, nullptr,
                       status);
    nfd->normalizeUTF8(0, icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), sb, nullptr,
                       status);
    return U_SUCCESS(status) && na == nb;
}

} // namespace zelto
