#include "host/app/SessionBus.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/support/TempDir.h"

namespace zelto {
namespace {

// A bus is found where an address is given, or where the runtime folder holds this user's bus
// socket; anything else (no folder, a folder without one, a file of that name that is no socket)
// leaves the session without a bus, where libdbus would start one.
TEST(SessionBus, FoundOnlyWhereAnAddressOrAUserBusSocketIs) {
    test::TempDir withSocket{"zelto-bus-socket"};
    test::TempDir withFile{"zelto-bus-file"};
    test::TempDir empty{"zelto-bus-none"};
    const std::string socketPath = (withSocket.path() / "bus").string();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    test::writeFile(withFile.path() / "bus", "not a socket");

    const std::string socketFolder = withSocket.path().string();
    const std::string fileFolder = withFile.path().string();
    const std::string emptyFolder = empty.path().string();
    const struct {
        const char* what;
        const char* address;
        const char* runtime;
        bool found;
    } rows[] = {
        {"an address", "unix:path=/run/user/1000/bus", nullptr, true},
        {"an address the user chose to start one", "autolaunch:", emptyFolder.c_str(), true},
        {"nothing at all", nullptr, nullptr, false},
        {"an empty address, no runtime folder", "", nullptr, false},
        {"a relative runtime folder", nullptr, "run/user", false},
        {"a runtime folder without a bus", nullptr, emptyFolder.c_str(), false},
        {"a file that is no socket", nullptr, fileFolder.c_str(), false},
        {"the user's bus socket", nullptr, socketFolder.c_str(), true},
        {"an empty address beside the user's bus socket", "", socketFolder.c_str(), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(SessionBus::findable(row.address, row.runtime), row.found);
    }
    ::close(listener);
}

} // namespace
} // namespace zelto
