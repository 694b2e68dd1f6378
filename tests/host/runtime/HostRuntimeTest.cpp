/*
 * Tests HostRuntime by giving it factories that return fakes and keep the callbacks the runtime
 * passes in, so each test can fire pushes, console changes and port queries by hand. The fixture
 * builds a config and a platform, makeRuntime constructs the runtime, start runs it, and
 * pairedClient connects a real TCP client that pairs with the fixed PIN. Tests check the build
 * order, that the bundle shares the factories' objects, which broadcasts reach clients, when the
 * relay and background services start and stop, and that a failed listener keeps everything else
 * from starting. TearDown stops a started runtime and waits for its connections to close.
 */
#include "host/runtime/HostRuntime.h"

#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/auth/Pairing.h"
#include "kit/protocol/ControlCoder.h"
#include "tests/support/CallRecorder.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeAgentServices.h"
#include "tests/support/FakeBonjourAdvertiser.h"
#include "tests/support/FakeConsoleUserSource.h"
#include "tests/support/FakeHostIdentity.h"
#include "tests/support/FakeHostServices.h"
#include "tests/support/FakeMediaServices.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestClient.h"

namespace zelto {
namespace {

using namespace std::chrono_literals;
using test::CallRecorder;
using test::TestClient;

// The process user given to the platform, and the console user the fake source starts with, so by
// default the runtime's own user holds the console.
constexpr const char* kMe = "me";
// Fixed PIN put in the config; pairedClient derives its proof from it and the server's nonce.
constexpr const char* kPIN = "123456";

using test::eventually;

// Records start and stopListening so tests can check when the runtime runs the relay around
// holding the public port.
class FakeRelay final : public HTTPRelay {
public:
    void start() override { calls.record("start"); }
    void stopListening() override { calls.record("stopListening"); }
    CallRecorder calls;
};

// Console user from a fake source, a fixed account list, and a console observer the test can
// fire by hand (also without a change of user).
class FakeUsers final : public UserSessionManager {
public:
    explicit FakeUsers(std::shared_ptr<ConsoleUserSource> console) : console_(std::move(console)) {}

    std::optional<std::string> consoleUser() override { return console_->consoleUser(); }
    // Keeps only the last observer; a second registration replaces the first.
    void observeConsoleUser(std::function<void(std::optional<std::string>)> onChange) override {
        std::lock_guard lock(mutex_);
        observer_ = std::move(onChange);
    }
    std::vector<Account> accounts() override {
        // Two accounts in a fixed order; the console-change test expects "me" then "other" in the
        // user list.
        return {{1000, "me", "Me Myself", true, true}, {1001, "other", "Other One", false, false}};
    }
    std::optional<Bytes> avatarPNG(const std::string&) override { return std::nullopt; }
    SwitchOutcome switchToUser(std::uint32_t) override { return SwitchOutcome::unavailable(); }
    bool secureInputActive() override { return false; }
    UnlockOutcome attemptUnlock(const std::string&) override { return UnlockOutcome::notPossible; }
    bool verifyCredentials(const std::string&, const std::string&) override { return false; }

    bool isObserved() {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(observer_);
    }
    // Runs the observer as the console source would, on this thread.
    void fireConsoleChange() {
        // Copies the observer under the lock and calls it after the lock is released, so the
        // observer may call back into this object without deadlocking on mutex_.
        std::function<void(std::optional<std::string>)> observer;
        {
            std::lock_guard lock(mutex_);
            observer = observer_;
        }
        // ASSERT_TRUE works here because the function returns void; with no observer it fails the
        // test and returns.
        ASSERT_TRUE(observer);
        // Passes whatever the fake source reports now, so tests set the console user first and
        // then fire.
        observer(console_->consoleUser());
    }

private:
    std::shared_ptr<ConsoleUserSource> console_;
    std::mutex mutex_;
    std::function<void(std::optional<std::string>)> observer_;
};

// Sets only the port and the process name, which is enough for equality checks on service lists
// and allowed ports.
ServiceDescriptor service(std::uint16_t port, const std::string& name) {
    ServiceDescriptor d;
    d.port = port;
    d.processName = name;
    return d;
}

class HostRuntimeTest : public ::testing::Test {
protected:
    HostRuntimeTest() {
        config = HostCoreConfig::desktopApplication;
        // Port 0 lets the system pick a free port, read back through boundPort; the trust store
        // lives in the per-test temp dir, and the fixed PIN makes pairing predictable.
        config.port = 0;
        config.fixedPIN = kPIN;
        config.trustStoreDirectory = dir.path();
    }

