/*
 * Parses the status code out of an HTTP response status line.
 */
#include "host/services/relay/HTTPStatusLine.h"

namespace zelto {

std::optional<int> httpStatusCode(std::string_view statusLine) {
    const auto space = statusLine.find(' ');
    if (!statusLine.starts_with("HTTP/") || space == std::string_view::npos)
        return std::nullopt;
    // "HTTP/1.1 200 OK" yields "200" and code 200. Fewer than three characters after the space
    // yield nothing.
    const auto digits = statusLine.substr(space + 1, 3);
    if (digits.size() != 3)
        return std::nullopt;
    int code = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        code = code * 10 + (c - '0');
    }
    return code;
}

} // namespace zelto
