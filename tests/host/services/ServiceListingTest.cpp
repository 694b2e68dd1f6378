// Reading lsof's listening sockets and page titles.
#include "host/services/ServiceListing.h"

#include <gtest/gtest.h>

namespace zelto {
namespace {

// Column heading of lsof's output; the parser skips the first line whatever it holds, so the table
// feeds it as the first line.
const std::string kHeading = "COMMAND     PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n";

// One LISTEN row in which only the command, the pid and the NAME column (address, colon, port)
// vary; the other columns stay fixed.
std::string row(const std::string& command, const std::string& pid, const std::string& name) {
    return command + "  " + pid + " me   12u  IPv4 0x1234      0t0  TCP " + name + " (LISTEN)\n";
}

// Each case gives the listeners expected, one per port, as port, command, pid and a last field
// that is true only for a loopback address. On one port a wildcard beats loopback and keeps the
// first wildcard's owner, while among loopback rows the last wins. Other addresses, a missing,
// signed, non-numeric or over-65535 port, and link-local IPv6 are dropped. A pid that is no number
// becomes 0, and output that is not UTF-8 yields nothing at all.
TEST(LsofListenersTest, Table) {
    struct Case {
        const char* name;
        std::string output;
        std::vector<ServiceListener> expected;
    } cases[] = {
        {"loopback, wildcard and another address",
         kHeading + row("node", "501", "127.0.0.1:3000") + row("python3", "502", "*:8000") +
             row("java", "503", "192.168.1.20:9000"),
         {{3000, "node", 501, true}, {8000, "python3", 502, false}}},
        {"wildcard after loopback on one port",
         kHeading + row("vite", "7", "[::1]:5173") + row("vite", "7", "*:5173"),
         {{5173, "vite", 7, false}}},
        {"wildcard before loopback on one port",
         kHeading + row("vite", "7", "*:5173") + row("vite", "8", "[::1]:5173"),
         {{5173, "vite", 7, false}}},
        {"first wildcard wins, last loopback wins",
         kHeading + row("a", "1", "[::]:80") + row("b", "2", "0.0.0.0:80") +
             row("c", "3", "localhost:81") + row("d", "4", "127.0.0.1:81"),
         {{80, "a", 1, false}, {81, "d", 4, true}}},
        {"the heading is skipped even when it looks like a row",
         row("first", "1", "*:1") + row("second", "2", "*:2"),
         {{2, "second", 2, false}}},
        {"unreadable rows are skipped",
         kHeading + "short line *:1\n" + row("x", "1", "127.0.0.1") + row("x", "1", "*:") +
             row("x", "1", "*:70000") + row("x", "1", "*:+80") + row("x", "1", "*:8a") +
             row("x", "1", "[fe80::1]:99") + "\n\n" + row("ok", "9", "*:7"),
         {{7, "ok", 9, false}}},
        {"a pid that is no number is 0",
         kHeading + row("odd", "12x", "*:9"),
         {{9, "odd", 0, false}}},
        {"IPv6 loopback in brackets",
         kHeading + row("srv", "1", "[::1]:4000"),
         {{4000, "srv", 1, true}}},
        {"output that is not UTF-8", kHeading + row("bad\xFF", "1", "*:9"), {}},
        {"nothing", "", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseLsofListeners(c.output), c.expected) << c.name;
}

// The tag is matched case-insensitively and may carry attributes, and the text is trimmed.
// Entities stay undecoded, the first complete title wins, and a title holding a tag, only
// whitespace or no closing tag gives none.
TEST(PageTitleTest, Table) {
    struct Case {
        std::string html;
        std::optional<std::string> title;
    } cases[] = {
        {"<html><head><TITLE lang=\"en\">  My App\n </TITLE></head>", "My App"},
        {"<title>Vite + React</title>", "Vite + React"},
        {"<title>a &amp; b</title>", "a &amp; b"},
        {"<html><body>no title</body></html>", std::nullopt},
        {"<title></title>", std::nullopt},
        {"<title> \n\t </title>", std::nullopt},
        {"<title>a <b>bold</b></title>", std::nullopt},
        {"<title>first</title><title>second</title>", "first"},
        {"<title>broken<title>second</title>", "second"},
        {"<titlex>prefix tag</titlex></title>", std::nullopt},
        {"<titles>prefix tag</title>", "prefix tag"},
        {"<title data-x='<'>odd</title>", "odd"},
        {"<title>unterminated", std::nullopt},
        {"<title", std::nullopt},
        {"<tItLe>Mixed</TiTlE>", "Mixed"},
        {"<title>\xC3\xA9t\xC3\xA9\xE2\x80\x83</title>", "\xC3\xA9t\xC3\xA9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extractPageTitle(c.html), c.title) << c.html;
    // A very long title is no problem for the scan.
    const std::string longTitle(1 << 20, 'x');
    // A 1 MiB title comes back whole, checking that the scan has no length cap.
    EXPECT_EQ(extractPageTitle("<title>" + longTitle + "</title>"), longTitle);
}

} // namespace
} // namespace zelto
