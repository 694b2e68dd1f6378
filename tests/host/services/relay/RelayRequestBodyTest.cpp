// Where the one request of a relayed connection ends: the framings a head may announce (and the
// ambiguous ones refused), and the body tracker fed in pieces, so bytes after the body are told
// apart from the body.
#include "host/services/relay/RelayRequestBody.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelto {
namespace {

using Kind = RelayBodyFraming::Kind;

TEST(RelayBodyFramingTest, FramingsAndRefusals) {
    struct Case {
        const char* name;
        std::string headers;
        std::optional<RelayBodyFraming> framing;
    };
    const std::vector<Case> cases = {
        {"none", "Host: x\r\n", RelayBodyFraming{Kind::length, 0}},
        {"length", "Content-Length: 12\r\n", RelayBodyFraming{Kind::length, 12}},
        {"length, any case and blanks", "content-LENGTH:\t 7 \r\n",
         RelayBodyFraming{Kind::length, 7}},
        // Refused rather than replaced by the one value (see relayBodyFraming).
        {"two equal length lines", "Content-Length: 5\r\nContent-Length: 5\r\n", std::nullopt},
        {"a list of equal lengths", "Content-Length: 5, 5\r\n", std::nullopt},
        {"a length with a sign", "Content-Length: +5\r\n", std::nullopt},
        {"two numbers apart", "Content-Length: 5 5\r\n", std::nullopt},
        {"a length too long for 64 bits", "Content-Length: 99999999999999999999\r\n", std::nullopt},
        {"differing lengths", "Content-Length: 5\r\nContent-Length: 6\r\n", std::nullopt},
        {"length not a number", "Content-Length: 5x\r\n", std::nullopt},
        {"negative length", "Content-Length: -1\r\n", std::nullopt},
        {"empty length", "Content-Length: \r\n", std::nullopt},
        {"chunked", "Transfer-Encoding: chunked\r\n", RelayBodyFraming{Kind::chunked, 0}},
        {"chunked after another coding",
         "Transfer-Encoding: gzip\r\nTransfer-Encoding: Chunked\r\n",
         RelayBodyFraming{Kind::chunked, 0}},
        {"coding other than chunked last", "Transfer-Encoding: chunked, gzip\r\n", std::nullopt},
        {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", std::nullopt},
        {"both framings", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", std::nullopt},
        {"folded line", "X-A: 1\r\n Content-Length: 3\r\n", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(relayBodyFraming("POST /p/1/ HTTP/1.1\r\n" + c.headers + "\r\n"), c.framing)
            << c.name;
}

// What the tracker made of a stream fed in pieces: how many bytes it took as the body, the bytes
// it passed on, and its state after.
struct Fed {
    std::size_t taken = 0;
    std::string forwarded;
    bool done = false;
    bool failed = false;
};

Fed feedInPieces(RelayBodyFraming framing, const std::string& stream, std::size_t piece) {
    RequestBodyTracker tracker(framing);
    Fed fed;
    for (std::size_t at = 0; at < stream.size() && !tracker.done() && !tracker.failed();
         at += piece) {
        const auto part = std::string_view(stream).substr(at, piece);
        const auto n = tracker.take(part, fed.forwarded);
        fed.taken += n;
        if (n < part.size())
            break;
    }
    fed.done = tracker.done();
    fed.failed = tracker.failed();
    return fed;
}

TEST(RequestBodyTrackerTest, TakesExactlyTheBodyInAnyPiecesAndDropsTrailerFields) {
    const std::string next = "GET /p/1/ HTTP/1.1\r\nX-Zelto-Token: t\r\n\r\n";
    const std::string chunks = "5;ext=1\r\nhello\r\nA\r\n0123456789\r\n";
    struct Case {
        const char* name;
        RelayBodyFraming framing;
        std::string body;
        std::string after;
        std::string forwarded; // what goes to the backend: the body unless said
        bool done;
    };
    const std::vector<Case> cases = {
        {"no body", {Kind::length, 0}, "", next, "", true},
        {"length", {Kind::length, 9}, "body-byte", next, "body-byte", true},
        {"length, incomplete", {Kind::length, 20}, "only some", "", "only some", false},
        {"chunked with extension",
         {Kind::chunked, 0},
         chunks + "0\r\n\r\n",
         next,
         chunks + "0\r\n\r\n",
         true},
        // A trailer could carry the device's token (or anything else the head checks keep from
        // the backend): its fields go, the coding stays whole.
        {"chunked with trailer fields",
         {Kind::chunked, 0},
         chunks + "0\r\nX-Zelto-Token: t\r\nCookie: zelto_token=t\r\n\r\n",
         next,
         chunks + "0\r\n\r\n",
         true},
        {"last chunk only, with a trailer",
         {Kind::chunked, 0},
         "0\r\nA: b\r\n\r\n",
         next,
         "0\r\n\r\n",
         true},
        {"chunked, last chunk only", {Kind::chunked, 0}, "0\r\n\r\n", next, "0\r\n\r\n", true},
        {"chunked, upper-case size",
         {Kind::chunked, 0},
         "B\r\nhello world\r\n0\r\n\r\n",
         next,
         "B\r\nhello world\r\n0\r\n\r\n",
         true},
        {"chunked, incomplete", {Kind::chunked, 0}, "5\r\nhel", "", "5\r\nhel", false},
        {"chunked, trailer incomplete", {Kind::chunked, 0}, "0\r\nX-Zelto-To", "", "0\r\n", false},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
            const auto fed = feedInPieces(c.framing, c.body + c.after, piece);
            EXPECT_EQ(fed.taken, c.body.size()) << c.name << " in pieces of " << piece;
            EXPECT_EQ(fed.forwarded, c.forwarded) << c.name << " in pieces of " << piece;
            EXPECT_EQ(fed.done, c.done) << c.name;
            EXPECT_FALSE(fed.failed) << c.name;
        }
    }
}

// A body read in more than one piece, whose later piece holds the body's end with the next
// request glued to it (a client that pipelines): of that piece only the body's end is taken,
// however the body was split, and for a body of known length also when its first part passed
// unseen (spliced). Nothing of the glued request is taken by a later call either.
TEST(RequestBodyTrackerTest, ALaterPieceWithARequestGluedToItGivesUpOnlyTheBodysEnd) {
    const std::string next = "GET /p/1/ HTTP/1.1\r\nX-Zelto-Token: t\r\n\r\n";
    struct Case {
        const char* name;
        RelayBodyFraming framing;
        std::string body;
        std::string forwarded; // of the whole body
    };
    const std::vector<Case> cases = {
        {"length", {Kind::length, 11}, "body-bytes!", "body-bytes!"},
        {"chunked", {Kind::chunked, 0}, "5\r\nhello\r\n0\r\n\r\n", "5\r\nhello\r\n0\r\n\r\n"},
        {"chunked with a trailer",
         {Kind::chunked, 0},
         "3\r\nabc\r\n0\r\nA: b\r\n\r\n",
         "3\r\nabc\r\n0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        for (std::size_t split = 1; split < c.body.size(); ++split) {
            SCOPED_TRACE(std::string(c.name) + ", later piece from byte " + std::to_string(split));
            const std::string later = c.body.substr(split) + next;
            RequestBodyTracker tracker(c.framing);
            std::string forwarded;
            ASSERT_EQ(tracker.take(std::string_view(c.body).substr(0, split), forwarded), split);
            ASSERT_FALSE(tracker.done());
            EXPECT_EQ(tracker.take(later, forwarded), c.body.size() - split);
            EXPECT_TRUE(tracker.done());
            EXPECT_FALSE(tracker.failed());
            EXPECT_EQ(forwarded, c.forwarded);
            EXPECT_EQ(tracker.take(next, forwarded), 0u);
            EXPECT_EQ(forwarded, c.forwarded);

            if (c.framing.kind != Kind::length)
                continue;
            RequestBodyTracker spliced(c.framing);
            spliced.passed(split);
            EXPECT_EQ(spliced.remainingLength(), c.body.size() - split);
            std::string rest;
            EXPECT_EQ(spliced.take(later, rest), c.body.size() - split);
            EXPECT_TRUE(spliced.done());
            EXPECT_EQ(rest, c.body.substr(split));
        }
    }
}

TEST(RequestBodyTrackerTest, MalformedChunksFailAndTakeNothingMore) {
    for (const std::string stream : {"x\r\n", "5\r\nhelloXX", "\r\n", "5\nhello\r\n",
                                     "FFFFFFFFFFFFFFFFFFFF\r\n", "0\r\n\rX"}) {
        RequestBodyTracker tracker({Kind::chunked, 0});
        std::string forwarded;
        const auto taken = tracker.take(stream, forwarded);
        EXPECT_TRUE(tracker.failed()) << stream;
        EXPECT_LT(taken, stream.size()) << stream;
        EXPECT_EQ(tracker.take("more", forwarded), 0u);
    }
}

TEST(RequestBodyTrackerTest, ALengthBodyPassedUnseenCountsDown) {
    RequestBodyTracker tracker({Kind::length, 10});
    EXPECT_EQ(tracker.remainingLength(), 10u);
    tracker.passed(4);
    EXPECT_EQ(tracker.remainingLength(), 6u);
    EXPECT_FALSE(tracker.done());
    tracker.passed(6);
    EXPECT_TRUE(tracker.done());
    std::string forwarded;
    EXPECT_EQ(tracker.take("after", forwarded), 0u);
    EXPECT_EQ(forwarded, "");
}

} // namespace
} // namespace zelto
