/*
 * Tests ConnectionServer as it takes, keeps, gives up and retries its public listening port,
 * depending on whether this process's user is the console user, and how it treats the clients it
 * holds. Each test builds a server through the fixture's makeServer, which wires a fake
 * advertiser, a fake console user source and callbacks that record ownership changes and count
 * client registry changes. Tests drive the server by changing the console user and then calling
 * consoleUserChanged, by keeping the port busy with PortHolder, or by connecting TestClients that
 * stay silent, only say hello, or pair with the PIN. Checks poll through eventually and
 * staysFalse, count captured log lines in the "server" category, and read the advertisement the
 * fake advertiser holds.
 */
#include "host/runtime/ConnectionServer.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/v6_only.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host/services/StandInServices.h"
#include "kit/auth/Pairing.h"
#include "kit/protocol/ControlCoder.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeBonjourAdvertiser.h"
#include "tests/support/FakeConsoleUserSource.h"
#include "tests/support/FakeServiceBundle.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestClient.h"

namespace zelto {
namespace {

using namespace std::chrono_literals;
using test::TestClient;

// Upper bound for waiting on a client's close or on the summaries future; a passing test is done
// long before it.
constexpr auto kWait = 10s;

using test::eventually;

// Holds a port the way another host would: a listening socket on every address.
class PortHolder {
public:
    // Port 0 lets the operating system pick a free port, which is read back at the end of the
    // constructor.
    explicit PortHolder(std::uint16_t port = 0) : acceptor_(context_) {
        const asio::ip::tcp::endpoint any(asio::ip::address_v6::any(), port);
        acceptor_.open(any.protocol());
        // Turning v6_only off makes the IPv6 socket take IPv4 connections too, so the port is held
        // for both address families.
        acceptor_.set_option(asio::ip::v6_only(false));
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        acceptor_.bind(any);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
    }
    // Stays valid after release, so tests can still name the port once it has been freed.
    std::uint16_t port() const { return port_; }
    // Closing the acceptor frees the port while the object lives on; tests call it to end the busy
    // condition and let the server's next try succeed.
    void release() { acceptor_.close(); }

private:
    asio::io_context context_;
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
};

// A port nothing listens on right now.
std::uint16_t freePort() {
    // The holder is destroyed on return, closing its socket, so the caller gets a port number that
    // nothing is bound to at that moment.
    PortHolder holder;
    return holder.port();
}

// IPv4 loopback; it reaches the dual-stack listener through its IPv4-mapped side.
asio::ip::tcp::endpoint loopback(std::uint16_t port) {
    return {asio::ip::make_address("127.0.0.1"), port};
}

// True when a TCP connection is accepted; a refused connect surfaces as std::system_error from
// TestClient's constructor. The probe closes again when it goes out of scope.
bool accepts(std::uint16_t port) {
    try {
        TestClient probe(loopback(port));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// Keeps only control frames, in arrival order, decoded to their message names; tests look at the
// last names to see that "bye" ends the stream.
std::vector<std::string> controlNames(const std::vector<Frame>& frames) {
    std::vector<std::string> names;
    for (const auto& frame : frames)
        if (frame.type == FrameType::control)
            names.emplace_back(ControlCoder::decode(frame.payload).name());
    return names;
}

// Each call gets a random UUID, so every client describes a distinct device.
DeviceInfo device(const std::string& name) {
    return DeviceInfo{name, "iPhone16,1", "17.5", Uuid::random()};
}

// hello without proof; the helloAck's nonce.
Bytes sayHello(TestClient& client, const std::string& name) {
    // No proof is sent, so this exchange leaves the client unauthenticated; pair signs the nonce
    // from the reply with the PIN.
    client.sendControl(ControlMessage::Hello{Hello{4, device(name), std::nullopt}});
    auto ack = client.readUntil<ControlMessage::HelloAck>();
    EXPECT_TRUE(ack.has_value());
    // With no ack, the failure is recorded and an empty nonce is returned, so the helper never
    // dereferences an empty optional.
    return ack ? ack->payload.nonce : Bytes{};
}

// Pairs with the PIN and waits for the authenticated helloAck.
void pair(TestClient& client, const std::string& name, const std::string& pin) {
    const Bytes nonce = sayHello(client, name);
    // The proof is built from the PIN and this connection's nonce.
    client.sendControl(ControlMessage::PairRequest{PairRequest{Pairing::pinProof(pin, nonce)}});
    auto response = client.readUntil<ControlMessage::PairResponse>();
    // ASSERT in a void helper returns from pair only; the calling test carries on with the failure
    // recorded.
    ASSERT_TRUE(response && response->payload.success);
    // A successful pairing is followed by a second HelloAck, now marked authenticated; waiting for
    // it makes sure the authentication has happened before the test moves on.
    auto ack = client.readUntil<ControlMessage::HelloAck>();
    ASSERT_TRUE(ack && ack->payload.authenticated);
}

class ConnectionServerTest : public ::testing::Test {
protected:
    // The user this process runs as, in every test; the console user is set by the test.
    static constexpr const char* kMe = "me";

    // Port 0 asks for any free port. With handoff, ownership follows the console user. The 50 ms
    // retry delay, against the default of 750 ms, lets busy-port retries show up quickly. Both
    // callbacks run on the server's threads, hence the mutex and the atomic counter.
    void makeServer(std::uint16_t port, bool handoff = true,
                    SerialQueue::Duration retryDelay = 50ms) {
        ConnectionServer::Options options;
        options.advertiser = advertiser;
        options.processUser = kMe;
        options.retryDelay = retryDelay;
        options.onOwnershipChanged = [this](bool owns) {
            std::lock_guard lock(mutex_);
            ownership_.push_back(owns);
        };
        options.onClientsChanged = [this] { ++clientsChanged; };
        server = std::make_shared<ConnectionServer>(bundle.services, port, true, users, handoff,
                                                    options);
    }

    // Tests that reset server themselves leave nothing to stop here.
    void TearDown() override {
        if (!server)
            return;
        server->stop();
        // The clients are gone with the test body: let their connections finish before the log
        // capture goes, so nothing logs into it while it is taken down.
        EXPECT_TRUE(server->waitForClosedConnections(5s));
    }

    // Returns a copy taken under the lock, so the comparison does not race onOwnershipChanged.
    std::vector<bool> ownership() {
        std::lock_guard lock(mutex_);
        return ownership_;
    }
    void clearOwnership() {
        std::lock_guard lock(mutex_);
        ownership_.clear();
    }

    // Waits until the server holds the port; returns the port it is bound to.
    std::uint16_t waitUntilOwning() {
        EXPECT_TRUE(eventually([&] { return server->ownsPublicPort(); }));
        // 0 when the server is not bound, which callers that check the port treat as a failure.
        return server->boundPort().value_or(0);
    }

    // Counts captured records that contain the fragment, have exactly this level and belong to the
    // "server" category; lines from other categories never count.
    std::size_t logged(std::string_view fragment, LogLevel level) {
        auto rows = log.matching(fragment);
        return std::count_if(rows.begin(), rows.end(), [&](const test::LogRecord& r) {
            return r.level == level && r.category == "server";
        });
    }

    // Registered connections, counted by the registry's change callbacks (register/remove).
    void waitForClientsChanged(int count) {
        // The check is ">=" because later registrations or removals may already have arrived when
        // the poll runs.
        EXPECT_TRUE(eventually([&] { return clientsChanged.load() >= count; }))
            << "clientsChanged " << clientsChanged.load() << ", expected " << count;
    }

    test::LogCapture log{true};
    test::FakeServiceBundle bundle;
    // Starts as the process user, so a server owns the port unless the test changes the console
    // first.
    std::shared_ptr<FakeConsoleUserSource> console = std::make_shared<FakeConsoleUserSource>(kMe);
    // Reads the console user from the fake above, so setConsoleUser on the fake decides what the
    // server sees when it evaluates.
    std::shared_ptr<UserSessionManager> users =
        std::make_shared<StandInUserSessionManager>(console);
    std::shared_ptr<FakeBonjourAdvertiser> advertiser = std::make_shared<FakeBonjourAdvertiser>();
    std::shared_ptr<ConnectionServer> server;
    // Atomic because onClientsChanged increments it from the server's side while the test thread
    // reads it.
    std::atomic<int> clientsChanged{0};

private:
    // Guards ownership_, which onOwnershipChanged appends to from the server's side.
    std::mutex mutex_;
    std::vector<bool> ownership_;
};

// ---- taking the port ----------------------------------------------------------------------------

TEST_F(ConnectionServerTest, ConsoleSessionTakesThePortAndAdvertisesIt) {
    makeServer(0);
    server->start();
    const auto port = waitUntilOwning();
    ASSERT_NE(port, 0);
    // Exactly one change, to owning.
    EXPECT_EQ(ownership(), std::vector<bool>{true});
    // Exactly one info line names the port that was bound.
    EXPECT_EQ(logged("listening on :" + std::to_string(port), LogLevel::info), 1u);
    EXPECT_EQ(advertiser->current(),
              (FakeBonjourAdvertiser::Advertisement{"Test Box", "_zelto._tcp", port}));

    // One socket for both address families.
    TestClient v4(loopback(port));
    // The standard-error line names an IPv4 peer, which shows the one socket took an IPv4 client.
    EXPECT_TRUE(eventually([&] {
        return log.standardError().find("[zelto] TCP client connected: 127.0.0.1:") !=
               std::string::npos;
    }));
    // Hosts without an IPv6 loopback raise address_not_available or network_unreachable, and those
    // are tolerated; any other error fails the test.
    try {
        TestClient v6({asio::ip::make_address("::1"), port});
    } catch (const std::system_error& e) {
        if (e.code() != std::errc::address_not_available &&
            e.code() != std::errc::network_unreachable)
            ADD_FAILURE() << "IPv6 loopback refused: " << e.what();
    }
}

TEST_F(ConnectionServerTest, BonjourInstanceNameFollowsTheComputerName) {
    // An empty computer name falls back to "Linux computer"; a 70-character name is cut to 63
    // characters, the DNS label limit.
    const struct {
        std::string computerName;
        std::string instance;
    } rows[] = {
        {"Studio", "Studio"},
        {"", "Linux computer"},
        {std::string(70, 'x'), std::string(63, 'x')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.instance);
        bundle.identity->setComputerName(row.computerName);
        makeServer(0);
        server->start();
        const auto port = waitUntilOwning();
        EXPECT_EQ(advertiser->current(),
                  (FakeBonjourAdvertiser::Advertisement{row.instance, "_zelto._tcp", port}));
        // Stopping withdraws the advertisement along with the listener.
        server->stop();
        EXPECT_EQ(advertiser->current(), std::nullopt) << "withdrawn when the listener goes";
        // Each row builds a fresh server; after the last row TearDown finds none and returns.
        server.reset();
    }
}

TEST_F(ConnectionServerTest, NotTheConsoleSessionAtStartDoesNotBindUntilItIs) {
    console->setConsoleUser("someone-else");
    // A fixed, known port, so the test can probe it while the server must not be listening there.
    const auto port = freePort();
    makeServer(port);
    server->start();
    EXPECT_FALSE(server->ownsPublicPort()); // also: the queued evaluation has run
    // Nothing is listening on the port and no ownership change was reported.
    EXPECT_FALSE(accepts(port));
    EXPECT_TRUE(ownership().empty());

    console->setConsoleUser(kMe);
    // After each change to the fake console, the test tells the server, which then evaluates
    // again.
    server->consoleUserChanged();
    EXPECT_EQ(waitUntilOwning(), port);
    EXPECT_EQ(ownership(), std::vector<bool>{true});
}

TEST_F(ConnectionServerTest, BusyPortIsRetriedUntilItFrees) {
    PortHolder other;
    makeServer(other.port());
    server->start();

    // At least three failures at 50 ms apart show the server keeps retrying while the port is
    // busy.
    ASSERT_TRUE(eventually(
        [&] { return logged("listener failed: Address already in use", LogLevel::error) >= 3; }));
    EXPECT_TRUE(ownership().empty());
    EXPECT_FALSE(server->ownsPublicPort());
    EXPECT_EQ(advertiser->current(), std::nullopt);

    other.release();
    // Once the holder lets go, a later retry binds the same port, and only one "listening" line is
    // logged.
    EXPECT_EQ(waitUntilOwning(), other.port());
    EXPECT_EQ(ownership(), std::vector<bool>{true});
    EXPECT_EQ(logged("listening on :" + std::to_string(other.port()), LogLevel::info), 1u);
    EXPECT_TRUE(accepts(other.port()));
}

TEST_F(ConnectionServerTest, RetryDelayIsThreeQuartersOfASecond) {
    // The default delay is 750 ms, and Options starts out with it.
    EXPECT_EQ(ConnectionServer::kRetryDelay, 750ms);
    EXPECT_EQ(ConnectionServer::Options{}.retryDelay, ConnectionServer::kRetryDelay);
}

TEST_F(ConnectionServerTest, ConsoleComingBackWhileARetryIsPendingBindsAtOnce) {
    PortHolder other;
    // A one-hour delay means only the console change can explain a prompt bind.
    makeServer(other.port(), true, 1h); // the pending retry alone would never come in time
    server->start();
    ASSERT_TRUE(eventually([&] { return logged("listener failed", LogLevel::error) == 1; }));

    console->setConsoleUser("someone-else");
    server->consoleUserChanged();
    other.release();
    console->setConsoleUser(kMe);
    server->consoleUserChanged();

    EXPECT_EQ(waitUntilOwning(), other.port());
    EXPECT_EQ(ownership(), std::vector<bool>{true});
    // Still a single failure, so the pending retry never ran; the console change bound the port
    // directly.
    EXPECT_EQ(logged("listener failed", LogLevel::error), 1u);
}

// ---- giving the port up ---------------------------------------------------------------------

TEST_F(ConnectionServerTest, LosingTheConsoleReleasesThePort) {
    const struct {
        const char* what;
        std::optional<std::string> console;
    } rows[] = {{"another user", "someone-else"}, {"the login window", std::nullopt}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        console->setConsoleUser(kMe);
        const auto port = freePort();
        makeServer(port);
        server->start();
        waitUntilOwning();

        console->setConsoleUser(row.console);
        server->consoleUserChanged();
        EXPECT_TRUE(eventually([&] { return !server->ownsPublicPort(); }));
        // Ownership was reported taken and then given up, in that order.
        EXPECT_EQ(ownership(), (std::vector<bool>{true, false}));
        EXPECT_FALSE(accepts(port));
        EXPECT_EQ(advertiser->current(), std::nullopt);

        server->stop();
        server.reset();
        // Each row starts with an empty ownership record.
        clearOwnership();
    }
    // One release line per row.
    EXPECT_EQ(logged("released public port :", LogLevel::info), 2u);
}

TEST_F(ConnectionServerTest, LosingTheConsoleClosesEveryClient) {
    const auto port = freePort();
    makeServer(port);
    server->start();
    waitUntilOwning();

    // Three clients in different states: paired, hello only, and connected without a word.
    TestClient paired(loopback(port));
    pair(paired, "paired phone", bundle.pairing->pin());
    TestClient halfway(loopback(port));
    sayHello(halfway, "halfway phone");
    TestClient silent(loopback(port));
    // Three registrations and one authentication.
    waitForClientsChanged(4);
    const int before = clientsChanged.load();

    console->setConsoleUser("someone-else");
    server->consoleUserChanged();

    for (auto* client : {&paired, &halfway, &silent}) {
        std::vector<Frame> frames;
        ASSERT_TRUE(client->waitForClose(kWait, &frames));
        auto names = controlNames(frames);
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.back(), "bye");
        // The clients that never authenticated receive nothing but bye; the paired one may receive
        // other control frames before it.
        if (client != &paired) {
            EXPECT_EQ(names, std::vector<std::string>{"bye"});
        }
    }
    // Once per connection as it goes.
    waitForClientsChanged(before + 3);
    // A quiet moment after the third: no fourth change comes.
    std::this_thread::sleep_for(50ms);
    // Exactly three removals, so no connection was counted twice.
    EXPECT_EQ(clientsChanged.load(), before + 3);
    EXPECT_EQ(ownership(), (std::vector<bool>{true, false}));
    // The release line names the port and the reason it was given up.
    EXPECT_EQ(logged("released public port :" + std::to_string(port) +
                         " \xE2\x80\x94 not the console session",
                     LogLevel::info),
              1u);
}

// The listener of the owning host breaks (its socket stops listening under it): ownership is
// given up before the retry and taken again after it, so the relay stops and starts in turn.
TEST_F(ConnectionServerTest, OwningListenerThatFailsIsReplaced) {
    makeServer(0);
    server->start();
    const auto port = waitUntilOwning();

    // Find the listening socket among this process's descriptors and shut it down.
    bool found = false;
    // Walks this process's open descriptors to find the server's listening socket.
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(dir)) {
            // Entries such as "." parse to 0 and are dropped by the fd <= 2 check below.
            const int fd = std::atoi(entry->d_name);
            sockaddr_in6 address{};
            socklen_t length = sizeof address;
            int listening = 0;
            socklen_t optionLength = sizeof listening;
            // Skips standard input, output and error, and any descriptor that is not a socket,
            // since getsockname fails on those.
            if (fd <= 2 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
                continue;
            // The listener is the dual-stack IPv6 socket on the bound port.
            if (address.sin6_family != AF_INET6 || ntohs(address.sin6_port) != port)
                continue;
            // SO_ACCEPTCONN singles out listening sockets from any connected socket on the same
            // port.
            if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optionLength) != 0 ||
                !listening)
                continue;
            ::shutdown(fd, SHUT_RD);
            // Shutting down the read side under the server makes its pending accept fail, which
            // the server logs as a listener failure.
            found = true;
        }
        ::closedir(dir);
    }
    ASSERT_TRUE(found);