    // Each factory records its call in built and keeps the callbacks the runtime hands it, so
    // tests can fire broadcasts and query ports by hand; the objects returned are the fixture's
    // fakes.
    HostRuntime::Factories factories() {
        HostRuntime::Factories f;
        f.stateProvider = [this](HostStateProvider::Broadcasts broadcasts) {
            built.record("stateProvider");
            stateBroadcasts = std::move(broadcasts);
            return stateProvider;
        };
        f.catalog = [this](const std::filesystem::path& folder) {
            built.record("catalog(" + folder.string() + ")");
            return catalog;
        };
        f.extras = [this](const std::filesystem::path& folder) {
            built.record("extras(" + folder.string() + ")");
            return extras;
        };
        f.bridge = [this](bool enabled, TerminalBridge::OnError onError) {
            built.record(std::string("bridge(") + (enabled ? "on" : "off") + ")");
            bridgeError = std::move(onError);
            // The runtime gets an empty bridge pointer; only the error callback is kept, to be
            // fired in the broadcast test.
            return std::shared_ptr<TerminalBridge>();
        };
        f.agents = [this](std::shared_ptr<TrustStore> trust, std::shared_ptr<AgentCatalog> c,
                          std::shared_ptr<HostExtrasStore> e, std::shared_ptr<TerminalBridge>,
                          AgentRegistry::Broadcast broadcast) {
            built.record("agents");
            agentsBroadcast = std::move(broadcast);
            agentsTrustStore = trust;
            // The agents factory must receive the catalog and extras that the earlier factories
            // returned, which pins the wiring between them.
            EXPECT_EQ(c, catalog);
            EXPECT_EQ(e, extras);
            return agents;
        };
        f.scanner = [this](ServiceScanner::OnChange onChange) {
            built.record("scanner");
            scannerChange = std::move(onChange);
            return scanner;
        };
        f.clipboard = [this](ClipboardSync::Broadcast broadcast,
                             ClipboardSync::Listening listening) {
            built.record("clipboard");
            clipboardBroadcast = std::move(broadcast);
            clipboardListening = std::move(listening);
            return clipboard;
        };
        f.audio = [this] {
            built.record("audio");
            return audio;
        };
        f.system = [this] {
            built.record("system");
            return system;
        };
        f.injector = [this](InputInjector::SettingsProvider provider) {
            built.record("injector");
            settingsProvider = std::move(provider);
            return injector;
        };
        f.network = [this](std::uint16_t session, std::uint16_t relay,
                           NetworkStatusProvider::OnChange onChange) {
            built.record("network(" + std::to_string(session) + "," + std::to_string(relay) + ")");
            networkChange = std::move(onChange);
            return network;
        };
        f.users = [this](std::shared_ptr<ConsoleUserSource> source) {
            built.record("users");
            // The users factory must be handed the platform's console source itself.
            EXPECT_EQ(source, console);
            return users;
        };
        f.relay = [this](std::shared_ptr<TrustStore>, HostRuntime::AllowedPorts ports) {
            built.record("relay");
            allowedPorts = std::move(ports);
            return relay;
        };
        return f;
    }

    // Platform members come from the fixture's fakes; a later call replaces runtime, which the
    // looping tests use after resetting it with fresh fakes.
    std::shared_ptr<HostRuntime> makeRuntime() {
        HostRuntime::Platform platform;
        platform.consoleUser = console;
        platform.advertiser = advertiser;
        platform.identity = identity;
        platform.processUser = kMe;
        runtime = std::make_shared<HostRuntime>(config, platform, factories());
        return runtime;
    }

