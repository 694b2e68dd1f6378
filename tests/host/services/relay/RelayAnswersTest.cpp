// What a relayed connection answers and logs where it has no response of the backend's to pass
// on: each time limit, a failed connection to the backend, and the log lines of heads.
#include "host/services/relay/RelayAnswers.h"

#include <gtest/gtest.h>

namespace zelto {
namespace {

TEST(RelayAnswers, EachEndingAnswersOrClosesWithItsExactText) {
    struct Case {
        const char* what;
        RelayEnding ending;
        RelayEnding expected;
    };
    const Case cases[] = {
        {"a head that never completed closes, logged",
         relayEndingAtLimit(RelayLimit::head, 0, false),
         {{}, {}, "relay: handshake timeout, dropping idle connection"}},
        {"a backend that never accepts is a 502",
         relayEndingAtLimit(RelayLimit::connect, 8080, false),
         {"502 Bad Gateway", "Port 8080 on this computer did not accept a connection.", {}}},
        {"a backend silent for the response limit is a 504",
         relayEndingAtLimit(RelayLimit::response, 8080, false),
         {"504 Gateway Timeout", "The service on port 8080 did not answer in time.", {}}},
        {"a response already under way only closes",
         relayEndingAtLimit(RelayLimit::response, 8080, true),
         {}},
        {"the wait for the client after the response only closes",
         relayEndingAtLimit(RelayLimit::linger, 8080, true),
         {}},
        {"nothing listening at the port",
         relayEndingOfConnect(3000, true),
         {"502 Bad Gateway", "Nothing is listening on port 3000 on this computer.", {}}},
        {"a port that cannot be reached otherwise",
         relayEndingOfConnect(3000, false),
         {"502 Bad Gateway", "Port 3000 on this computer could not be reached.", {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.ending.status, c.expected.status);
        EXPECT_EQ(c.ending.line, c.expected.line);
        EXPECT_EQ(c.ending.log, c.expected.log);
    }

    // What the client receives for the 504: the line ends with a line break, counted.
    const auto timeout = relayEndingAtLimit(RelayLimit::response, 8080, false);
    EXPECT_EQ(relayErrorBytes(timeout.status, timeout.line),
              "HTTP/1.1 504 Gateway Timeout\r\nConnection: close\r\n"
              "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 49\r\n\r\n"
              "The service on port 8080 did not answer in time.\n");
}

TEST(RelayAnswers, HeadsAreLoggedAsTheRelayTookThemWithTheClientsBytesMadeSafe) {
    EXPECT_EQ(relayRefusalLogLine(RelayRefusal{"403 Forbidden", 5432}),
              "relay REJECT :5432 \u2014 not in known-service allowlist");
    // Other refusals are the client's own doing and would only fill the log.
    EXPECT_EQ(relayRefusalLogLine(RelayRefusal{"403 Forbidden"}), std::nullopt);
    EXPECT_EQ(relayRefusalLogLine(RelayRefusal{"404 Not Found"}), std::nullopt);

    RelayForward forward;
    forward.port = 3000;
    forward.method = "GET";
    forward.backendPath = "/a?b=1";
    EXPECT_EQ(relayForwardLogLine(forward), "relay GET :3000/a?b=1");
    // A line break cannot start a forged log line, and invalid UTF-8 is replaced.
    forward.method = "G\x1B[1mET";
    forward.backendPath = "/x\r\nrelay REJECT :1 \xFF";
    EXPECT_EQ(relayForwardLogLine(forward),
              "relay G\\x1B[1mET :3000/x\\r\\nrelay REJECT :1 \uFFFD");
}

} // namespace
} // namespace zelto
