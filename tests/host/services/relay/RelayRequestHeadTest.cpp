// The relay's decisions over a request head: refusals with their exact bytes, token sources,
// routing and the head sent to the backend.
#include "host/services/relay/RelayRequestHead.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace zelto {
namespace {

// A device token (32 bytes) whose standard form holds "+", "/" and "=", and its URL-safe form.
const std::string T = "+zh1su8saabjIF2a1xRRjssIRYK//Dl2s/AtaqfkIV4=";
const std::string U = "-zh1su8saabjIF2a1xRRjssIRYK__Dl2s_AtaqfkIV4";
// Both percent-encoded with only letters and digits left.
const std::string kEncodedT = "%2Bzh1su8saabjIF2a1xRRjssIRYK%2F%2FDl2s%2FAtaqfkIV4%3D";
const std::string kEncodedU = "%2Dzh1su8saabjIF2a1xRRjssIRYK%5F%5FDl2s%5FAtaqfkIV4";
const std::string kOtherDevice = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// The lines joined with CR LF, and the empty line that ends a head.
std::string head(std::initializer_list<std::string> lines) {
    std::string out;
    for (const auto& line : lines)
        out += line + "\r\n";
    return out + "\r\n";
}

// Providers that hand out the set made of `tokens` (as stored) and `ports`.
RelayAccess access(const std::vector<std::string>& tokens = {kOtherDevice, T},
                   std::set<std::uint16_t> ports = {3000, 8080}) {
    return RelayAccess{[set = std::make_shared<const RelayTokenSet>(tokens)] { return set; },
                       [ports] { return ports; }};
}

std::string statusOf(const RelayDecision& d) {
    if (auto* r = std::get_if<RelayRefusal>(&d))
        return r->status;
    if (std::holds_alternative<RelayLogin>(d))
        return "login";
    return "forward";
}

// A head and the status the relay answers it with ("forward" when it passes it on), with the
// access of every device.
struct HeadStatusCase {
    const char* name;
    std::string head;
    std::string status;
};

void expectHeadStatuses(std::initializer_list<HeadStatusCase> cases) {
    for (const auto& c : cases)
        EXPECT_EQ(statusOf(handleRequestHead(c.head, access())), c.status) << c.name;
}

TEST(RelayRefusalTest, ResponsesAreExactBodilessBytes) {
    EXPECT_EQ(relayRefusalBytes(RelayStatus::forbidden),
              "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(relayRefusalBytes(RelayStatus::badRequest),
              "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(relayRefusalBytes(RelayStatus::notFound),
              "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(relayRefusalBytes(RelayStatus::headTooLarge),
              "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n"
              "Content-Length: 0\r\n\r\n");
}

TEST(RequestHeadCollectorTest, CollectsPiecesAndRefusesOversizedBuffersBeforeSearching) {
    RequestHeadCollector pieces;
    const std::string request = "GET /p/3000/ HTTP/1.1\r\nHost: h\r\n\r\nBODY";
    for (std::size_t i = 0; i + 1 < request.size() - 4; ++i)
        EXPECT_EQ(pieces.feed(request.substr(i, 1)), RequestHeadCollector::State::needMore) << i;
    EXPECT_EQ(pieces.feed(request.substr(request.size() - 5)),
              RequestHeadCollector::State::complete);
    EXPECT_EQ(pieces.head(), "GET /p/3000/ HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(pieces.remainder(), "BODY");

    struct Case {
        const char* name;
        std::size_t fill;
        RequestHeadCollector::State expected;
    } cases[] = {
        {"exactly the limit, end included", kRelayHeadLimit - 4,
         RequestHeadCollector::State::complete},
        {"one byte over, end included", kRelayHeadLimit - 3, RequestHeadCollector::State::tooLarge},
    };
    for (const auto& c : cases) {
        RequestHeadCollector collector;
        std::string data(c.fill, 'a');
        data += "\r\n\r\n";
        auto state = RequestHeadCollector::State::needMore;
        for (std::size_t at = 0; at < data.size(); at += 16384)
            state = collector.feed(std::string_view(data).substr(at, 16384));
        EXPECT_EQ(state, c.expected) << c.name;
    }
    RequestHeadCollector endless;
    auto state = RequestHeadCollector::State::needMore;
    for (int i = 0; i < 5; ++i)
        state = endless.feed(std::string(16384, 'x'));
    EXPECT_EQ(state, RequestHeadCollector::State::tooLarge);
}

// A head ended by lone LFs never holds CR LF CR LF: the collector says so at the first line end
// that is not CR LF, rather than waiting for an end that never comes. The reads are given as
// pieces; the state after each is expected.
TEST(RequestHeadCollectorTest, ALineEndOtherThanCRLFIsRefusedAtOnce) {
    using S = RequestHeadCollector::State;
    const struct {
        const char* name;
        std::vector<std::string> reads;
        std::vector<S> states;
    } cases[] = {
        {"a whole head of lone LFs", {"GET /p/3000/ HTTP/1.1\nHost: h\n\n"}, {S::badLineEnd}},
        {"the request line's lone LF, before the rest has come",
         {"GET /p/3000/ HTTP/1.1\n", "Host: h\n\n"},
         {S::badLineEnd, S::badLineEnd}},
        {"a lone LF as the first byte", {"\n"}, {S::badLineEnd}},
        {"a lone CR, known by the byte after it",
         {"GET / HTTP/1.1\r", "Host: h\r\n\r\n"},
         {S::needMore, S::badLineEnd}},
        {"CR LF split over two reads",
         {"GET / HTTP/1.1\r", "\nHost: h\r\n\r", "\n"},
         {S::needMore, S::needMore, S::complete}},
        {"a lone LF after the head's end is the body's",
         {"GET / HTTP/1.1\r\n\r\na\nb\rc"},
         {S::complete}},
    };
    for (const auto& c : cases) {
        RequestHeadCollector collector;
        for (std::size_t i = 0; i < c.reads.size(); ++i)
            EXPECT_EQ(collector.feed(c.reads[i]), c.states[i]) << c.name << ", read " << i;
    }
    RequestHeadCollector tail;
    ASSERT_EQ(tail.feed("GET / HTTP/1.1\r\n\r\na\nb\rc"), S::complete);
    EXPECT_EQ(tail.remainder(), "a\nb\rc");
}

TEST(RelayRequestHeadTest, RefusalsAndTheirOrder) {
    struct Case {
        const char* name;
        std::string head;
        RelayAccess access;
        std::string status;
    } cases[] = {
        {"two words", head({"GET /p/3000/?zelto_token=" + T}), access(), "400 Bad Request"},
        {"empty request line", head({"", "X-Zelto-Token: " + T}), access(), "400 Bad Request"},
        {"runs of spaces are one separator", head({"  GET   /p/3000/  ", "X-Zelto-Token: " + T}),
         access(), "400 Bad Request"},
        {"tabs are not separators", head({"GET\t/p/3000/\tHTTP/1.1", "X-Zelto-Token: " + T}),
         access(), "400 Bad Request"},
        {"no paired device, valid-looking token",
         head({"GET /p/3000/ HTTP/1.1", "X-Zelto-Token: " + T}), access({}), "403 Forbidden"},
        {"no token set to check against", head({"GET /p/3000/ HTTP/1.1", "X-Zelto-Token: " + T}),
         RelayAccess{[] { return std::shared_ptr<const RelayTokenSet>(); },
                     [] { return std::set<std::uint16_t>{3000}; }},
         "403 Forbidden"},
        {"no token at all", head({"GET /p/3000/ HTTP/1.1", "Host: mac:47901"}), access(),
         "403 Forbidden"},
        {"wrong token in the query", head({"GET /p/3000/app?zelto_token=abc&a=1 HTTP/1.1"}),
         access(), "403 Forbidden"},
        {"cookie name is case-sensitive",
         head({"GET /p/3000/ HTTP/1.1", "Cookie: Zelto_Token=" + T}), access(), "403 Forbidden"},
        {"query name is case-sensitive", head({"GET /p/3000/?Zelto_Token=" + T + " HTTP/1.1"}),
         access(), "403 Forbidden"},
        {"an empty token never matches",
         head({"GET /p/3000/ HTTP/1.1", "X-Zelto-Token:", "Cookie: zelto_token="}),
         access({"", "AAAA"}), "403 Forbidden"},
        {"only tokens of 32 bytes count", head({"GET /p/3000/ HTTP/1.1", "X-Zelto-Token: AAAA"}),
         access({"AAAA", kOtherDevice}), "403 Forbidden"},
        {"a cookie with a broken escape is skipped",
         head({"GET /p/3000/ HTTP/1.1", "Cookie: zelto_token=%zz" + T}), access(), "403 Forbidden"},
        {"not under /p/", head({"GET /x HTTP/1.1", "X-Zelto-Token: " + T}), access(),
         "404 Not Found"},
        {"absolute target", head({"GET http://mac:47901/p/3000/ HTTP/1.1", "X-Zelto-Token: " + T}),
         access(), "404 Not Found"},
        {"no port", head({"GET /p//x HTTP/1.1", "X-Zelto-Token: " + T}), access(), "404 Not Found"},
        {"port zero", head({"GET /p/0/ HTTP/1.1", "X-Zelto-Token: " + T}), access(),
         "404 Not Found"},
        {"port too large", head({"GET /p/70000/ HTTP/1.1", "X-Zelto-Token: " + T}), access(),
         "404 Not Found"},
        {"allowed port, bad rest", head({"GET /p/3000abc HTTP/1.1", "X-Zelto-Token: " + T}),
         access(), "404 Not Found"},
        {"Latin-1 superscript in the run",
         head({"GET /p/3000\xB2/ HTTP/1.1", "X-Zelto-Token: " + T}), access(), "404 Not Found"},
        {"disallowed port, bad rest", head({"GET /p/9999abc HTTP/1.1", "X-Zelto-Token: " + T}),
         access(), "403 Forbidden"},
        {"disallowed port", head({"GET /p/9999/ HTTP/1.1", "X-Zelto-Token: " + T}), access(),
         "403 Forbidden"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(statusOf(handleRequestHead(c.head, c.access)), c.status) << c.name;
}

// A request line is a method, a target and a version, parted by spaces (runs of them count as
// one, as they did before), and nothing more: a fourth word made "GET /p/3000/a b HTTP/1.1" reach
// the backend as "GET /a b". No tab either, where a backend may part words as well.
// Authenticated by header, so only the request line decides.
TEST(RelayRequestHeadTest, ARequestLineIsExactlyThreeWords) {
    const std::string token = "X-Zelto-Token: " + T;
    const struct {
        const char* line;
        const char* status;
    } cases[] = {
        {"GET /p/3000/a HTTP/1.1", "forward"},
        {"GET  /p/3000/a   HTTP/1.1 ", "forward"},
        {" GET /p/3000/a HTTP/1.1", "forward"},
        {"GET /p/3000/a b HTTP/1.1", "400 Bad Request"},
        {"GET /p/3000/a HTTP/1.1 HTTP/1.1", "400 Bad Request"},
        {"GET /p/3000/a HTTP/1.1 x", "400 Bad Request"},
        {"GET /p/3000/a%20b HTTP/1.1 /p/3000/c", "400 Bad Request"},
        {"GET /p/3000/ a b c d e f HTTP/1.1", "400 Bad Request"},
        {"GET /p/3000/a", "400 Bad Request"},
        {"GET", "400 Bad Request"},
        {"", "400 Bad Request"},
        {"   ", "400 Bad Request"},
        {"GET\t/p/3000/a\tHTTP/1.1", "400 Bad Request"},
        {"GET /p/3000/a\tb HTTP/1.1", "400 Bad Request"},
        {"GET /p/3000/a HTTP/1.1\t", "400 Bad Request"},
    };
    for (const auto& c : cases) {
        const auto d = handleRequestHead(head({c.line, token}), access());
        EXPECT_EQ(statusOf(d), c.status) << '"' << c.line << '"';
        if (auto* forward = std::get_if<RelayForward>(&d)) {
            EXPECT_TRUE(forward->head.starts_with("GET /a")) << forward->head;
        }
    }
}

// Only CR LF ends a line, and no control byte but the tab is let through: a backend that ends
// lines at a lone LF (or CR) would otherwise read headers, or a whole second request carrying the
// token, that the relay never saw as such. The refusal comes before the token is looked at.
TEST(RelayRequestHeadTest, LoneLineEndsAndControlBytesAreBadRequests) {
    const std::string token = "X-Zelto-Token: " + T;
    expectHeadStatuses({
        {"a lone LF smuggling a request",
         "GET /p/3000/ HTTP/1.1\r\n" + token + "\r\nX: a\nGET /smuggled HTTP/1.1\r\n\r\n",
         "400 Bad Request"},
        {"a lone LF ending the request line", "GET /p/3000/ HTTP/1.1\n" + token + "\r\n\r\n",
         "400 Bad Request"},
        {"a lone LF before the last CR LF", "GET /p/3000/ HTTP/1.1\r\n" + token + "\n\r\n\r\n",
         "400 Bad Request"},
        {"a lone CR in a value", "GET /p/3000/ HTTP/1.1\r\n" + token + "\r\nX: a\rb\r\n\r\n",
         "400 Bad Request"},
        {"CR CR LF", "GET /p/3000/ HTTP/1.1\r\n" + token + "\r\r\n\r\n", "400 Bad Request"},
        {"NUL in a value", head({"GET /p/3000/ HTTP/1.1", token, std::string("X: a\0b", 6)}),
         "400 Bad Request"},
        {"ESC in a name", head({"GET /p/3000/ HTTP/1.1", token, "X\x1B: a"}), "400 Bad Request"},
        {"DEL in a value", head({"GET /p/3000/ HTTP/1.1", token, "X: a\x7F"}), "400 Bad Request"},
        {"a control byte in the target", head({"GET /p/3000/\x01 HTTP/1.1", token}),
         "400 Bad Request"},
        {"before the token check", "GET /p/3000/ HTTP/1.1\r\nX: a\nb\r\n\r\n", "400 Bad Request"},
        {"a tab in a value passes", head({"GET /p/3000/ HTTP/1.1", token, "X: a\tb"}), "forward"},
        {"bytes above ASCII pass", head({"GET /p/3000/ HTTP/1.1", token, "X: \x80\x9F\xA0\xFF"}),
         "forward"},
    });
}

// A line that begins with a space or a tab continues the line above it for a backend that still
// folds: the relay would judge one header while the backend reads another (a folded Connection
// line made an upgrade of the relay's own reading, a folded Cookie line kept the token).
TEST(RelayRequestHeadTest, FoldedHeaderLinesAreBadRequests) {
    const std::string token = "X-Zelto-Token: " + T;
    expectHeadStatuses({
        {"a folded Cookie line with the token",
         head({"GET /p/3000/ HTTP/1.1", token, "Cookie: a=1;", " zelto_token=" + T}),
         "400 Bad Request"},
        {"a folded Connection: Upgrade",
         head({"GET /p/3000/ HTTP/1.1", token, "Upgrade: websocket", "Connection: keep-alive",
               " Connection: Upgrade"}),
         "400 Bad Request"},
        {"folded by a tab", head({"GET /p/3000/ HTTP/1.1", token, "X-A: 1", "\tmore"}),
         "400 Bad Request"},
        {"blank before the first header line",
         head({"GET /p/3000/ HTTP/1.1", " X-Zelto-Token: " + T}), "400 Bad Request"},
        {"blank inside a value passes", head({"GET /p/3000/ HTTP/1.1", token, "X-A: 1 \t 2"}),
         "forward"},
        {"a no-break space first is no fold", head({"GET /p/3000/ HTTP/1.1", token, "\xA0X-A: 1"}),
         "forward"},
    });
}

// What HTTP/1.1 tells a recipient to refuse is refused, before it could reach a backend that
// reads it otherwise: a line without a colon, white space between a field name and its colon (on
// any field: a backend that drops it reads the field the relay took for another), a Content-Length
// that is not one decimal number on one line. The forms next to them pass.
TEST(RelayRequestHeadTest, FieldLinesAndLengthsHttp11Refuses) {
    const std::string get = "GET /p/3000/ HTTP/1.1";
    const std::string post = "POST /p/3000/ HTTP/1.1";
    const std::string token = "X-Zelto-Token: " + T;
    expectHeadStatuses({
        {"a space before the colon of Content-Length", head({post, token, "Content-Length : 5"}),
         "400 Bad Request"},
        {"a tab before the colon of Transfer-Encoding",
         head({post, token, "Transfer-Encoding\t: chunked"}), "400 Bad Request"},
        {"a space before the colon of any field", head({get, token, "X-A : 1"}), "400 Bad Request"},
        {"a space before the colon of the relay's own header",
         head({get, "X-Zelto-Token\t : " + T}), "400 Bad Request"},
        {"a space before the colon of Cookie", head({get, token, "Cookie : a=1"}),
         "400 Bad Request"},
        {"a no-break space before the colon", head({get, token, "Host\xA0: x"}), "400 Bad Request"},
        {"a line without a colon", head({get, token, "junk line"}), "400 Bad Request"},
        {"a line without a name", head({get, token, ": value"}), "400 Bad Request"},
        {"a Content-Length list of equal values", head({post, token, "Content-Length: 5, 5"}),
         "400 Bad Request"},
        {"two equal Content-Length lines",
         head({post, token, "Content-Length: 5", "Content-Length: 5"}), "400 Bad Request"},
        {"a Content-Length with a sign", head({post, token, "Content-Length: +5"}),
         "400 Bad Request"},
        {"a Content-Length in hexadecimal", head({post, token, "Content-Length: 0x5"}),
         "400 Bad Request"},
        {"a Content-Length past 64 bits",
         head({post, token, "Content-Length: 99999999999999999999"}), "400 Bad Request"},
        {"a Content-Length with blanks around it", head({post, token, "Content-Length:\t 5 "}),
         "forward"},
        {"blanks after the colon", head({get, token, "X-A:1", "X-B: \t2"}), "forward"},
        {"a colon inside a value", head({get, token, "Referer: http://h:1/a"}), "forward"},
    });
}

// The token in any spelling, anywhere but the relay's own header, cookie and query item, stops
// the request: a backend, or a page's script reading a header or the address, must never see it.
TEST(RelayRequestHeadTest, ATokenInAnySpellingAnywhereElseIsRefused) {
    // The standard form without padding, and a URL-safe form with it.
    const std::string unpadded = T.substr(0, T.size() - 1);
    const std::string urlSafePadded = U + "=";
    // Percent-encoded with lower-case digits, twice over, and with only some bytes encoded.
    std::string lowerEncoded = kEncodedT;
    for (auto at = lowerEncoded.find('%'); at != std::string::npos;
         at = lowerEncoded.find('%', at + 1))
        for (std::size_t digit = at + 1; digit <= at + 2; ++digit)
            lowerEncoded[digit] =
                static_cast<char>(std::tolower(static_cast<unsigned char>(lowerEncoded[digit])));
    std::string twice;
    for (char c : kEncodedT)
        twice += c == '%' ? std::string("%25") : std::string(1, c);
    std::string partly = U;
    partly.replace(0, 1, "%2D");
    // The two alphabets mixed.
    std::string mixed = T;
    mixed[T.find('/')] = '_';
    const struct {
        const char* name;
        std::string text;
    } spellings[] = {
        {"standard, padded", T},
        {"standard, unpadded", unpadded},
        {"URL-safe, unpadded", U},
        {"URL-safe, padded", urlSafePadded},
        {"percent-encoded", kEncodedT},
        {"percent-encoded, lower-case hex", lowerEncoded},
        {"percent-encoded twice", twice},
        {"URL-safe, partly encoded", partly},
        {"the two alphabets mixed", mixed},
        {"another device's, unpadded", kOtherDevice.substr(0, kOtherDevice.size() - 1)},
    };
    const struct {
        const char* name;
        std::function<std::string(const std::string&)> head;
    } places[] = {
        {"another header's value",
         [](const std::string& t) {
             return head({"GET /p/3000/ HTTP/1.1", "X-Api-Key: " + t});
         }},
        {"a Bearer header",
         [](const std::string& t) {
             return head({"GET /p/3000/ HTTP/1.1", "Authorization: Bearer " + t});
         }},
        {"a query item of another name",
         [](const std::string& t) { return head({"GET /p/3000/?key=" + t + " HTTP/1.1"}); }},
        {"a query item's name",
         [](const std::string& t) { return head({"GET /p/3000/?a&" + t + " HTTP/1.1"}); }},
        {"a cookie of another name",
         [](const std::string& t) {
             return head({"GET /p/3000/ HTTP/1.1", "Cookie: a=1; session=" + t});
         }},
        {"the path", [](const std::string& t) { return head({"GET /p/3000/" + t + " HTTP/1.1"}); }},
    };
    for (const auto& place : places) {
        for (const auto& spelling : spellings) {
            std::string h = place.head(spelling.text);
            // Authenticated by the relay's own header, put before the empty line.
            h.insert(h.size() - 2, "X-Zelto-Token: " + T + "\r\n");
            EXPECT_EQ(statusOf(handleRequestHead(h, access())), "400 Bad Request")
                << place.name << ", " << spelling.name;
        }
    }
    // The relay's own places are cut, in any of the spellings they accept or not.
    for (const auto& spelling : spellings) {
        const auto d =
            handleRequestHead(head({"GET /p/3000/?zelto_token=" + spelling.text + "&a=1 HTTP/1.1",
                                    "X-Zelto-Token: " + spelling.text,
                                    "Cookie: zelto_token=" + spelling.text, "X-Zelto-Token: " + T}),
                              access());
        EXPECT_TRUE(statusOf(d) == "forward" || statusOf(d) == "login") << spelling.name;
    }
}

// The token never reaches a backend: the lines and items that carry it by name are cut (see
// TokenSourcesAndForms and ForwardedHeads), and a request that would still carry it in any other
// place, raw or percent-encoded, any device's, is refused whole.
TEST(RelayRequestHeadTest, ATokenLeftAnywhereInTheForwardedHeadIsRefused) {
    const std::string token = "X-Zelto-Token: " + T;
    struct Case {
        const char* name;
        std::string head;
    } cases[] = {
        {"an Authorization line", head({"GET /p/3000/ HTTP/1.1", token, "Authorization: " + T})},
        {"another device's token",
         head({"GET /p/3000/ HTTP/1.1", token, "X-Other: " + kOtherDevice})},
        {"the URL-safe form in a header", head({"GET /p/3000/ HTTP/1.1", token, "X-Other: " + U})},
        {"a header line without a colon",
         head({"GET /p/3000/ HTTP/1.1", token, "X-Zelto-Token " + T})},
        {"a cookie name with a blank before =",
         head({"GET /p/3000/ HTTP/1.1", token, "Cookie: zelto_token =" + T})},
        {"a cookie under another name", head({"GET /p/3000/ HTTP/1.1", token, "Cookie: t=" + U})},
        {"a query item under an encoded name",
         head({"GET /p/3000/?zelto%5Ftoken=" + kEncodedT + " HTTP/1.1", token})},
        {"a query item in capitals", head({"GET /p/3000/?ZELTO_TOKEN=" + U + " HTTP/1.1", token})},
        {"the token in the path", head({"GET /p/3000/" + U + " HTTP/1.1", token})},
        {"a Referer with an encoded item name",
         head({"GET /p/3000/ HTTP/1.1", token, "Referer: http://h/p/3000/?zelto%5Ftoken=" + U})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(statusOf(handleRequestHead(c.head, access())), "400 Bad Request") << c.name;
        // Whatever authenticated it.
        const std::string byCookie = std::string(c.head).replace(
            c.head.find(token), token.size(), "Cookie: zelto_token=" + kEncodedU);
        EXPECT_EQ(statusOf(handleRequestHead(byCookie, access())), "400 Bad Request") << c.name;
    }
    // Several Cookie lines, the token among other cookies in each: every copy goes, the rest stays.
    const auto d = handleRequestHead(
        head({"GET /p/3000/ HTTP/1.1", "Cookie: a=1; zelto_token=" + T + "; b=2",
              "Cookie: zelto_token=" + kEncodedU, "cookie: c=3;zelto_token=" + U}),
        access());
    ASSERT_EQ(statusOf(d), "forward");
    EXPECT_EQ(std::get<RelayForward>(d).head,
              head({"GET / HTTP/1.1", "Host: 127.0.0.1:3000", "Cookie: a=1; b=2", "Cookie: c=3",
                    "Connection: close"}));
}

TEST(RelayRequestHeadTest, AllowlistIsAskedOnlyForAParsablePortAndNamesTheRefusedPort) {
    int asked = 0;
    RelayAccess counting = access({T});
    counting.allowedPorts = [&] {
        ++asked;
        return std::set<std::uint16_t>{3000};
    };
    handleRequestHead(head({"GET /p/3000\xB9/ HTTP/1.1", "X-Zelto-Token: " + T}), counting);
    handleRequestHead(head({"GET /p/x/ HTTP/1.1", "X-Zelto-Token: " + T}), counting);
    EXPECT_EQ(asked, 0);
    auto d = handleRequestHead(head({"GET /p/9999abc HTTP/1.1", "X-Zelto-Token: " + T}), counting);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(std::get<RelayRefusal>(d), (RelayRefusal{"403 Forbidden", 9999}));
    // Refusals for the token are not the allowlist's.
    d = handleRequestHead(head({"GET /p/9999/ HTTP/1.1"}), counting);
    EXPECT_EQ(std::get<RelayRefusal>(d), (RelayRefusal{"403 Forbidden", std::nullopt}));
    EXPECT_EQ(asked, 1);
}

TEST(RelayRequestHeadTest, TokenSourcesAndForms) {
    struct Case {
        const char* name;
        std::string line; // a header line, or a query suffix when it begins with "?"
        bool login;       // answered with the login's redirect rather than forwarded
    } cases[] = {
        {"header, stored form", "X-Zelto-Token: " + T, false},
        {"header, URL-safe form", "x-zelto-token: " + U, false},
        {"header name in any case, value trimmed", "X-ZELTO-TOKEN:\t " + T + " \t", false},
        {"cookie, stored form encoded", "Cookie: a=1; zelto_token=" + kEncodedT, false},
        {"cookie, URL-safe form raw", "cookie: zelto_token=" + U + ";b=2", false},
        {"cookie, stored form raw", "Cookie: zelto_token=" + T, false},
        {"cookie among several lines", "Cookie: zelto_token=bad; zelto_token=" + U, false},
        {"query, stored form with a raw +", "?zelto_token=" + T, true},
        {"query, stored form encoded", "?zelto_token=" + kEncodedT, true},
        {"query, URL-safe form", "?zelto_token=" + U, true},
    };
    for (const auto& c : cases) {
        std::string h;
        if (c.line.starts_with("?"))
            h = head({"GET /p/3000/" + c.line + " HTTP/1.1"});
        else
            h = head({"GET /p/3000/ HTTP/1.1", c.line});
        const auto d = handleRequestHead(h, access());
        if (c.login) {
            ASSERT_TRUE(std::holds_alternative<RelayLogin>(d)) << c.name;
            EXPECT_EQ(std::get<RelayLogin>(d).location, "/p/3000/") << c.name;
            continue;
        }
        ASSERT_EQ(statusOf(d), "forward") << c.name;
        const auto& f = std::get<RelayForward>(d);
        EXPECT_EQ(f.backendPath, "/") << c.name;
        // Nothing that authenticated reaches the backend.
        EXPECT_EQ(f.head.find("zelto"), std::string::npos) << c.name << "\n" << f.head;
        EXPECT_EQ(f.head.find("Zelto"), std::string::npos) << c.name << "\n" << f.head;
    }
}

TEST(RelayRequestHeadTest, SessionCookieComesFromTheLastValidQueryToken) {
    struct Case {
        const char* name;
        std::string target;
        std::vector<std::string> extraLines;
        std::optional<std::string> cookie; // a login with this cookie, else forwarded
        std::string path;                  // the login's location, or the backend's path
    } cases[] = {
        {"stored form",
         "/p/3000/?zelto_token=" + T,
         {},
         "Set-Cookie: zelto_token=" + kEncodedT + "; Path=/; HttpOnly; SameSite=Lax",
         "/p/3000/"},
        {"URL-safe form",
         "/p/3000/?zelto_token=" + U,
         {},
         "Set-Cookie: zelto_token=" + kEncodedU + "; Path=/; HttpOnly; SameSite=Lax",
         "/p/3000/"},
        {"last valid wins",
         "/p/3000/?zelto_token=" + U + "&zelto_token=" + T + "&zelto_token=nope",
         {},
         "Set-Cookie: zelto_token=" + kEncodedT + "; Path=/; HttpOnly; SameSite=Lax",
         "/p/3000/"},
        {"header auth plus valid query",
         "/p/3000/?zelto_token=" + U,
         {"X-Zelto-Token: " + T},
         "Set-Cookie: zelto_token=" + kEncodedU + "; Path=/; HttpOnly; SameSite=Lax",
         "/p/3000/"},
        {"header auth plus wrong query",
         "/p/3000/a?zelto_token=nope&b=1",
         {"X-Zelto-Token: " + T},
         std::nullopt,
         "/a?b=1"},
    };
    for (const auto& c : cases) {
        std::string h = "GET " + c.target + " HTTP/1.1\r\n";
        for (const auto& line : c.extraLines)
            h += line + "\r\n";
        h += "\r\n";
        const auto d = handleRequestHead(h, access());
        if (c.cookie) {
            ASSERT_EQ(statusOf(d), "login") << c.name;
            EXPECT_EQ(std::get<RelayLogin>(d), (RelayLogin{c.path, *c.cookie})) << c.name;
        } else {
            ASSERT_EQ(statusOf(d), "forward") << c.name;
            EXPECT_EQ(std::get<RelayForward>(d).backendPath, c.path) << c.name;
        }
    }
}

TEST(RelayRequestHeadTest, TargetsAndBackendPaths) {
    struct Case {
        std::string target;
        std::uint16_t port;
        std::string path;
    } cases[] = {
        {"/p/3000", 3000, "/"},
        {"/p/3000?x=1", 3000, "/?x=1"},
        {"/p/3000/a/b?c", 3000, "/a/b?c"},
        {"/p/0003000/", 3000, "/"},
        {"/p/8080/x?&&b=2", 8080, "/x?b=2"},
        {"/p/3000/app?zelto_token=nope&a=1", 3000, "/app?a=1"},
        {"/p/3000/#frag", 3000, "/#frag"},
    };
    for (const auto& c : cases) {
        const auto d = handleRequestHead(
            head({"GET " + c.target + " HTTP/1.1", "Cookie: zelto_token=" + T}), access());
        ASSERT_EQ(statusOf(d), "forward") << c.target;
        const auto& f = std::get<RelayForward>(d);
        EXPECT_EQ(f.port, c.port) << c.target;
        EXPECT_EQ(f.backendPath, c.path) << c.target;
        EXPECT_EQ(f.method, "GET");
        EXPECT_TRUE(f.head.starts_with(
            "GET " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(c.port) + "\r\n"))
            << f.head;
    }
}

// A valid token in the query is answered by the relay with the cookie and a redirect to the same
// address without it (and without empty items): the page is only ever served at an address that
// holds no token.
TEST(RelayRequestHeadTest, AQueryTokenIsALoginToTheAddressWithoutIt) {
    struct Case {
        std::string target;
        std::string location;
    } cases[] = {
        {"/p/3000/app?zelto_token=" + T + "&a=1", "/p/3000/app?a=1"},
        {"/p/3000/?zelto_token=" + T, "/p/3000/"},
        {"/p/3000?zelto_token=" + T, "/p/3000"},
        {"/p/3000/a?b&&zelto_token=" + U + "&c=%20", "/p/3000/a?b&c=%20"},
        {"/p/8080/x?zelto_token=" + kEncodedT + "&zelto_token=" + U, "/p/8080/x"},
    };
    for (const auto& c : cases) {
        const auto d =
            handleRequestHead(head({"GET " + c.target + " HTTP/1.1", "Host: mac:47901"}), access());
        ASSERT_EQ(statusOf(d), "login") << c.target;
        EXPECT_EQ(std::get<RelayLogin>(d).location, c.location) << c.target;
    }
    // The refusals still come first: a login is only for a request that would have gone on.
    expectHeadStatuses({
        {"disallowed port", head({"GET /p/9999/?zelto_token=" + T + " HTTP/1.1"}), "403 Forbidden"},
        {"no port", head({"GET /p/x/?zelto_token=" + T + " HTTP/1.1"}), "404 Not Found"},
        {"the token left elsewhere",
         head({"GET /p/3000/?zelto_token=" + T + " HTTP/1.1", "X-Other: " + T}), "400 Bad Request"},
        {"a body framing refused",
         head({"POST /p/3000/?zelto_token=" + T + " HTTP/1.1", "Content-Length: 1, 1"}),
         "400 Bad Request"},
    });

    // The worked example: its exact answer.
    const auto d = handleRequestHead(head({"GET /p/3000/app.js?zelto_token=" + T + "&v=2 HTTP/1.1",
                                           "Host: 192.168.1.5:47901", "Cookie: theme=dark"}),
                                     access());
    ASSERT_EQ(statusOf(d), "login");
    EXPECT_EQ(relayLoginBytes(std::get<RelayLogin>(d)), "HTTP/1.1 303 See Other\r\n"
                                                        "Location: /p/3000/app.js?v=2\r\n"
                                                        "Set-Cookie: zelto_token=" +
                                                            kEncodedT +
                                                            "; Path=/; HttpOnly; SameSite=Lax\r\n"
                                                            "Cache-Control: no-store\r\n"
                                                            "Connection: close\r\n"
                                                            "Content-Length: 0\r\n\r\n");
}

TEST(RelayRequestHeadTest, ForwardedHeads) {
    struct Case {
        const char* name;
        std::string received;
        std::string forwarded;
        bool upgrade;
    } cases[] = {
        {"the worked example, after its login",
         head({"GET /p/3000/app.js?v=2 HTTP/1.1", "Host: 192.168.1.5:47901",
               "Cookie: theme=dark; zelto_token=" + T, "Accept: */*"}),
         head({"GET /app.js?v=2 HTTP/1.1", "Host: 127.0.0.1:3000", "Cookie: theme=dark",
               "Accept: */*", "Connection: close"}),
         false},
        {"runs of spaces part the three words, token lines and relay cookie go",
         head({"POST   /p/3000/api  HTTP/1.1 ", "X-Zelto-Token: " + T, "x-zelto-token: junk",
               "HOST: mac", "Cookie: zelto_token=" + T, "Content-Length: 4"}),
         head({"POST /api HTTP/1.1", "Host: 127.0.0.1:3000", "Content-Length: 4",
               "Connection: close"}),
         false},
        {"other cookies are rejoined, any case of the relay's cookie goes",
         head(
             {"GET /p/3000/ HTTP/1.1", "cookie:a=1;  ZELTO_TOKEN=x ;b=2;;", "X-Zelto-Token: " + T}),
         head({"GET / HTTP/1.1", "Host: 127.0.0.1:3000", "Cookie: a=1; b=2", "Connection: close"}),
         false},
        {"Connection lines are replaced",
         head({"GET /p/3000/ HTTP/1.1", "Connection: keep-alive", "Keep-Alive: 5",
               "X-Zelto-Token: " + T}),
         head({"GET / HTTP/1.1", "Host: 127.0.0.1:3000", "Keep-Alive: 5", "Connection: close"}),
         false},
        {"an upgrade keeps its Connection line",
         head({"GET /p/3000/ws HTTP/1.1", "Connection: keep-alive, Upgrade", "Upgrade: websocket",
               "X-Zelto-Token: " + T}),
         head({"GET /ws HTTP/1.1", "Host: 127.0.0.1:3000", "Connection: keep-alive, Upgrade",
               "Upgrade: websocket"}),
         true},
        {"Upgrade without Connection listing it is no upgrade",
         head({"GET /p/3000/ws HTTP/1.1", "Upgrade: websocket", "X-Zelto-Token: " + T}),
         head({"GET /ws HTTP/1.1", "Host: 127.0.0.1:3000", "Upgrade: websocket",
               "Connection: close"}),
         false},
        {"the token is cut from a Referer",
         head({"GET /p/3000/b HTTP/1.1",
               "Referer: http://mac:47901/p/3000/a?zelto_token=" + U + "&q=1",
               "X-Zelto-Token: " + T}),
         head({"GET /b HTTP/1.1", "Host: 127.0.0.1:3000", "Referer: http://mac:47901/p/3000/a?q=1",
               "Connection: close"}),
         false},
        {"bytes pass unchanged",
         head({"GET /p/3000/caf\xE9 HTTP/1.1", "X-Name: caf\xE9\x80", "X-Zelto-Token: " + T}),
         head({"GET /caf\xE9 HTTP/1.1", "Host: 127.0.0.1:3000", "X-Name: caf\xE9\x80",
               "Connection: close"}),
         false},
    };
    for (const auto& c : cases) {
        const auto d = handleRequestHead(c.received, access());
        ASSERT_EQ(statusOf(d), "forward") << c.name;
        EXPECT_EQ(std::get<RelayForward>(d).head, c.forwarded) << c.name;
        EXPECT_EQ(std::get<RelayForward>(d).upgrade, c.upgrade) << c.name;
    }
}

TEST(RelayCookieStripTest, KeepsOtherCookies) {
    struct Case {
        std::string line;
        std::optional<std::string> expected;
    } cases[] = {
        {"Cookie: theme=dark; zelto_token=x", "Cookie: theme=dark"},
        {"COOKIE: zelto_token=x", std::nullopt},
        {"cookie:  a=1 ;\tZelto_Token=y; ; b=2 ", "Cookie: a=1; b=2"},
        {"Cookie:", std::nullopt},
        {"no colon here", "no colon here"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(strippingZeltoToken(c.line), c.expected) << c.line;
}

TEST(RelayPercentCodingTest, DecodeAndEncode) {
    EXPECT_EQ(relayPercentDecode("a%2Bb+c%2f"), "a+b+c/");
    EXPECT_EQ(relayPercentDecode("%"), std::nullopt);
    EXPECT_EQ(relayPercentDecode("%4"), std::nullopt);
    EXPECT_EQ(relayPercentDecode("%4g"), std::nullopt);
    EXPECT_EQ(relayPercentDecode("%FF"), std::nullopt); // not text
    EXPECT_EQ(relayPercentDecode("%C3%A9"), "\xC3\xA9");
    EXPECT_EQ(relayPercentEncodeAlphanumerics(T), kEncodedT);
    EXPECT_EQ(relayPercentEncodeAlphanumerics(U), kEncodedU);
}

TEST(RelayTokenSetTest, CandidatesAreStoredAndUrlSafeFormsOfWholeTokens) {
    const RelayTokenSet set({T, "", "AAAA", "not base64!"});
    EXPECT_FALSE(set.empty());
    EXPECT_TRUE(set.contains(T));
    EXPECT_TRUE(set.contains(U));
    EXPECT_FALSE(set.contains(""));
    EXPECT_FALSE(set.contains("AAAA"));
    EXPECT_FALSE(set.contains(T.substr(0, 43)));
    EXPECT_FALSE(set.contains(U + "="));
    EXPECT_TRUE(RelayTokenSet({"", "AAAA"}).empty());
}

} // namespace
} // namespace zelto
