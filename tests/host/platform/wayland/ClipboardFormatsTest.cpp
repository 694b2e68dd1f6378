/*
 * Checks the clipboard rules a Wayland session uses: which offered type to read text or an image
 * in, how bytes read in a type become UTF-8 text, what we offer once we own the clipboard, and how
 * our own offer answers a read within a size limit. Offered types arrive as an optional list,
 * where nullopt stands for an owner whose types were never seen. Text is offered and read in one
 * fixed preference order, and each test runs a table of cases against one function.
 */
#include "host/platform/wayland/ClipboardFormats.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelto::waylandclipboard {
namespace {

using Types = std::optional<std::vector<std::string>>;

// Copies the string's chars unchanged into Bytes, high bytes included, so expectations compare
// directly with what the functions return.
Bytes bytesOf(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

TEST(ClipboardFormatsTest, TextIsReadInTheBestTypeTheOwnerOffers) {
    // The fixed preference order. Each expected list is this order filtered by what was offered,
    // whatever order the owner listed them in, so the gtk case's six types read as these four
    // while TEXT and COMPOUND_TEXT are dropped.
    const std::vector<std::string> every = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain",
                                            "STRING"};
    struct Case {
        const char* name;
        Types offered;
        std::vector<std::string> read;
    } cases[] = {
        // A GTK application offers all of them, in its own order.
        {"gtk",
         std::vector<std::string>{"TEXT", "STRING", "text/plain", "UTF8_STRING",
                                  "text/plain;charset=utf-8", "COMPOUND_TEXT"},
         every},
        // wl-copy (through data control on kwin and wlroots compositors).
        {"wl-copy",
         std::vector<std::string>{"text/plain", "text/plain;charset=utf-8", "TEXT", "STRING",
                                  "UTF8_STRING"},
         every},
        {"X11 client through Xwayland",
         std::vector<std::string>{"UTF8_STRING", "STRING"},
         {"UTF8_STRING", "STRING"}},
        {"plain text only", std::vector<std::string>{"text/plain"}, {"text/plain"}},
        {"Latin-1 only", std::vector<std::string>{"STRING"}, {"STRING"}},
        {"an image", std::vector<std::string>{"image/png"}, {}},
        {"nothing offered", std::vector<std::string>{}, {}},
        {"owner from before we started", std::nullopt, every},
    };
    // An image-only or empty offer yields an empty list, while an owner whose types are unknown
    // (nullopt) gets the whole order to try.
    for (const auto& c : cases)
        EXPECT_EQ(textTypesToRead(c.offered), c.read) << c.name;
}

TEST(ClipboardFormatsTest, AnImageIsReadOnlyInTheTypeAskedFor) {
    using ImageType = Pasteboard::ImageType;
    struct Case {
        ImageType type;
        Types offered;
        std::optional<std::string> read;
    } cases[] = {
        {ImageType::png, std::vector<std::string>{"image/png", "image/jpeg"}, "image/png"},
        {ImageType::png, std::vector<std::string>{"image/tiff"}, std::nullopt},
        {ImageType::tiff, std::vector<std::string>{"image/png", "image/tiff"}, "image/tiff"},
        {ImageType::tiff, std::vector<std::string>{"text/plain"}, std::nullopt},
        {ImageType::png, std::nullopt, "image/png"},
        {ImageType::tiff, std::nullopt, "image/tiff"},
    };
    // Only the asked type's MIME name comes back: a PNG request never falls back to an offered
    // TIFF, and with unknown types the asked type is tried anyway.
    for (const auto& c : cases)
        EXPECT_EQ(imageTypeToRead(c.type, c.offered), c.read);
}

// Conversion goes by the type the bytes were read in: the UTF-8 types pass through, STRING is
// taken as Latin-1 so its one high byte becomes a two-byte UTF-8 sequence, and plain text is kept
// when it is valid UTF-8 and converted from Latin-1 when not.
TEST(ClipboardFormatsTest, TextBytesBecomeUtf8ByTheirType) {
    struct Case {
        const char* type;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"text/plain;charset=utf-8", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"UTF8_STRING", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"STRING", "caf\xe9", "caf\xc3\xa9"},
        // Plain text carries no charset: UTF-8 when it is, else Latin-1.
        {"text/plain", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"text/plain", "caf\xe9", "caf\xc3\xa9"},
        {"text/plain", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(textFromBytes(c.type, bytesOf(c.bytes)), c.text) << c.type << " " << c.bytes;
}

TEST(ClipboardFormatsTest, WritesOfferUtf8TypesAndLatin1OrThePngAsItIs) {
    const auto text = textOffer("caf\xc3\xa9 \xe2\x82\xac");
    // Exactly four entries, checked before the loop indexes text[i], so a short offer fails here
    // instead of reading past its end.
    ASSERT_EQ(text.size(), 4u);
    // The offer keeps the reading order; the first three types carry the UTF-8 text unchanged and
    // STRING carries its Latin-1 form, where a character Latin-1 lacks becomes '?'.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"text/plain;charset=utf-8", "caf\xc3\xa9 \xe2\x82\xac"},
        {"UTF8_STRING", "caf\xc3\xa9 \xe2\x82\xac"},
        {"text/plain", "caf\xc3\xa9 \xe2\x82\xac"},
        {"STRING", "caf\xe9 ?"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(text[i].first, expected[i].first);
        EXPECT_EQ(*text[i].second, bytesOf(expected[i].second)) << expected[i].first;
    }

    const Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0x00, 0x01};
    // A PNG offer publishes the single type image/png, with the bytes kept exactly as given.
    const auto image = pngOffer(png);
    ASSERT_EQ(image.size(), 1u);
    EXPECT_EQ(image[0].first, "image/png");
    EXPECT_EQ(*image[0].second, png);
}

TEST(ClipboardFormatsTest, OurOwnOfferAnswersAReadWithinTheLimit) {
    using Status = Pasteboard::ImageData::Status;
    // readOffer looks a type up by its exact string and gives all of that entry's bytes or none.
    // The UTF-8 entry holds 5 bytes, so a limit of 5 is ok and 4 is tooLarge; the STRING entry
    // holds 4, so 4 passes and 3 fails. A type differing only in case, like charset=UTF-8, is
    // absent.
    const auto offer = textOffer("caf\xc3\xa9");
    struct Case {
        const char* type;
        std::size_t maxBytes;
        Status status;
        std::string bytes;
    } cases[] = {
        {"text/plain;charset=utf-8", 5, Status::ok, "caf\xc3\xa9"},
        {"STRING", 4, Status::ok, "caf\xe9"},
        // One byte over: refused whole, never cut.
        {"text/plain;charset=utf-8", 4, Status::tooLarge, ""},
        {"STRING", 3, Status::tooLarge, ""},
        // Not offered, whatever the room.
        {"image/png", 1 << 20, Status::absent, ""},
        {"text/plain;charset=UTF-8", 1 << 20, Status::absent, ""},
    };
    for (const auto& c : cases) {
        const auto read = readOffer(offer, c.type, c.maxBytes);
        EXPECT_EQ(read.status, c.status) << c.type << " within " << c.maxBytes;
        EXPECT_EQ(read.bytes, bytesOf(c.bytes)) << c.type << " within " << c.maxBytes;
    }
}

} // namespace
} // namespace zelto::waylandclipboard