    // Three changes: owning, given up on failure, owning again after the retry.
    ASSERT_TRUE(eventually([&] { return ownership().size() == 3; }));
    EXPECT_EQ(ownership(), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(logged("listener failed: ", LogLevel::error), 1u);
    // Read again, because a server made with port 0 may come back on a different port.
    const auto again = server->boundPort();
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(accepts(*again));
    EXPECT_EQ(advertiser->current(),
              (FakeBonjourAdvertiser::Advertisement{"Test Box", "_zelto._tcp", *again}));
}

// ---- stop ---------------------------------------------------------------------------------------

TEST_F(ConnectionServerTest, StopClosesClientsAndKeepsOwnership) {
    makeServer(0);
    server->start();
    const auto port = waitUntilOwning();
    // Held in unique_ptrs so the test can close them before waiting on the server's connections.
    auto paired = std::make_unique<TestClient>(loopback(port));
    pair(*paired, "paired phone", bundle.pairing->pin());
    auto halfway = std::make_unique<TestClient>(loopback(port));
    sayHello(*halfway, "halfway phone");
    // Two registrations and one authentication.
    waitForClientsChanged(3);

    server->stop();

    // Stop keeps ownership, yet the port no longer accepts and the advertisement is withdrawn.
    EXPECT_TRUE(server->ownsPublicPort());
    EXPECT_EQ(ownership(), std::vector<bool>{true});
    EXPECT_FALSE(accepts(port));
    EXPECT_EQ(advertiser->current(), std::nullopt);
    for (auto* client : {paired.get(), halfway.get()}) {
        std::vector<Frame> frames;
        ASSERT_TRUE(client->waitForClose(kWait, &frames));
        auto names = controlNames(frames);
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.back(), "bye");
    }
    // The connections finish once their peers have closed too.
    paired.reset();
    halfway.reset();
    // Connections only finish once both ends have closed, which is why the clients are reset
    // first.
    EXPECT_TRUE(server->waitForClosedConnections(5s));
}

