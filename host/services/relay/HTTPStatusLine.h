#pragma once
// The status line of an HTTP response, as both the page-title probe and the relay read it.
#include <optional>
#include <string_view>

namespace zelto {

// The status code of a status line such as "HTTP/1.1 200 OK": the three digits after the first
// space of a line that starts with "HTTP/". Nothing for any other line.
std::optional<int> httpStatusCode(std::string_view statusLine);

} // namespace zelto
