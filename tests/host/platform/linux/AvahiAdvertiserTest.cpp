// Advertising against the real avahi-daemon, checked with avahi-browse. scripts/test.sh runs the
// daemon inside a private network namespace that has only loopback, so nothing of this reaches a
// real network; without a reachable daemon the daemon-backed tests skip.
#include <gtest/gtest.h>

#include <avahi-client/client.h>
#include <avahi-common/simple-watch.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/platform/linux/AvahiAdvertiser.h"
#include "tests/support/LogCapture.h"

namespace zelto {
namespace {

constexpr const char* kType = "_zelto._tcp";

bool daemonReachable() {
    AvahiSimplePoll* poll = avahi_simple_poll_new();
    int error = 0;
    AvahiClient* client = avahi_client_new(
        avahi_simple_poll_get(poll), static_cast<AvahiClientFlags>(0), nullptr, nullptr, &error);
    const bool ok = client != nullptr;
    if (client != nullptr)
        avahi_client_free(client);
    avahi_simple_poll_free(poll);
    return ok;
}

#define REQUIRE_DAEMON()                                                                           \
    do {                                                                                           \
        if (!daemonReachable())                                                                    \
            GTEST_SKIP() << "no avahi-daemon reachable on the system bus";                         \
    } while (0)

std::string runCommand(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// avahi-browse -p writes a label's special bytes as a backslash and three decimal digits.
std::string unescapeLabel(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() &&
            std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(s[i + 2])) &&
            std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 3)));
            i += 3;
        } else if (s[i] == '\\' && i + 1 < s.size()) {
            out += s[++i];
        } else {
            out += s[i];
        }
    }
    return out;
}

struct Resolved {
    std::string name;
    std::string type;
    std::uint16_t port = 0;
};

// Every resolved "_zelto._tcp" service the daemon knows right now.
std::vector<Resolved> browse() {
    std::vector<Resolved> found;
    std::istringstream lines(
        runCommand(std::string("timeout 20 avahi-browse -rpt ") + kType + " 2>/dev/null"));
    std::string line;
    while (std::getline(lines, line)) {
        // =;iface;proto;name;type;domain;host;address;port;txt
        std::vector<std::string> fields;
        std::string field;
        std::istringstream parts(line);
        while (std::getline(parts, field, ';'))
            fields.push_back(field);
        if (fields.size() < 9 || fields[0] != "=")
            continue;
        found.push_back({unescapeLabel(fields[3]), fields[4],
                         static_cast<std::uint16_t>(std::stoi(fields[8]))});
    }
    return found;
}

std::vector<Resolved> browseNamed(const std::string& name) {
    std::vector<Resolved> out;
    for (auto& r : browse())
        if (r.name == name)
            out.push_back(r);
    return out;
}

// Polls avahi-browse until `done` holds for the named entries (each browse takes about a second).
bool browseUntil(const std::string& name,
                 const std::function<bool(const std::vector<Resolved>&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done(browseNamed(name)))
            return true;
    }
    return false;
}

// Collects the advertiser's callbacks.
struct Events {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> logs;
    std::vector<std::string> established;

    AvahiAdvertiser::Callbacks callbacks() {
        AvahiAdvertiser::Callbacks c;
        c.log = [this](const std::string& line) {
            std::lock_guard lock(mutex);
            logs.push_back(line);
            cv.notify_all();
        };
        c.onEstablished = [this](const std::string& name) {
            std::lock_guard lock(mutex);
            established.push_back(name);
            cv.notify_all();
        };
        return c;
    }
    std::optional<std::string> waitEstablished(std::size_t n = 1) {
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return established.size() >= n; }))
            return std::nullopt;
        return established[n - 1];
    }
    bool waitLogs(std::size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return logs.size() >= n; });
    }
    std::vector<std::string> logLines() {
        std::lock_guard lock(mutex);
        return logs;
    }
};

std::string uniqueName(const std::string& stem) {
    return stem + " " + std::to_string(::getpid());
}