    void TearDown() override {
        if (!runtime)
            return;
        // Tests that stop the runtime themselves clear started, and the looping tests reset
        // runtime, so TearDown does not stop it a second time.
        if (started)
            runtime->stop();
        // Connections finish before the log capture goes, so none logs into it while it goes.
        EXPECT_TRUE(runtime->server->waitForClosedConnections(5s));
    }

    void start() {
        runtime->start();
        started = true;
    }

    // Polls until the server holds the public port, then returns the bound port, or 0 if none is
    // bound.
    std::uint16_t waitUntilOwning() {
        EXPECT_TRUE(eventually([&] { return runtime->server->ownsPublicPort(); }));
        return runtime->server->boundPort().value_or(0);
    }

    // A client that paired with the PIN and has received the four unasked pushes.
    std::unique_ptr<TestClient> pairedClient(std::uint16_t port) {
        auto client = std::make_unique<TestClient>(
            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        client->sendControl(ControlMessage::Hello{
            Hello{4, DeviceInfo{"test phone", "iPhone", "17", Uuid::random()}, std::nullopt}});
        auto ack = client->readUntil<ControlMessage::HelloAck>();
        EXPECT_TRUE(ack.has_value());
        // Without a HelloAck there is no nonce to prove the PIN with, so the client comes back
        // unpaired and the caller's reads fail.
        if (!ack)
            return client;
        client->sendControl(
            ControlMessage::PairRequest{PairRequest{Pairing::pinProof(kPIN, ack->payload.nonce)}});
        EXPECT_TRUE(client->readUntil<ControlMessage::PairResponse>().has_value());
        // Drains the unasked pushes, so later reads in a test see only the messages that test
        // triggers.
        std::vector<std::string> pushes;
        while (pushes.size() <
               5) { // helloAck, then hostState, networkStatus, agentList, serviceList
            auto m = client->readControl();
            // A read that yields nothing records a failure and stops the loop instead of reading
            // on.
            if (!m) {
                ADD_FAILURE() << "pushes missing after pairing";
                break;
            }
            pushes.emplace_back(m->name());
        }
        return client;
    }

    // Declared first so it is destroyed last, after runtime and the TearDown wait, so no
    // connection logs into a capture that is already gone.
    test::LogCapture log;
    test::TempDir dir{"zelto-runtime"};
    HostCoreConfig config;
    bool started = false;

    // Order in which the factories ran.
    CallRecorder built;
    // Starts with kMe as the console user; tests switch it with setConsoleUser and then fire the
    // observer.
    std::shared_ptr<FakeConsoleUserSource> console = std::make_shared<FakeConsoleUserSource>(kMe);
    std::shared_ptr<FakeBonjourAdvertiser> advertiser = std::make_shared<FakeBonjourAdvertiser>();
    std::shared_ptr<FakeHostIdentity> identity = std::make_shared<FakeHostIdentity>();
    std::shared_ptr<test::FakeHostStateProvider> stateProvider =
        std::make_shared<test::FakeHostStateProvider>();
    std::shared_ptr<test::FakeAgentCatalog> catalog = std::make_shared<test::FakeAgentCatalog>();
    std::shared_ptr<test::FakeHostExtrasStore> extras =
        std::make_shared<test::FakeHostExtrasStore>();
    std::shared_ptr<test::FakeAgentRegistry> agents =
        std::make_shared<test::FakeAgentRegistry>(catalog, extras);
    std::shared_ptr<test::FakeServiceScanner> scanner =
        std::make_shared<test::FakeServiceScanner>();
    std::shared_ptr<test::FakeClipboardSync> clipboard =
        std::make_shared<test::FakeClipboardSync>();
    std::shared_ptr<test::FakeAudioStreamer> audio = std::make_shared<test::FakeAudioStreamer>();
    std::shared_ptr<test::FakeSystemControl> system = std::make_shared<test::FakeSystemControl>();
    std::shared_ptr<test::FakeInputInjector> injector = std::make_shared<test::FakeInputInjector>();
    std::shared_ptr<test::FakeNetworkStatusProvider> network =
        std::make_shared<test::FakeNetworkStatusProvider>();
    std::shared_ptr<FakeUsers> users = std::make_shared<FakeUsers>(console);
    std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>();

    // The trust store the agents factory was given, compared with the bundle's own store.
    std::shared_ptr<TrustStore> agentsTrustStore;
    // Where each producer was told to send what it pushes.
    HostStateProvider::Broadcasts stateBroadcasts;
    TerminalBridge::OnError bridgeError;
    AgentRegistry::Broadcast agentsBroadcast;
    ServiceScanner::OnChange scannerChange;
    ClipboardSync::Broadcast clipboardBroadcast;
    ClipboardSync::Listening clipboardListening;
    NetworkStatusProvider::OnChange networkChange;
    InputInjector::SettingsProvider settingsProvider;
    // Ports the relay may forward to, computed anew at each call.
    HostRuntime::AllowedPorts allowedPorts;
    std::shared_ptr<HostRuntime> runtime;
};

// ---- construction -------------------------------------------------------------------------------

TEST_F(HostRuntimeTest, BuildsEveryServiceInOrderAndSharesThem) {
    makeRuntime();
    const std::string folder = dir.path().string();
    // network gets the configured session port 0 and the relay port 47901; users comes after
    // network, and relay comes last.
    EXPECT_EQ(built.calls(),
              (std::vector<std::string>{"stateProvider", "catalog(" + folder + ")",
                                        "extras(" + folder + ")", "bridge(on)", "agents", "scanner",
                                        "clipboard", "audio", "system", "injector",
                                        "network(0,47901)", "users", "relay"}));
    // The trust store uses the directory from the config, and the agents factory received that
    // same store.
    EXPECT_EQ(runtime->services->trustStore->directory(), dir.path());
    EXPECT_EQ(agentsTrustStore, runtime->services->trustStore);
    EXPECT_EQ(runtime->services->pairing->pin(), kPIN);
    EXPECT_TRUE(runtime->services->pairing->isFixed());

    // The bundle holds the very objects the factories made.
    const auto& s = *runtime->services;
    EXPECT_EQ(s.stateProvider, stateProvider);
    EXPECT_EQ(s.agents, agents);
    EXPECT_EQ(s.scanner, scanner);
    EXPECT_EQ(s.clipboard, clipboard);
    EXPECT_EQ(s.audio, audio);
    EXPECT_EQ(s.system, system);
    EXPECT_EQ(s.injector, injector);
    EXPECT_EQ(s.network, network);
    EXPECT_EQ(s.users, users);
    EXPECT_EQ(s.extras, extras);
    EXPECT_EQ(s.identity, identity);
    EXPECT_TRUE(s.broadcast);

    // Nothing runs before start.
    EXPECT_EQ(stateProvider->calls.count(), 0u);
    EXPECT_EQ(relay->calls.count(), 0u);
    EXPECT_FALSE(users->isObserved());
}

TEST_F(HostRuntimeTest, WithoutAFixedPINThePINIsRandom) {
    // With no fixed PIN, pairing draws a six-character PIN and reports that it is not fixed.
    config.fixedPIN.reset();
    makeRuntime();
    EXPECT_FALSE(runtime->services->pairing->isFixed());
    EXPECT_EQ(runtime->services->pairing->pin().size(), 6u);
}

TEST_F(HostRuntimeTest, TheInjectorReadsTheCurrentSettings) {
    makeRuntime();
    ASSERT_TRUE(settingsProvider);
    // The provider reads the trust store's settings at each call, so a later update shows through
    // without rebuilding the injector.
    EXPECT_FALSE(settingsProvider().magnifyAsCommandScroll);
    runtime->services->trustStore->updateSettings(
        [](HostSettings& s) { s.magnifyAsCommandScroll = true; });
    EXPECT_TRUE(settingsProvider().magnifyAsCommandScroll);
}

TEST_F(HostRuntimeTest, RelayAllowsTheScannedAndTheCustomPortsOfTheMoment) {
    makeRuntime();
    ASSERT_TRUE(allowedPorts);
    // Allowed ports are the union of scanned and custom rows at the time of the call: first {3000,
    // 8080}, then 5173 from extras gives {3000, 5173, 8080}.
    scanner->setServices({service(3000, "node"), service(8080, "python3")});
    EXPECT_EQ(allowedPorts(), (std::set<std::uint16_t>{3000, 8080}));
    extras->setRows({service(5173, "custom")});
    EXPECT_EQ(allowedPorts(), (std::set<std::uint16_t>{3000, 5173, 8080}));
}

// ---- broadcasts ---------------------------------------------------------------------------------

TEST_F(HostRuntimeTest, EveryProducerReachesAuthenticatedClients) {
    makeRuntime();
    start();
    // pairedClient has already drained the pushes that follow pairing, so each read below sees
    // only what a row fires.
    auto client = pairedClient(waitUntilOwning());

    HostState state;
    state.displays.push_back(DisplayInfo{7, "Broadcast Display", 1920, 1080, 1, true});
    SystemMetrics metrics;
    metrics.cpuUsage = 0.25;
    ClipboardPayload clip;
    clip.content.value = ClipboardContent::Text{"copied"};
    NetworkStatus status;
    status.sessionPort = 47900;
    status.relayPort = 47901;
    status.lanAddresses = {"192.168.1.5"};
    // Custom rows are set before the scanner row fires, so the scanner push carries them after the
    // scanned services.
    extras->setRows({service(5173, "custom")});

    // Each row fires one producer through the callback the runtime gave it and names the single
    // message the client must read next.
    const struct {
        const char* producer;
        std::function<void()> fire;
        ControlMessage expected;
    } rows[] = {
        {"host state", [&] { stateBroadcasts.state(state); }, ControlMessage::HostState{state}},
        {"metrics", [&] { stateBroadcasts.metrics(metrics); }, ControlMessage::Metrics{metrics}},
        {"clipboard", [&] { clipboardBroadcast(clip); }, ControlMessage::Clipboard{clip}},
        {"scanner, then the custom services", [&] { scannerChange({service(3000, "node")}); },
         ControlMessage::ServiceList{{service(3000, "node"), service(5173, "custom")}}},
        {"bundle", [&] { runtime->services->broadcast(ControlMessage::SessionClosed{"bye now"}); },
         ControlMessage::SessionClosed{"bye now"}},
        {"agents", [&] { agentsBroadcast(ControlMessage::Error{WireError("agent.spawn", "no")}); },
         ControlMessage::Error{WireError("agent.spawn", "no")}},
        {"terminal bridge", [&] { bridgeError(WireError("agent.automation", "refused")); },
         ControlMessage::Error{WireError("agent.automation", "refused")}},
        {"network", [&] { networkChange(status); }, ControlMessage::NetworkStatus{status}},
    };
    // Rows run in order on one client; one stray extra message would shift every later comparison.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.producer);
        row.fire();
        auto got = client->readControl();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, row.expected) << got->name();
    }
}

TEST_F(HostRuntimeTest, TheStateProviderAndTheClipboardHearWhetherAnyClientIsAuthenticated) {
    makeRuntime();
    start();
    const auto port = waitUntilOwning();
    const struct {
        const char* service;
        std::function<bool()> listening;
    } listeners[] = {{"host state", stateBroadcasts.listening}, {"clipboard", clipboardListening}};
    // Both listening callbacks are false before any client pairs, true once one client is
    // authenticated, and false again after its connection closes.
    for (const auto& l : listeners) {
        SCOPED_TRACE(l.service);
        ASSERT_TRUE(l.listening);
        EXPECT_FALSE(l.listening());
    }
    {
        // The client lives only in this block; leaving the block closes its connection, which
        // should turn both callbacks false.
        auto client = pairedClient(port);
        for (const auto& l : listeners)
            EXPECT_TRUE(eventually([&] { return l.listening(); })) << l.service;
    }
    for (const auto& l : listeners)
        EXPECT_TRUE(eventually([&] { return !l.listening(); }))
            << l.service << ": the last client gone, nobody listens";
}

TEST_F(HostRuntimeTest, AConsoleChangeSendsTheUserListAndReevaluatesThePort) {
    makeRuntime();
    start();
    const auto port = waitUntilOwning();
    auto client = pairedClient(port);
    // Starting the runtime registers the console observer.
    ASSERT_TRUE(users->isObserved());

    // Still the console session: the port stays, every client gets the user list.
    users->fireConsoleChange();
    // readUntil skips other messages until the user list arrives, in the account order FakeUsers
    // gives.
    auto list = client->readUntil<ControlMessage::UserList>();
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->payload.size(), 2u);
    EXPECT_EQ(list->payload[0].username, "me");
    EXPECT_EQ(list->payload[1].username, "other");
    EXPECT_TRUE(runtime->server->ownsPublicPort());

