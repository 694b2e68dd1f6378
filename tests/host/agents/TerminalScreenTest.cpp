// The screen a terminal shows, rendered as exact bytes, and the keeper that follows a
// full-screen program's alternate screen only.
#include "host/agents/TerminalScreen.h"

#include <gtest/gtest.h>

#include "host/agents/FullScreenKeeper.h"

namespace zelto {
namespace {

// What every rendering starts with: default colours, the whole screen scrolls, home, clear.
const std::string kClear = "\x1B[0m\x1B[r\x1B[H\x1B[2J";

// Each case feeds a fresh screen and compares the rendering byte for byte: after kClear, each
// non-blank row gets a row move and its text, then the cursor is placed. A column of 1 is written
// as a bare row, as in "\x1B[2H". The pen is always written in full from 0, so bold on blue after
// red becomes "0;1;31;44".
TEST(TerminalScreenRender, ExactBytesTable) {
    struct Case {
        std::string name;
        int rows, columns;
        std::string input;
        std::string rendered;
    } cases[] = {
        {"blank screen", 3, 10, "", kClear + "\x1B[1H"},
        {"plain text, cursor after it", 3, 10, "ab\r\ncd", kClear + "\x1B[1Hab\x1B[2Hcd\x1B[2;3H"},
        {"cursor placed by the program", 3, 10, "x\x1B[3;5H", kClear + "\x1B[1Hx\x1B[3;5H"},
        {"a colour, and the pen it leaves current", 2, 10, "a\x1B[31mb\x1B[1;44mc",
         kClear + "\x1B[1Ha\x1B[0;31mb\x1B[0;1;31;44mc\x1B[1;4H"},
        {"colours beyond sixteen and true colour", 1, 10,
         "\x1B[38;5;200mx\x1B[0;48;2;1;2;3my\x1B[0;92mz\x1B[m",
         kClear + "\x1B[1H\x1B[0;38;5;200mx\x1B[0;48;2;1;2;3my\x1B[0;92mz\x1B[0m\x1B[1;4H"},
        {"a line cleared", 3, 10, "one\r\ntwo\r\nsix\x1B[2;1H\x1B[2K",
         kClear + "\x1B[1Hone\x1B[3Hsix\x1B[2H"},
        {"end of a line cleared in colour reaches the edge", 1, 6,
         "abcd\x1B[3G\x1B[41m\x1B[K\x1B[m", kClear + "\x1B[1Hab\x1B[0;41m    \x1B[0m\x1B[1;3H"},
        {"scrolled by the last line", 2, 5, "1\r\n2\r\n3", kClear + "\x1B[1H2\x1B[2H3\x1B[2;2H"},
        {"scroll region keeps the lines outside it", 4, 5,
         "top\x1B[2;3r\x1B[2;1Ha\r\nb\r\nc\x1B[r\x1B[4;1Hend",
         kClear + "\x1B[1Htop\x1B[2Hb\x1B[3Hc\x1B[4Hend\x1B[4;4H"},
        {"double-width characters and a combining accent", 1, 10, "\xE4\xB8\xAD!e\xCC\x81",
         kClear + "\x1B[1H\xE4\xB8\xAD!e\xCC\x81\x1B[1;5H"},
        {"characters inserted push the row right", 1, 6, "abc\x1B[1G\x1B[2@",
         kClear + "\x1B[1H  abc\x1B[1H"},
        {"alternate screen, hidden cursor", 2, 10, "old\x1B[?1049h\x1B[?25lnew",
         "\x1B[?1049h" + kClear + "\x1B[1H   new\x1B[1;7H\x1B[?25l"},
        {"back from the alternate screen", 2, 10, "old\x1B[?1049hnew\x1B[?1049l",
         kClear + "\x1B[1Hold\x1B[1;4H"},
    };
    // SCOPED_TRACE names the case in any failure, because one loop runs the whole table.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new screen per case, so no pen, cursor or alternate-screen state carries over between
        // cases.
        TerminalScreen screen(c.rows, c.columns);
        screen.feed(c.input);
        EXPECT_EQ(screen.render(), c.rendered);
    }
}

// Shrinking to 2x4 cuts each row to four columns and drops the third row; growing again does not
// bring back the cut text.
TEST(TerminalScreenRender, ResizeKeepsWhatFits) {
    TerminalScreen screen(3, 10);
    screen.feed("abcdefgh\r\nline two\r\nthree");
    screen.resize(2, 4);
    EXPECT_EQ(screen.rows(), 2);
    EXPECT_EQ(screen.columns(), 4);
    EXPECT_EQ(screen.rowText(0), "abcd");
    EXPECT_EQ(screen.rowText(1), "line");
    screen.resize(3, 6);
    screen.feed("\x1B[3;1Hnew");
    EXPECT_EQ(screen.render(), kClear + "\x1B[1Habcd\x1B[2Hline\x1B[3Hnew\x1B[3;4H");
    // A size a client asks for is kept within the screen's bounds.
    screen.resize(70000, -3);
    EXPECT_EQ(screen.rows(), TerminalScreen::kMaxRows);
    EXPECT_EQ(screen.columns(), 1);
}

// The second screen starts with stale text and a red pen, so the rendering must reset everything
// it draws over. The inputs cover attributes, the alternate screen with double-width text, a
// scroll region with 40 line feeds, and tabs with text wrapping at column 79 of 80.
TEST(TerminalScreenRender, RenderingRedrawsTheSameScreen) {
    // Each input is drawn over a screen that already shows something else: the rendering must
    // bring any terminal, not only a blank one, to the program's screen.
    const std::string inputs[] = {
        "plain\r\n\x1B[1;33mbold yellow\x1B[m and \x1B[7mreverse\x1B[27m\r\n\x1B[4mline\x1B[24m",
        "\x1B[?1049h\x1B[H\x1B[2J\x1B[44m\x1B[2;1H\x1B[Kblue "
        "bar\x1B[m\x1B[5;3H\xE4\xB8\xAD\xE6\x96\x87",
        "\x1B[?1049h\x1B[3;10r\x1B[10;1H" + std::string(40, '\n') + "tail\x1B[31m",
        "a\tb\tc\x1B[2;79Hwrap\x1B[?25l",
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input);
        TerminalScreen screen(12, 80);
        screen.feed(input);
        TerminalScreen redrawn(12, 80);
        redrawn.feed("stale text\x1B[5;5Hmore\x1B[41m");
        redrawn.feed(screen.render());
        EXPECT_EQ(redrawn.render(), screen.render());
        EXPECT_EQ(redrawn.isAlternateScreen(), screen.isAlternateScreen());
        for (int r = 0; r < 12; ++r)
            EXPECT_EQ(redrawn.rowText(r), screen.rowText(r)) << "row " << r;
    }
}

