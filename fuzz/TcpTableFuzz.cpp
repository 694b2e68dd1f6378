// The kernel's tables of TCP sockets (/proc/net/tcp and tcp6), read where socket diagnostics are
// refused, as any text may come. Every socket read is a listening one of a row of the table (at
// most one a line), its address of the row's width; the scanner keeps of them only those on the
// loopback address or on every address, of the table's family.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "host/base/ListeningTcpSockets.h"
#include "host/services/scan/ServiceListing.h"

using namespace zelto;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "TcpTableFuzz: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view table(reinterpret_cast<const char*>(data), size);
    const auto sockets = parseTcpTable(table);
    if (sockets.size() > static_cast<std::size_t>(std::count(table.begin(), table.end(), '\n')))
        fail("more sockets than lines after the heading");
    for (const auto& socket : sockets)
        if (!socket.version6 && !std::all_of(socket.address.begin() + 4, socket.address.end(),
                                             [](std::uint8_t b) { return b == 0; }))
            fail("an IPv4 address with bytes beyond its four");
    for (const bool version6 : {false, true}) {
        const auto kept = parseListeningSockets(table, version6);
        for (const auto& row : kept) {
            const auto it = std::find_if(sockets.begin(), sockets.end(), [&](const auto& s) {
                return s.inode == row.inode && s.port == row.port && s.version6 == version6 &&
                       (row.loopbackOnly ? s.loopback() : s.everyAddress());
            });
            if (it == sockets.end())
                fail("a kept socket that is no loopback or every-address row of its family");
        }
    }
    return 0;
}