    // Another user: the port and the relay go.
    relay->calls.waitFor("start");
    console->setConsoleUser("other");
    users->fireConsoleChange();
    EXPECT_TRUE(eventually([&] { return !runtime->server->ownsPublicPort(); }));
    EXPECT_TRUE(relay->calls.waitFor("stopListening"));
}

// ---- the relay and the session port -------------------------------------------------------------

TEST_F(HostRuntimeTest, WithHandoffTheRelayRunsWhileThePortIsHeld) {
    // Another user holds the console at start, so with handoff the runtime must not take the
    // public port or start the relay.
    console->setConsoleUser("other");
    makeRuntime();
    start();
    EXPECT_FALSE(runtime->server->ownsPublicPort());
    EXPECT_EQ(relay->calls.count(), 0u) << "no relay before the port is held";
    // The startup log line still reports the configured port 0 and the relay port.
    EXPECT_EQ(log.matching("zelto-host core up \xE2\x80\x94 port 0, relay 47901").size(), 1u);

    console->setConsoleUser(kMe);
    users->fireConsoleChange();
    waitUntilOwning();
    EXPECT_TRUE(relay->calls.waitFor("start"));

    console->setConsoleUser("other");
    users->fireConsoleChange();
    // Each console switch adds one relay call, stopListening on leaving and start on returning,
    // giving start, stopListening, start.
    ASSERT_TRUE(relay->calls.waitForCount(2));
    console->setConsoleUser(kMe);
    users->fireConsoleChange();
    ASSERT_TRUE(relay->calls.waitForCount(3));
    EXPECT_EQ(relay->calls.calls(), (std::vector<std::string>{"start", "stopListening", "start"}));

    // Stopping while the port is held ends with stopListening; started is cleared so TearDown does
    // not stop the runtime again.
    runtime->stop();
    started = false;
    EXPECT_EQ(relay->calls.calls().back(), "stopListening");
}