TEST_F(ConnectionServerTest, WorkQueuedBeforeStopDoesNothingAfterIt) {
    // A retry pending at stop.
    PortHolder other;
    makeServer(other.port());
    server->start();
    // A retry is now pending.
    ASSERT_TRUE(eventually([&] { return logged("listener failed", LogLevel::error) >= 1; }));
    server->stop();
    // Freeing the port after stop would let that pending retry succeed if it still ran.
    other.release();
    // Evaluations asked for after stop.
    server->consoleUserChanged();
    // Several retry periods (50 ms here) pass without the port being taken.
    EXPECT_TRUE(test::staysFalse([&] { return server->ownsPublicPort() || !ownership().empty(); },
                                 6 * 50ms));
    // Neither the pending retry nor the evaluation asked for after stop took the port.
    EXPECT_FALSE(server->ownsPublicPort());
    EXPECT_FALSE(accepts(other.port()));
    EXPECT_TRUE(ownership().empty());
}

// ---- without port handoff -----------------------------------------------------------------------

TEST_F(ConnectionServerTest, WithoutHandoffTheConsoleDoesNotMatter) {
    console->setConsoleUser("someone-else");
    // Without handoff, the server binds even though another user holds the console.
    makeServer(0, false);
    server->start();
    const auto port = waitUntilOwning();
    console->setConsoleUser(std::nullopt);
    // Losing the console entirely changes nothing either.
    server->consoleUserChanged();
    EXPECT_TRUE(accepts(port));
    EXPECT_TRUE(server->ownsPublicPort());
    EXPECT_EQ(ownership(), std::vector<bool>{true});
}

