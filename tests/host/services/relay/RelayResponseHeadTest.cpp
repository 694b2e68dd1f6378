// The edit of the first response head: Connection: close, interim heads, split reads and heads
// too long to edit.
#include "host/services/relay/RelayResponseHead.h"

#include <gtest/gtest.h>

#include "host/services/relay/RelayRequestHead.h"

namespace zelto {
namespace {

// Cuts data into slices of piece bytes, the last one shorter when the size is not a multiple,
// feeds them in order and joins what each feed returns; 10 bytes in pieces of 3 go in as reads
// starting at 0, 3, 6 and 9.
std::string feedAll(ResponseHeadRewriter& r, std::string_view data, std::size_t piece) {
    std::string out;
    for (std::size_t at = 0; at < data.size(); at += piece)
        out += r.feed(data.substr(at, piece));
    return out;
}

// Each case is fed in one-byte reads, in three-byte reads and in a single read, so a head end or
// header line split at any byte must still give the same edited output; afterwards done() holds
// and further bytes come back unchanged.
TEST(ResponseHeadRewriterTest, EditsTheFirstFinalHeadWhateverTheReadSizes) {
    struct Case {
        const char* name;
        std::string response;
        std::string expected;
    } cases[] = {
        {"Connection: close last", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html>",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n<html>"},
        {"Connection lines are replaced",
         "HTTP/1.1 200 OK\r\nconnection: keep-alive\r\nA: b\r\nConnection : x\r\n\r\n",
         "HTTP/1.1 200 OK\r\nA: b\r\nConnection: close\r\n\r\n"},
        {"a head without header lines", "HTTP/1.1 200 OK\r\n\r\nbody",
         "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nbody"},
        {"switching protocols keeps its Connection line",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
         "\x81\x02hi",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
         "\x81\x02hi"},
        {"interim heads pass, the final head is edited",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
         "HTTP/1.1 204 No Content\r\nA: 1\r\n\r\n",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
         "HTTP/1.1 204 No Content\r\nA: 1\r\nConnection: close\r\n\r\n"},
        {"only the first head is edited",
         "HTTP/1.1 200 OK\r\nA: 1\r\n\r\nHTTP/1.1 200 OK\r\nB: 2\r\n\r\n",
         "HTTP/1.1 200 OK\r\nA: 1\r\nConnection: close\r\n\r\nHTTP/1.1 200 OK\r\nB: 2\r\n\r\n"},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, c.response.size()}) {
            ResponseHeadRewriter r;
            EXPECT_EQ(feedAll(r, c.response, piece), c.expected)
                << c.name << ", reads of " << piece;
            EXPECT_TRUE(r.done()) << c.name;
            // Once the first final head has passed, feed hands its input back as it is.
            EXPECT_EQ(r.feed("more"), "more");
        }
    }
}

TEST(ResponseHeadRewriterTest, HoldsBytesUntilTheHeadEndsAndGivesUpPastTheLimit) {
    ResponseHeadRewriter held;
    // A head with no blank line yet is held back whole: feed returns nothing, and flush gives the
    // held bytes back without any Connection line added.
    EXPECT_EQ(held.feed("HTTP/1.1 200 OK\r\nA: 1\r\n"), "");
    EXPECT_FALSE(held.done());
    EXPECT_EQ(held.flush(), "HTTP/1.1 200 OK\r\nA: 1\r\n");

    ResponseHeadRewriter endless;
    // big is the status line, then "X: ", then kRelayHeadLimit more bytes, so it passes the limit
    // with no head end; the first kRelayHeadLimit bytes are still held, and the read that crosses
    // the limit releases everything unedited and ends the editing.
    const std::string big = "HTTP/1.1 200 OK\r\nX: " + std::string(kRelayHeadLimit, 'x');
    std::string out = endless.feed(big.substr(0, kRelayHeadLimit));
    EXPECT_EQ(out, "");
    out += endless.feed(big.substr(kRelayHeadLimit));
    EXPECT_TRUE(endless.done());
    EXPECT_EQ(out, big);
    // Past the limit even the head's own end passes through, with no Connection: close added.
    EXPECT_EQ(endless.feed("\r\n\r\n"), "\r\n\r\n");
}

} // namespace
} // namespace zelto
