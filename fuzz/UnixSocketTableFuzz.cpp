// The kernel's table of Unix sockets (/proc/net/unix), whose paths any user's process chooses
// (spaces and all but a line feed), searched for the listening socket of the terminal
// multiplexer's path. The input is the path, a NUL byte, then the table. A socket found is on a
// line of the table that names the path.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/agents/TmuxTerminalBridge.h"

using namespace zelto;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "UnixSocketTableFuzz: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto nul = input.find('\0');
    if (nul == std::string_view::npos)
        return 0;
    const auto path = input.substr(0, nul);
    const auto table = input.substr(nul + 1);
    const auto inode = TmuxTerminalBridge::listeningSocketInode(table, path);
    if (!inode)
        return 0;
    if (path.empty() || table.find(path) == std::string_view::npos ||
        table.find(std::to_string(*inode)) == std::string_view::npos)
        fail("a socket found on no line that names the path and its inode");
    if (TmuxTerminalBridge::listeningSocketInode(table, path) != inode)
        fail("the same table reads otherwise");
    return 0;
}
