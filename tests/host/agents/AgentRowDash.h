#pragma once
// What separates the parts of an agent row's name and detail ("Codex — api"), spelled out here
// rather than taken from the host, so that a change of it shows in the tests.
#include <string>

namespace zelto::test {

inline const std::string kRowDash = " \xE2\x80\x94 ";

} // namespace zelto::test