TEST(AvahiAdvertiser, AdvertisesAndWithdrawsOnTheDaemon) {
    REQUIRE_DAEMON();
    const std::string name = uniqueName("zelto test \xE2\x9C\x93"); // a UTF-8 check mark
    Events events;
    AvahiAdvertiser advertiser(events.callbacks());
    advertiser.advertise(name, kType, 47999);
    ASSERT_EQ(events.waitEstablished(), name);
    ASSERT_TRUE(browseUntil(name, [](const auto& found) { return !found.empty(); }));
    for (const auto& r : browseNamed(name)) {
        EXPECT_EQ(r.type, kType);
        EXPECT_EQ(r.port, 47999);
    }

    // A new advertisement replaces the old one: same name, the new port only.
    advertiser.advertise(name, kType, 47998);
    ASSERT_EQ(events.waitEstablished(2), name);
    EXPECT_TRUE(browseUntil(name, [](const auto& found) {
        if (found.empty())
            return false;
        for (const auto& r : found)
            if (r.port != 47998)
                return false;
        return true;
    }));

    advertiser.withdraw();
    EXPECT_TRUE(browseUntil(name, [](const auto& found) { return found.empty(); }));
    EXPECT_TRUE(events.logLines().empty());
}

TEST(AvahiAdvertiser, CutsAnOverlongNameToSixtyThreeBytesAndFallsBackToFallbackName) {
    REQUIRE_DAEMON();
    const std::string stem = uniqueName("zelto") + " ";
    const std::string longName = stem + std::string(80 - stem.size(), 'x');
    const std::string cut = longName.substr(0, 63);
    Events events;
    AvahiAdvertiser advertiser(events.callbacks());
    advertiser.advertise(longName, kType, 47997);
    ASSERT_EQ(events.waitEstablished(), cut);
    EXPECT_TRUE(browseUntil(cut, [](const auto& found) { return !found.empty(); }));

    // An empty name still advertises, as the fallback name (or its alternative when another test
    // box holds it).
    advertiser.advertise("", kType, 47997);
    const auto fallback = events.waitEstablished(2);
    ASSERT_TRUE(fallback.has_value());
    EXPECT_EQ(fallback->substr(0, 14), "Linux computer");
}

TEST(AvahiAdvertiser, NameConflictTakesTheAlternativeName) {
    REQUIRE_DAEMON();
    const std::string name = uniqueName("zelto clash");
    Events first, second;
    AvahiAdvertiser a(first.callbacks());
    a.advertise(name, kType, 47996);
    ASSERT_EQ(first.waitEstablished(), name);

    AvahiAdvertiser b(second.callbacks());
    b.advertise(name, kType, 47995);
    const auto renamed = second.waitEstablished();
    ASSERT_TRUE(renamed.has_value());
    EXPECT_EQ(*renamed, name + " #2");
    EXPECT_TRUE(browseUntil(
        *renamed, [](const auto& found) { return !found.empty() && found.front().port == 47995; }));
    EXPECT_TRUE(browseUntil(
        name, [](const auto& found) { return !found.empty() && found.front().port == 47996; }));
}

// Runs a private message bus (no avahi-daemon on it) for as long as the object lives.
class BusWithoutAvahi {
public:
    // `at`: a unix socket path to listen at (empty: the session configuration's own).
    explicit BusWithoutAvahi(const std::string& at = {}) {
        const std::string out = runCommand(
            "dbus-daemon --session --fork --print-address=1 --print-pid=1" +
            (at.empty() ? std::string() : " --address=unix:path=" + at) + " 2>/dev/null");
        std::istringstream lines(out);
        std::getline(lines, address_);
        std::string pid;
        std::getline(lines, pid);
        if (!pid.empty())
            pid_ = static_cast<pid_t>(std::stol(pid));
    }
    ~BusWithoutAvahi() {
        if (pid_ > 0)
            ::kill(pid_, SIGTERM);
    }
    bool ok() const { return pid_ > 0 && !address_.empty(); }
    const std::string& address() const { return address_; }

private:
    std::string address_;
    pid_t pid_ = -1;
};

