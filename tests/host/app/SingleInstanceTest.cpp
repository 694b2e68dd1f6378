/*
 * Tests the one-host-per-user guard built on a Unix socket in a temporary folder. claim() takes
 * the socket path and a callback. While the returned handle lives, each ask() on that path reaches
 * the callback with the launcher's token and returns the callback's Answer. Destroying the handle
 * removes the socket file. ask() returns nothing when no host answers in time, whether the socket
 * is missing, stale or held by something else; launcherToken() and socketPath() read the
 * environment.
 */
#include "host/app/SingleInstance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/ScopedEnv.h"

namespace zelto {
namespace {

using namespace std::chrono_literals;

// Each test gets its own folder from mkdtemp, so socket paths never collide between tests. The
// folder is removed with everything left inside it.
class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pattern must be a writable array because mkdtemp rewrites the XXXXXX in place.
        char pattern[] = "/tmp/zelto-instance-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        path = folder / "zelto-host.socket";
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::filesystem::path folder;
    std::filesystem::path path;
};

TEST_F(SingleInstanceTest, ASecondStartFindsTheFirstAndAsksForThePanel) {
    EXPECT_EQ(SingleInstance::ask(path, 500ms), std::nullopt) << "nobody runs yet";
    std::atomic<int> shows{0};
    auto first = SingleInstance::claim(path, [&](const std::string&) {
        ++shows;
        return SingleInstance::Answer::shown;
    });
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(SingleInstance::ask(path, 2s), SingleInstance::Answer::shown);
    EXPECT_EQ(SingleInstance::ask(path, 2s), SingleInstance::Answer::shown);
    // Each ask() must reach the callback exactly once, so two asks give 2.
    EXPECT_EQ(shows.load(), 2);
    // Dropping the handle must also delete the socket file, so a later ask() finds nobody.
    first.reset();
    EXPECT_FALSE(std::filesystem::exists(path)) << "the socket goes with the host";
    EXPECT_EQ(SingleInstance::ask(path, 500ms), std::nullopt);

    // A new claim on the freed path succeeds and passes back whatever Answer its callback gives.
    auto headless = SingleInstance::claim(path, [](const std::string&) { return SingleInstance::Answer::headless; });
    ASSERT_NE(headless, nullptr);
    EXPECT_EQ(SingleInstance::ask(path, 2s), SingleInstance::Answer::headless);
}

// A host that died left its socket behind: nobody answers there, and the next host takes it over.
TEST_F(SingleInstanceTest, AStaleSocketIsTakenOver) {
    // Binding without listening leaves a socket file that no one accepts on.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(stale);
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(SingleInstance::ask(path, 500ms), std::nullopt);
    // claim() must succeed over that leftover file.
    auto host = SingleInstance::claim(path,
                                      [](const std::string&) { return SingleInstance::Answer::shown; });
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(SingleInstance::ask(path, 2s), SingleInstance::Answer::shown);
}

// Something that listens but says nothing useful is not a running host.
TEST_F(SingleInstanceTest, AStrangerIsNoHost) {
    const int stranger = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(stranger, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(stranger, 1), 0);
    // The stranger accepts connections but never replies, so ask() gives up after 200 ms with no
    // answer.
    EXPECT_EQ(SingleInstance::ask(path, 200ms), std::nullopt);
    ::close(stranger);
}

// The launcher's token reaches the running host whole; one that could not travel on one line (or
// would be no token at all) is left out, and the host is still asked to show its panel.
TEST_F(SingleInstanceTest, TheLaunchersTokenTravelsWithTheRequest) {
    std::mutex mutex;
    std::vector<std::string> heard;
    auto first = SingleInstance::claim(path, [&](const std::string& token) {
        const std::lock_guard lock(mutex);
        heard.push_back(token);
        return SingleInstance::Answer::shown;
    });
    ASSERT_NE(first, nullptr);
    // A token of 255 characters arrives whole and one of 256 is dropped, so 255 is the longest
    // token that travels.
    const std::string longest(255, 'k');
    const struct {
        std::string sent;
        std::string arrives;
    } cases[] = {
        {"", ""},
        {"gnome-shell/Zelto Host/2345-0-host_TIME12345", ""}, // a space: cannot travel
        {"kwin-42_ab.c", "kwin-42_ab.c"},
        {"zelto-host-2345-box-_TIME9876", "zelto-host-2345-box-_TIME9876"},
        {"line\nbreak", ""},
        {longest, longest},
        {longest + "k", ""},
    };
    // Every ask is answered shown, even when its token is dropped; the callback then receives an
    // empty string.
    for (const auto& c : cases)
        EXPECT_EQ(SingleInstance::ask(path, 2s, c.sent), SingleInstance::Answer::shown) << c.sent;
    const std::lock_guard lock(mutex);
    // There must be one callback per ask, heard in the order of asking.
    ASSERT_EQ(heard.size(), std::size(cases));
    for (std::size_t i = 0; i < heard.size(); ++i)
        EXPECT_EQ(heard[i], cases[i].arrives) << cases[i].sent;
}

// What a launcher sets: the Wayland token first, else the X11 startup id.
TEST_F(SingleInstanceTest, LauncherTokenFromTheEnvironment) {
    const test::ScopedEnv activation("XDG_ACTIVATION_TOKEN", "wayland-token");
    const test::ScopedEnv startup("DESKTOP_STARTUP_ID", "x11-id_TIME1");
    // XDG_ACTIVATION_TOKEN wins while it is set. A value containing a space is passed over in
    // favour of DESKTOP_STARTUP_ID, and with neither set the token is empty.
    EXPECT_EQ(SingleInstance::launcherToken(), "wayland-token");
    ::unsetenv("XDG_ACTIVATION_TOKEN");
    EXPECT_EQ(SingleInstance::launcherToken(), "x11-id_TIME1");
    ::setenv("XDG_ACTIVATION_TOKEN", "with space", 1);
    EXPECT_EQ(SingleInstance::launcherToken(), "x11-id_TIME1");
    ::unsetenv("DESKTOP_STARTUP_ID");
    EXPECT_EQ(SingleInstance::launcherToken(), "");
}

TEST_F(SingleInstanceTest, PathFromTheRuntimeFolder) {
    // Saves the variable so it can be restored at the end; if it was unset before, it stays unset
    // afterwards.
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = old ? old : "";
    ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
    EXPECT_EQ(SingleInstance::socketPath(),
              std::filesystem::path("/run/user/1000/zelto-host.socket"));
    ::setenv("XDG_RUNTIME_DIR", "relative", 1);
    // A relative folder gives no path, and so does an unset variable.
    EXPECT_EQ(SingleInstance::socketPath(), std::nullopt);
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(SingleInstance::socketPath(), std::nullopt);
    if (old)
        ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

} // namespace
} // namespace zelto
