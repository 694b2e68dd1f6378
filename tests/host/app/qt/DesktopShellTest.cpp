// The desktop shell's end when its display goes away: a host with its panel on an X server of its
// own, two paired clients, and the server killed under it. The host runs in a process of its own
// (this program again, running DesktopShellHost alone), since the end of its display ends it.
#include "host/app/qt/DesktopShell.h"

#include <asio/ip/tcp.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/app/HeadlessShell.h"
#include "kit/auth/Pairing.h"
#include "kit/protocol/ControlCoder.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeConsoleUserSource.h"
#include "tests/support/FakeHostIdentity.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestClient.h"
#include "tests/support/XTestWindow.h"

namespace zelto {
namespace {

using namespace std::chrono_literals;

constexpr const char* kShellPIN = "246810";
// Where the host process finds the session port its test chose.
constexpr const char* kShellPortVariable = "ZELTO_TEST_SHELL_PORT";

// How many clients have authenticated with the runtime's server.
std::size_t authenticatedClients(HostRuntime& runtime) {
    std::promise<std::size_t> count;
    runtime.server->clientSummaries(
        [&](const std::vector<ClientSummary>& list) { count.set_value(list.size()); });
    auto future = count.get_future();
    return future.wait_for(5s) == std::future_status::ready ? future.get() : 0;
}

// The host side of the test below, which runs it alone in a child process (disabled in every other
// run: on its own it has nothing to do).
TEST(DesktopShellHost, DISABLED_RunsUntilItsDisplayGoesAway) {
    const char* port = std::getenv(kShellPortVariable);
    ASSERT_NE(port, nullptr)
        << "run by DesktopShell.TheDisplayGoingAwayTellsEveryClientAndEndsWell";
    auto server = std::make_unique<test::PrivateXServer>();
    ASSERT_TRUE(server->ready()) << "no Xvfb could be started";
    setenv("DISPLAY", server->display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    unsetenv("WAYLAND_DISPLAY");
    test::TempDir dir{"zelto-shell"};
    setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    HeadlessShell::blockTerminationSignals();

    HostCoreConfig config = HostCoreConfig::desktopApplication;
    config.port = static_cast<std::uint16_t>(std::stoi(port));
    config.fixedPIN = kShellPIN;
    config.trustStoreDirectory = dir.path() / "trust";
    HostRuntime::Platform platform;
    platform.consoleUser = std::make_shared<FakeConsoleUserSource>("me");
    platform.identity = std::make_shared<FakeHostIdentity>("Test Box");
    platform.processUser = "me";
    auto runtime = std::make_shared<HostRuntime>(config, platform, HostRuntime::Factories{});
    runtime->start();

    static char name[] = "zelto-host";
    static char* argv[] = {name, nullptr};
    DesktopShell::run(1, argv, runtime, [&](const DesktopShell::Show&) {
        // The panel is up: once both clients are in, the display goes.
        EXPECT_TRUE(test::eventually([&] { return authenticatedClients(*runtime) == 2; }, 60s));
        server.reset();
    });
    ADD_FAILURE() << "the application's event loop ended with the display gone";
}

// A port nothing listens on now.
std::uint16_t freePort() {
    asio::io_context context;
    asio::ip::tcp::acceptor probe(context, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
    return probe.local_endpoint().port();
}

// A client that pairs with the PIN once the host listens.
std::unique_ptr<test::TestClient> pairedClient(std::uint16_t port, const std::string& name) {
    const asio::ip::tcp::endpoint host(asio::ip::make_address("127.0.0.1"), port);
    std::unique_ptr<test::TestClient> client;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!client && std::chrono::steady_clock::now() < deadline) {
        try {
            client = std::make_unique<test::TestClient>(host);
        } catch (const std::exception&) {
            std::this_thread::sleep_for(50ms); // the host is still starting
        }
    }
    if (!client)
        return nullptr;
    client->sendControl(ControlMessage::Hello{
        Hello{4, DeviceInfo{name, "iPhone", "17", Uuid::random()}, std::nullopt}});
    auto ack = client->readUntil<ControlMessage::HelloAck>(30s);
    if (!ack)
        return nullptr;
    client->sendControl(
        ControlMessage::PairRequest{PairRequest{Pairing::pinProof(kShellPIN, ack->payload.nonce)}});
    auto paired = client->readUntil<ControlMessage::PairResponse>(30s);
    if (!paired || !paired->payload.success)
        return nullptr;
    return client;
}

// The host is stopped by the end of its display, not ended by the toolkit: every client hears
// why before its connection closes, and the process ends with status 0 as "Quit" ends it.
TEST(DesktopShell, TheDisplayGoingAwayTellsEveryClientAndEndsWell) {
    test::TempDir dir{"zelto-shell-test"};
    const auto log = dir.path() / "host.log";
    const std::uint16_t port = freePort();
    const std::string filter =
        "--gtest_filter=DesktopShellHost.DISABLED_RunsUntilItsDisplayGoesAway";
    const std::string alsoDisabled = "--gtest_also_run_disabled_tests";
    const std::string variable = std::string(kShellPortVariable) + "=" + std::to_string(port);
    std::vector<char*> environment;
    for (char** e = environ; *e; ++e)
        environment.push_back(*e);
    environment.push_back(const_cast<char*>(variable.c_str()));
    environment.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()),
                    const_cast<char*>(alsoDisabled.c_str()), nullptr};
    pid_t host = -1;
    ASSERT_EQ(posix_spawn(&host, "/proc/self/exe", &actions, nullptr, argv, environment.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    auto hostLog = [&] {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        return "the host's output:\n" + text.str();
    };

    std::vector<std::unique_ptr<test::TestClient>> clients;
    for (const char* name : {"first phone", "second phone"})
        if (auto client = pairedClient(port, name))
            clients.push_back(std::move(client));
    EXPECT_EQ(clients.size(), 2u) << hostLog();
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE("client " + std::to_string(i + 1));
        std::vector<Frame> frames;
        EXPECT_TRUE(clients[i]->waitForClose(60s, &frames));
        std::vector<std::string> last;
        std::optional<std::string> reason;
        for (const auto& frame : frames) {
            if (frame.type != FrameType::control)
                continue;
            const auto message = ControlCoder::decode(frame.payload);
            last.emplace_back(message.name());
            if (const auto* closed = message.as<ControlMessage::SessionClosed>())
                reason = closed->reason;
        }
        ASSERT_GE(last.size(), 2u) << hostLog();
        EXPECT_EQ(std::vector<std::string>(last.end() - 2, last.end()),
                  (std::vector<std::string>{"sessionClosed", "bye"}));
        EXPECT_EQ(reason, std::optional<std::string>(
                              "The desktop session on Test Box ended, so Zelto Host stopped. "
                              "Connect again once someone has logged in there and Zelto Host "
                              "has started."));
    }

    int status = 0;
    const bool ended =
        test::eventually([&] { return ::waitpid(host, &status, WNOHANG) == host; }, 60s, 20ms);
    if (!ended) {
        ::kill(host, SIGKILL);
        ::waitpid(host, &status, 0);
    }
    ASSERT_TRUE(ended) << hostLog();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << hostLog();
    EXPECT_EQ(WEXITSTATUS(status), 0) << hostLog();
}

} // namespace
} // namespace zelto