TEST_F(HostRuntimeTest, RelayAndHandoffSwitches) {
    // With the relay off, the relay fake gets no calls and the log says "relay off"; with handoff
    // off, the relay starts with the runtime and stops with it.
    const struct {
        const char* what;
        bool relayOn;
        bool handoff;
        const char* line;
        std::vector<std::string> afterStart;
        std::vector<std::string> afterStop;
    } rows[] = {
        {"relay off", false, true, "relay off", {}, {}},
        {"handoff off", true, false, "relay 47901", {"start"}, {"start", "stopListening"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row gets a fresh relay fake and a fresh runtime so the recorded calls start empty;
        // runtime.reset at the end lets TearDown return early.
        relay = std::make_shared<FakeRelay>();
        config.enableRelay = row.relayOn;
        config.multiUserPortHandoff = row.handoff;
        makeRuntime();
        // Before start, the server reports no port ownership in either row.
        EXPECT_EQ(runtime->server->reportsOwnership(), false);
        runtime->start();
        waitUntilOwning();
        EXPECT_EQ(relay->calls.calls(), row.afterStart);
        EXPECT_EQ(log.matching(std::string("port 0, ") + row.line).size(), 1u);
        runtime->stop();
        EXPECT_EQ(relay->calls.calls(), row.afterStop);
        runtime.reset();
    }
}

// ---- start and stop -----------------------------------------------------------------------------

TEST_F(HostRuntimeTest, BackgroundServicesFollowTheirSwitch) {
    // Fresh fakes each pass, so the "off" pass does not see calls left over from the "on" pass.
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "on" : "off");
        stateProvider = std::make_shared<test::FakeHostStateProvider>();
        agents = std::make_shared<test::FakeAgentRegistry>(catalog, extras);
        scanner = std::make_shared<test::FakeServiceScanner>();
        clipboard = std::make_shared<test::FakeClipboardSync>();
        network = std::make_shared<test::FakeNetworkStatusProvider>();
        system = std::make_shared<test::FakeSystemControl>();
        config.enableBackgroundServices = on;
        makeRuntime();
        runtime->start();
        // With the switch off, start leaves these services unstarted and stop has nothing to stop.
        const std::vector<std::string> started =
            on ? std::vector<std::string>{"start"} : std::vector<std::string>{};
        for (CallRecorder* calls : {&stateProvider->calls, &agents->calls, &scanner->calls,
                                    &clipboard->calls, &network->calls})
            EXPECT_EQ(calls->calls(), started);

        runtime->stop();
        const std::vector<std::string> stopped =
            on ? std::vector<std::string>{"start", "stop"} : std::vector<std::string>{};
        for (CallRecorder* calls :
             {&stateProvider->calls, &scanner->calls, &clipboard->calls, &network->calls})
            EXPECT_EQ(calls->calls(), stopped);
        // Agents started by clients end either way.
        EXPECT_EQ(agents->calls.calls().back(), "stop");
        // Stop releases whatever the system control holds, in both passes.
        EXPECT_EQ(system->calls.calls(), std::vector<std::string>{"releaseAll"});
        runtime.reset();
    }
}

