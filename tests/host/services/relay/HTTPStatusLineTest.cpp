/*
 * Table test for httpStatusCode. The code is the three digits right after the first space, and
 * only for lines that begin with uppercase HTTP/. Any other shape gives no code.
 */
#include "host/services/relay/HTTPStatusLine.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace zelto {
namespace {

TEST(HTTPStatusLineTest, ThreeDigitsAfterTheFirstSpaceOfAnHTTPLine) {
    const struct {
        std::string_view line;
        std::optional<int> code;
    } cases[] = {
        {"HTTP/1.1 200 OK", 200},
        {"HTTP/1.0 404 Not Found", 404},
        {"HTTP/1.1 101 Switching Protocols", 101},
        {"HTTP/2 304", 304},
        {"HTTP/1.1 2000 Odd", 200}, // only the first three digits count
        {"HTTP/1.1 20", std::nullopt},
        {"HTTP/1.1 2x0 OK", std::nullopt},
        {"HTTP/1.1  200 OK", std::nullopt}, // the digits follow the first space
        {"HTTP/1.1", std::nullopt},
        {"http/1.1 200 OK", std::nullopt},
        {"ICY 200 OK", std::nullopt},
        {"", std::nullopt},
    };
    // Streaming the line into the failure message names the failing row. The empty row prints as
    // nothing.
    for (const auto& c : cases)
        EXPECT_EQ(httpStatusCode(c.line), c.code) << c.line;
}

} // namespace
} // namespace zelto