// Points the system-bus address at `address` while it lives (avahi-client reads it when it
// connects).
class SystemBusOverride {
public:
    explicit SystemBusOverride(const std::string& address) {
        if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"))
            old_ = old;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
    ~SystemBusOverride() {
        if (old_)
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", old_->c_str(), 1);
        else
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

private:
    std::optional<std::string> old_;
};

// libdbus resolves the system bus address once per process, so a test that needs another bus runs
// its body in a freshly started copy of this program (a death test in "threadsafe" style) and
// reports through the exit status and standard error.
void expectInFreshProcess(const std::function<std::string()>& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string problem = body();
            std::fputs(problem.c_str(), stderr);
            std::fflush(stderr);
            std::_Exit(problem.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

std::string checkOneLineAndNothingElse(const std::string& busAddress) {
    Events events;
    {
        SystemBusOverride override(busAddress);
        AvahiAdvertiser advertiser(events.callbacks());
        if (!events.waitLogs(1))
            return "no log line about the missing daemon";
        advertiser.advertise("zelto nobody listens", kType, 47994);
        advertiser.withdraw();
        advertiser.advertise("zelto nobody listens", kType, 47994);
    } // destroyed while still waiting for a daemon
    const auto lines = events.logLines();
    if (lines.size() != 1)
        return "expected one log line, got " + std::to_string(lines.size());
    if (lines[0].find("avahi-daemon") == std::string::npos)
        return "log line does not name avahi-daemon: " + lines[0];
    if (!events.established.empty())
        return "established without a daemon";
    return {};
}

TEST(AvahiAdvertiserDeathTest, MissingDaemonCostsOneLogLineAndNothingElse) {
    expectInFreshProcess([] {
        BusWithoutAvahi bus;
        if (!bus.ok())
            return std::string("dbus-daemon could not start");
        return checkOneLineAndNothingElse(bus.address());
    });
}

TEST(AvahiAdvertiserDeathTest, NoMessageBusAtAllCostsOneLogLine) {
    expectInFreshProcess(
        [] { return checkOneLineAndNothingElse("unix:path=/nonexistent/zelto-no-bus"); });
}

// Without a system bus the advertiser waits for the bus's socket, even where its folder is not
// there yet, and connects as soon as a bus appears: well within the ten seconds a retry on a clock
// took (and which an idle host paid for as long as no bus came).
TEST(AvahiAdvertiserDeathTest, ABusThatAppearsLaterIsReachedAtOnce) {
    expectInFreshProcess([]() -> std::string {
        char pattern[] = "/tmp/zelto-later-bus-XXXXXX";
        if (!::mkdtemp(pattern))
            return "no temporary folder";
        const std::string folder = std::string(pattern) + "/dbus";
        const std::string socket = folder + "/system_bus_socket";
        Events events;
        SystemBusOverride override("unix:path=" + socket);
        AvahiAdvertiser advertiser(events.callbacks());
        advertiser.advertise("zelto later bus", kType, 47991);
        if (!events.waitLogs(1))
            return "no log line about the missing bus";
        // Its folder first, then the bus in it, as a system's start makes them.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (::mkdir(folder.c_str(), 0700) != 0)
            return "cannot make the bus's folder";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        BusWithoutAvahi bus(socket);
        if (!bus.ok())
            return std::string("dbus-daemon could not start");
        // The bus's own name and the listing's, and then the advertiser's.
        const auto clients = [&] {
            const std::string names =
                runCommand("dbus-send --bus=" + bus.address() +
                           " --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                           "org.freedesktop.DBus.ListNames 2>/dev/null");
            int count = 0;
            for (std::size_t at = names.find("\":"); at != std::string::npos;
                 at = names.find("\":", at + 1))
                ++count;
            return count;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
        int seen = clients();
        while (seen < 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            seen = clients();
        }
        std::filesystem::remove_all(pattern);
        if (seen < 2)
            return "the advertiser did not reach the bus within 4 s of its start";
        return {};
    });
}

TEST(AvahiAdvertiserDeathTest, ByDefaultTheLineGoesToTheServerLog) {
    expectInFreshProcess([]() -> std::string {
        test::LogCapture capture;
        {
            SystemBusOverride override("unix:path=/nonexistent/zelto-no-bus");
            AvahiAdvertiser advertiser;
            advertiser.advertise("zelto default log", kType, 47992);
        }
        const auto records = capture.matching("avahi-daemon");
        if (records.size() != 1)
            return "expected one record, got " + std::to_string(records.size());
        if (records[0].category != "server" || records[0].level != LogLevel::info)
            return "not an event on the server log: " + records[0].category;
        const std::string err = capture.standardError();
        if (err.rfind("[zelto] dns-sd: ", 0) != 0 || err.back() != '\n' ||
            err.find('\n') != err.size() - 1)
            return "standard error is not one line: " + err;
        return {};
    });
}

} // namespace
} // namespace zelto