TEST_F(HostRuntimeTest, StopSaysByeToClients) {
    makeRuntime();
    start();
    auto client = pairedClient(waitUntilOwning());
    runtime->stop();
    started = false;
    std::vector<Frame> frames;
    ASSERT_TRUE(client->waitForClose(5s, &frames));
    ASSERT_FALSE(frames.empty());
    // The last frame before the close decodes to Bye, so stop tells clients before dropping them.
    EXPECT_EQ(ControlCoder::decode(frames.back().payload), ControlMessage(ControlMessage::Bye{}));
}

// Makes every later TCP/UDP socket creation of this process fail with EACCES (other sockets and
// every other call are untouched). For a death-test child only: it cannot be undone.
bool refuseInternetSockets() {
    // Checks the architecture first, since syscall numbers differ by ABI, and allows everything on
    // any other one. For socket it loads the domain argument and returns EACCES for AF_INET or
    // AF_INET6; other syscalls and domains reach the final allow. Jump offsets are (true, false):
    // a non-socket call skips four to the last allow, and AF_INET skips one to the errno return.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    // No-new-privileges lets an unprivileged process install a filter; TSYNC applies it to every
    // thread of the process, including threads already running.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter) ==
               0;
}

// The server cannot make its listener: start fails with that error, and nothing else has
// started. Runs in a child process, which alone loses its sockets.
TEST_F(HostRuntimeTest, AServerStartErrorStartsNothingElse) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the socket filter is written for x86-64";
#endif
    // The threadsafe style runs the body in a freshly executed child, so the filter never reaches
    // the test process itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    config.multiUserPortHandoff = false;
    EXPECT_EXIT(
        {
            if (!refuseInternetSockets()) {
                // Exit code 2 marks that seccomp is unavailable, distinct from 1 for a wrong
                // outcome; neither matches the expected exit.
                std::fprintf(stderr, "seccomp unavailable\n");
                std::_Exit(2);
            }
            makeRuntime();
            std::string error;
            try {
                runtime->start();
            } catch (const std::system_error& e) {
                // EACCES from the socket call surfaces as a system_error whose message is
                // "Permission denied".
                error = e.code().message();
            }
            const bool nothingElse = relay->calls.count() == 0 &&
                                     stateProvider->calls.count() == 0 &&
                                     agents->calls.count() == 0 && !users->isObserved() &&
                                     log.matching("zelto-host core up").empty();
            std::fprintf(stderr, "error=%s nothingElse=%d\n", error.c_str(), nothingElse);
            std::_Exit(error == "Permission denied" && nothingElse ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "error=Permission denied nothingElse=1");
}

} // namespace
} // namespace zelto