TEST_F(ConnectionServerTest, WithoutHandoffABusyPortIsReportedOnceAndNotRetried) {
    PortHolder other;
    makeServer(other.port(), false);
    // A busy port does not make start throw; the failure is only logged.
    EXPECT_NO_THROW(server->start());
    ASSERT_TRUE(eventually([&] { return logged("listener failed", LogLevel::error) == 1; }));
    other.release();
    // Several retry periods (50 ms here) pass without a second try.
    EXPECT_TRUE(test::staysFalse(
        [&] { return logged("listener failed", LogLevel::error) != 1 || server->ownsPublicPort(); },
        6 * 50ms));
    // One failure and no second try, even after the port became free.
    EXPECT_EQ(logged("listener failed", LogLevel::error), 1u);
    EXPECT_FALSE(server->ownsPublicPort());
    EXPECT_TRUE(ownership().empty());
}

// ---- broadcasts and summaries -------------------------------------------------------------------

TEST_F(ConnectionServerTest, BroadcastsReachOnlyAuthenticatedClients) {
    makeServer(0);
    server->start();
    const auto port = waitUntilOwning();
    const ControlMessage news = ControlMessage::SessionClosed{"Disconnected from the Mac."};

    TestClient halfway(loopback(port));
    sayHello(halfway, "halfway phone");
    // One registration: the client still in its handshake.
    waitForClientsChanged(1);
    // Sent while nobody is authenticated, so nothing goes out.
    server->broadcastControl(news); // nobody authenticated: nothing is sent

    TestClient first(loopback(port));
    pair(first, "first phone", bundle.pairing->pin());
    TestClient second(loopback(port));
    pair(second, "second phone", bundle.pairing->pin());
    // Three registrations and two authentications.
    waitForClientsChanged(5);
    server->broadcastControl(news);

    for (auto* client : {&first, &second}) {
        auto got = client->readUntil<ControlMessage::SessionClosed>();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->reason, "Disconnected from the Mac.");
    }
    // The client in its handshake got nothing: its next frame answers its own ping.
    halfway.sendFrame(FrameType::ping, Bytes{7});
    auto next = halfway.readFrame();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->type, FrameType::pong);
}

