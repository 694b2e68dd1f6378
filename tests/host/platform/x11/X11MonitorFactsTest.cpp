/*
 * Table tests for two parsers of monitor facts: edidMonitorName over EDID blocks built by
 * edidBlock and then altered one field at a time, and xftDpiScale over X resource text. Each row
 * is named through SCOPED_TRACE, so a failing row shows which case broke.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/platform/x11/X11MonitorFacts.h"

namespace zelto {
namespace {

using Bytes8 = std::vector<std::uint8_t>;

// An EDID base block as a monitor sends it: the header, a vendor and product, a detailed timing
// in the first descriptor, then a serial number, the monitor name and the range limits.
Bytes8 edidBlock(const std::string& nameField) {
    Bytes8 b(128, 0);
    const std::uint8_t head[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00,
                                 0x10, 0xAC, 0x4F, 0xA1, 0x4C, 0x4B, 0x42, 0x30,
                                 0x1E, 0x1E, 0x01, 0x04, 0xB5, 0x3C, 0x22, 0x78};
    std::copy(std::begin(head), std::end(head), b.begin());
    // Detailed timing: a non-zero pixel clock; its fourth byte happens to read 0xFC.
    const std::uint8_t timing[] = {0x4D, 0xD0, 0x00, 0xFC, 0xF0, 0x70, 0x3E, 0x80, 0x30};
    std::copy(std::begin(timing), std::end(timing), b.begin() + 54);
    // Fills an 18-byte descriptor: tag at byte 3, then 13 text bytes from byte 5, padded with
    // spaces and cut at 13.
    auto descriptor = [&](std::size_t offset, std::uint8_t tag, const std::string& text) {
        b[offset + 3] = tag;
        for (std::size_t i = 0; i < 13; ++i)
            b[offset + 5 + i] = static_cast<std::uint8_t>(i < text.size() ? text[i] : ' ');
    };
    descriptor(72, 0xFF, "8K2KB03\n");
    descriptor(90, 0xFC, nameField);
    descriptor(108, 0xFD, std::string("\x18\x4B\x1E\x8C\x36\x01\x0A", 7));
    return b;
}

TEST(X11MonitorFactsTest, TheMonitorNameComesFromTheNameDescriptorOfTheEdid) {
    const struct {
        const char* what;
        Bytes8 edid;
        std::optional<std::string> name;
    } rows[] = {
        {"name ended by a line feed", edidBlock("DELL U2720Q\n"), "DELL U2720Q"},
        {"all thirteen characters", edidBlock("LG ULTRAFINE5"), "LG ULTRAFINE5"},
        {"blanks after the name", edidBlock("Q27 \n"), "Q27"},
        {"bytes outside printable ASCII dropped", edidBlock("Ph\x01ilips\xE9\n"), "Philips"},
        {"an empty name", edidBlock("\n"), std::nullopt},
        {"one extension block after it",
         [] {
             auto b = edidBlock("HP Z27\n");
             // Bytes past the base 128 are ignored; the name still comes from the first block.
             b.resize(256, 0x02);
             return b;
         }(),
         "HP Z27"},
        {"no name descriptor",
         [] {
             auto b = edidBlock("HP Z27\n");
             // Retagging the name slot leaves only the timing's 0xFC byte, which must not count as
             // a name.
             b[90 + 3] = 0xFE;
             return b;
         }(),
         std::nullopt},
        {"a wrong header",
         [] {
             auto b = edidBlock("HP Z27\n");
             b[1] = 0x00;
             return b;
         }(),
         std::nullopt},
        {"a short block",
         [] {
             auto b = edidBlock("HP Z27\n");
             // One byte short of a full base block is rejected outright.
             b.resize(127);
             return b;
         }(),
         std::nullopt},
        {"nothing", Bytes8{}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(edidMonitorName(row.edid), row.name);
    }
}

TEST(X11MonitorFactsTest, TheDesktopScaleIsXftDpiOverNinetySix) {
    // Scale is Xft.dpi over 96, so 144 gives 1.5 and 168.0 gives 1.75; blanks around key and colon
    // and a trailing CR are accepted, a later Xft.dpi wins, and a missing, non-numeric, zero,
    // negative, too-large or trailing-text value gives no scale.
    const struct {
        const char* resources;
        std::optional<double> scale;
    } rows[] = {
        {"Xft.dpi:\t96\n", 1.0},
        {"Xft.dpi:\t192\n", 2.0},
        {"Xft.antialias:\t1\nXft.dpi:\t144\nXft.hinting:\t1\n", 1.5},
        {"Xft.dpi: 120", 1.25},
        {"  Xft.dpi :\t168.0\r\n", 1.75},
        {"Xft.dpi:\t96\nXft.dpi:\t192\n", 2.0},
        {"", std::nullopt},
        {"Xcursor.size:\t24\n", std::nullopt},
        {"Xft.dpix:\t192\n", std::nullopt},
        {"Xft.dpi:\tlarge\n", std::nullopt},
        {"Xft.dpi:\t0\n", std::nullopt},
        {"Xft.dpi:\t-96\n", std::nullopt},
        {"Xft.dpi:\t96000\n", std::nullopt},
        {"Xft.dpi:\t192 dpi\n", std::nullopt},
        {"Xft.dpi:\n", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.resources);
        EXPECT_EQ(xftDpiScale(row.resources), row.scale);
    }
}

} // namespace
} // namespace zelto
