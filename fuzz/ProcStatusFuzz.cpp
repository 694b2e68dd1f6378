// A process's /proc/<pid>/stat as any process may make it read: its name is chosen by whoever
// started it (any bytes but NUL, parentheses and spaces included). A reading, when there is one,
// holds the name as written between the first "(" and the last ")", the state as the field after
// it, and reads the same again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "host/base/ProcessTable.h"

using namespace zelto;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "ProcStatusFuzz: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto status = ProcessTable::parseStatus(text);
    if (!status)
        return 0;
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        fail("a reading without a name in parentheses");
    if (status->name != text.substr(open + 1, close - open - 1))
        fail("the name is not what lies between the first ( and the last )");
    const auto stateAt = text.find_first_not_of(' ', close + 1);
    if (stateAt == std::string_view::npos || status->state != text[stateAt])
        fail("a state other than the first field after the name");
    if (ProcessTable::parseStatus(text) != status)
        fail("the same line reads otherwise");
    return 0;
}