// The keeper holds only what the program draws after switching to the alternate screen. For
// example, the 3000 y's written before "\x1B[?1049h" leave row 0 empty. A switch split across
// reads, or sent as the older 1047 form, still counts.
TEST(FullScreenKeeper, FollowsTheAlternateScreenOnly) {
    struct Case {
        std::string name;
        std::vector<std::string> chunks;
        bool up;
        std::string firstRow; // while up
    } cases[] = {
        {"normal screen only", {"hello\r\n", "\x1B[31mred\x1B[m"}, false, ""},
        {"switch and draw", {"shell$ ", "\x1B[?1049h\x1B[Hmenu"}, true, "menu"},
        {"switch split across reads", {"before\x1B[?10", "49h\x1B[Hmenu"}, true, "menu"},
        {"switch with the older sequence", {"\x1B[?1047hold style"}, true, "old style"},
        {"switched back", {"\x1B[?1049hmenu", "\x1B[?1049l$ "}, false, ""},
        {"back and in again in one read",
         {"\x1B[?1049ha\x1B[?1049lb\x1B[?1049h\x1B[Hc"},
         true,
         "c"},
        {"normal screen text never reaches the alternate one",
         {std::string(3000, 'y') + "\r\n", "\x1B[?1049h"},
         true,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FullScreenKeeper keeper(4, 20);
        for (const auto& chunk : c.chunks)
            keeper.feed(chunk);
        EXPECT_EQ(keeper.isUp(), c.up);
        if (c.up) {
            EXPECT_EQ(keeper.screen().rowText(0), c.firstRow);
            // While up, the rendering opens with the switch to the alternate screen, as
            // TerminalScreen does.
            EXPECT_TRUE(keeper.render().starts_with("\x1B[?1049h"));
        }
    }
}

} // namespace
} // namespace zelto