// "Revoke all" and "Disconnect all": each authenticated client gets the farewell, then its bye,
// then the connection closes; a client still in its handshake is left alone.
TEST_F(ConnectionServerTest, ClosingAuthenticatedClientsSaysWhyFirst) {
    makeServer(0);
    server->start();
    const auto port = waitUntilOwning();
    TestClient halfway(loopback(port));
    sayHello(halfway, "halfway phone");
    TestClient paired(loopback(port));
    pair(paired, "paired phone", bundle.pairing->pin());
    // Two registrations and one authentication.
    waitForClientsChanged(3);

    server->closeAuthenticatedClients(
        ControlMessage::SessionClosed{"Pairings were revoked on the Mac."});

    std::vector<Frame> frames;
    ASSERT_TRUE(paired.waitForClose(kWait, &frames));
    const auto names = controlNames(frames);
    ASSERT_GE(names.size(), 2u);
    // The farewell comes just before bye.
    EXPECT_EQ(names[names.size() - 2], "sessionClosed");
    EXPECT_EQ(names.back(), "bye");

    // The client in its handshake is still open and still answers pings.
    halfway.sendFrame(FrameType::ping, Bytes{7});
    auto next = halfway.readFrame();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->type, FrameType::pong);
}

TEST_F(ConnectionServerTest, SummariesListAuthenticatedClientsOldestFirst) {
    makeServer(0);
    server->start();
    const auto port = waitUntilOwning();

    TestClient older(loopback(port));
    // Waiting for each registration fixes the order in which the server saw the connections.
    waitForClientsChanged(1);
    std::this_thread::sleep_for(5ms); // distinct connection times
    TestClient newer(loopback(port));
    waitForClientsChanged(2);
    TestClient halfway(loopback(port));
    sayHello(halfway, "halfway phone");
    // Authenticated in the opposite order of connecting.
    pair(newer, "newer phone", bundle.pairing->pin());
    pair(older, "older phone", bundle.pairing->pin());
    // Three registrations and two authentications.
    waitForClientsChanged(5);

    std::promise<std::vector<ClientSummary>> promise;
    // The summaries come back through a callback; the promise hands them to the test thread.
    server->clientSummaries([&](std::vector<ClientSummary> list) { promise.set_value(list); });
    auto future = promise.get_future();
    ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
    const auto list = future.get();
    // The client still in its handshake is left out.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "older phone");
    EXPECT_EQ(list[1].name, "newer phone");
    // The endpoint is the peer address alone, without its port.
    EXPECT_EQ(list[0].endpoint, "127.0.0.1");
    EXPECT_LT(list[0].since, list[1].since);
}

} // namespace
} // namespace zelto
