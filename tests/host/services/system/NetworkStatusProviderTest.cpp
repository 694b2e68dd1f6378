// Reachability reports: the rules over the tools' output as tables, the provider with stand-in
// `tailscale` and `zerotier-cli` scripts on PATH, and LAN addresses read from interfaces made in a
// private network namespace.
#include "host/services/system/ProbingNetworkStatusProvider.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>
#include <utility>

#include "host/base/ProcessRunner.h"
#include "host/services/system/LanAddresses.h"
#include "host/services/system/OverlayReports.h"
#include "tests/support/CallRecorder.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace zelto {
namespace {

namespace fs = std::filesystem;

// Parsed once so that expected statuses compare equal to the link the reports carry.
const std::optional<Url> kDownloadPage = Url::parse(kTailscaleDownloadURL);

// The inputs shared by every report: LAN addresses, session port 47900, relay port 47901 and the
// computer name "studio".
ReachabilityBasics basics() {
    return ReachabilityBasics{{"192.168.1.20"}, 47900, 47901, std::string("studio")};
}

// Holds the fields every report copies from basics(). Each row then changes only what its overlay
// adds.
NetworkStatus expected(OverlayKind overlay, OverlayHealth health) {
    NetworkStatus s;
    s.overlay = overlay;
    s.health = health;
    s.shortName = "studio";
    s.lanAddresses = {"192.168.1.20"};
    s.sessionPort = 47900;
    s.relayPort = 47901;
    return s;
}

TEST(OverlayReportsTest, Tailscale) {
    auto online = [](auto change) {
        auto s = expected(OverlayKind::tailscale, OverlayHealth::online);
        change(s);
        return s;
    };
    // A not-ready Tailscale report has sign-in guidance naming the computer and links the download
    // page. Rows where the tool gave no usable answer reset the link.
    auto notReady = [](auto change) {
        auto s = expected(OverlayKind::tailscale, OverlayHealth::notReady);
        s.guidance = R"(Sign in to Tailscale: run "sudo tailscale up" on studio)";
        s.actionURL = kDownloadPage;
        change(s);
        return s;
    };
    const struct {
        const char* what;
        bool installed;
        std::optional<std::string> output;
        std::optional<NetworkStatus> report;
    } rows[] = {
        {"running with a DNS name", true,
         R"({"BackendState":"Running","Self":{"DNSName":"mac.example-tailnet.ts.net.",
             "HostName":"ignored","TailscaleIPs":["100.101.102.103"]}})",
         online([](NetworkStatus& s) {
             // The DNS name loses its trailing dot, and its first label becomes the short name.
             // HostName is not used when a DNS name is present.
             s.magicDNSName = "mac.example-tailnet.ts.net";
             s.shortName = "mac";
             s.overlayAddresses = {"100.101.102.103"};
         })},
        {"100. addresses first, order kept within each group", true,
         R"({"BackendState":"Running","Self":{"DNSName":"m.ts.net","TailscaleIPs":
             ["fd7a:115c:a1e0::1","100.101.102.103","fd7a::2","100.1.1.1"]}})",
         online([](NetworkStatus& s) {
             s.magicDNSName = "m.ts.net";
             s.shortName = "m";
             // IPv4 addresses starting with 100. are put ahead of the rest, and each group keeps
             // the order the tool listed.
             s.overlayAddresses = {"100.101.102.103", "100.1.1.1", "fd7a:115c:a1e0::1", "fd7a::2"};
         })},
        {"no DNS name: the host name", true,
         R"({"BackendState":"Running","Self":{"DNSName":"","HostName":"box"}})",
         online([](NetworkStatus& s) { s.shortName = "box"; })},
        {"a DNS name of dots only: kept, the host name for short", true,
         R"({"BackendState":"Running","Self":{"DNSName":"..","HostName":"box"}})",
         online([](NetworkStatus& s) {
             // Only the one trailing dot is dropped, so ".." is kept as "." while the short name
             // comes from HostName.
             s.magicDNSName = ".";
             s.shortName = "box";
         })},
        {"no node: the computer's name, no addresses", true, R"({"BackendState":"Running"})",
         online([](NetworkStatus&) {})},
        {"addresses that are not all text count as none", true,
         R"({"BackendState":"Running","Self":{"TailscaleIPs":["100.1.1.1",7]}})",
         online([](NetworkStatus&) {})},
        {"stopped", true, R"({"BackendState":"Stopped","Self":{"DNSName":"mac.ts.net."}})",
         notReady([](NetworkStatus& s) {
             // A stopped backend is not ready but still reports the trimmed DNS name and short
             // name.
             s.magicDNSName = "mac.ts.net";
             s.shortName = "mac";
         })},
        {"no state", true, R"({"Self":{}})", notReady([](NetworkStatus&) {})},
        {"installed, no usable output", true, std::nullopt,
         notReady([](NetworkStatus& s) { s.actionURL.reset(); })},
        {"installed, output not an object", true, "[1,2]",
         notReady([](NetworkStatus& s) { s.actionURL.reset(); })},
        {"installed, output not JSON", true, "tailscaled is not running",
         notReady([](NetworkStatus& s) { s.actionURL.reset(); })},
        {"not installed", false, std::nullopt, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // A missing tool gives nullopt rather than a report. An installed tool with unusable
        // output gives a not-ready report instead.
        EXPECT_EQ(tailscaleReport(r.installed, r.output, basics()), r.report);
    }
}

TEST(OverlayReportsTest, ZeroTierAndNoOverlay) {
    auto report = [](OverlayHealth health, std::vector<std::string> addresses) {
        auto s = expected(OverlayKind::zerotier, health);
        // Any health other than online carries join guidance that names the computer.
        if (health != OverlayHealth::online)
            s.guidance =
                R"(Join your ZeroTier network: run "sudo zerotier-cli join <network ID>" on studio)";
        s.overlayAddresses = std::move(addresses);
        return s;
    };
    const std::string networks =
        R"([{"assignedAddresses":["10.147.17.5/24","fd00::1/88"]},{"name":"none"},
            {"assignedAddresses":["/10.0.0.1/","//"]}])";
    const struct {
        const char* what;
        std::optional<std::string> info;
        std::optional<std::string> networks;
        std::optional<NetworkStatus> report;
    } rows[] = {
        {"online flag", R"({"online":true})", networks,
         report(OverlayHealth::online, {"10.147.17.5", "fd00::1", "10.0.0.1", "//"})},
        {"status text in any case", R"({"online":false,"status":"online"})", std::nullopt,
         report(OverlayHealth::online, {})},
        {"offline", R"({"online":false,"status":"OFFLINE"})", "[]",
         report(OverlayHealth::notReady, {})},
        {"a network that is not an object spoils the list", R"({"online":1})",
         R"([{"assignedAddresses":["10.1.1.1/8"]},"x"])", report(OverlayHealth::notReady, {})},
        {"info not an object", "[]", networks, std::nullopt},
        {"no info", std::nullopt, networks, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // The online flag set to true, or a status of "online", makes it online; "OFFLINE" and the
        // number 1 do not. One non-object entry empties the whole address list. Info that is
        // missing or not an object gives no report.
        EXPECT_EQ(zeroTierReport(r.info, r.networks, basics()), r.report);
    }

    // With no overlay, the report is notInstalled, with install guidance and the download link.
    auto none = expected(OverlayKind::none, OverlayHealth::notInstalled);
    none.guidance = "Install Tailscale to reach studio from anywhere";
    none.actionURL = kDownloadPage;
    EXPECT_EQ(noOverlayReport(basics()), none);
    auto nameless = basics();
    // Without a computer name there is no short name, and the guidance uses a generic phrase
    // instead.
    nameless.computerName.reset();
    EXPECT_EQ(noOverlayReport(nameless).shortName, std::nullopt);
    EXPECT_EQ(noOverlayReport(nameless).guidance,
              "Install Tailscale to reach the host computer from anywhere");
}

// ---- the provider with tools on PATH --------------------------------------------------------

class ToolsOnPath : public ::testing::Test {
protected:
    // Writes an executable shell script into the temporary folder that PATH points at, replacing
    // any earlier script of that name.
    void tool(const std::string& name, const std::string& body) {
        const fs::path file = bin.path() / name;
        test::writeFile(file, "#!/bin/sh\n" + body + "\n", 0755);
    }
    // What a tool prints, through a file so the JSON needs no shell quoting.
    void printing(const std::string& name, const std::string& args, const std::string& output) {
        // The running outputs number keeps every data file distinct, even for several outputs of
        // one tool.
        const std::string data = (bin.path() / (name + "." + std::to_string(outputs++))).string();
        test::writeFile(data, output);
        // Each call appends a line that prints its file only when the arguments match exactly.
        // Lines accumulate per tool, and any other arguments fall through to exit 3.
        scripts[name] += "[ \"$*\" = \"" + args + "\" ] && exec /bin/cat '" + data + "'\n";
        tool(name, scripts[name] + "exit 3");
    }

    NetworkStatus detectOnce() {
        // A fresh provider per call, with no change callback. snapshot runs one detection and
        // hands over the status.
        auto provider = std::make_shared<ProbingNetworkStatusProvider>(
            47900, 47901, [] { return std::string("studio"); }, nullptr);
        test::CallRecorder done;
        NetworkStatus got;
        provider->snapshot([&](NetworkStatus s) {
            got = std::move(s);
            done.record("snapshot");
        });
        // Twenty seconds bounds the wait. On a timeout a default-built status is still returned,
        // and the expectation fails.
        EXPECT_TRUE(done.waitFor("snapshot", std::chrono::seconds(20)));
        return got;
    }

    test::TempDir bin{"zelto-tools"};
    test::ScopedEnv path{"PATH", bin.path().string()};
    std::map<std::string, std::string> scripts;
    int outputs = 0;
};

TEST_F(ToolsOnPath, TailscaleOnline) {
    printing("tailscale", "status --json",
             R"({"BackendState":"Running","Self":{"DNSName":"mac.example-tailnet.ts.net.",
                 "TailscaleIPs":["fd7a:115c:a1e0::1","100.101.102.103"]}})");
    // Tailscale answers, so this output is expected never to be read.
    printing("zerotier-cli", "-j info", R"({"online":true})"); // never asked
    const auto s = detectOnce();
    EXPECT_EQ(s.overlay, OverlayKind::tailscale);
    EXPECT_EQ(s.health, OverlayHealth::online);
    EXPECT_EQ(s.magicDNSName, "mac.example-tailnet.ts.net");
    EXPECT_EQ(s.shortName, "mac");
    EXPECT_EQ(s.overlayAddresses,
              (std::vector<std::string>{"100.101.102.103", "fd7a:115c:a1e0::1"}));
    EXPECT_EQ(s.guidance, std::nullopt);
    EXPECT_EQ(s.actionURL, std::nullopt);
    EXPECT_EQ(s.sessionPort, 47900);
    EXPECT_EQ(s.relayPort, 47901);
    // LAN addresses come from this machine's real interfaces, so they are compared with
    // lanAddresses() and not a fixed list.
    EXPECT_EQ(s.lanAddresses, lanAddresses());
}

TEST_F(ToolsOnPath, TailscaleNotReady) {
    const struct {
        const char* what;
        std::string script;
        std::optional<Url> actionURL;
    } rows[] = {
        {"signed out", "echo '{\"BackendState\":\"NeedsLogin\"}'", kDownloadPage},
        {"fails", "echo '{\"BackendState\":\"Running\"}'; exit 1", std::nullopt},
        {"prints nothing", "exit 0", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // tool() rewrites the script for each row, and detectOnce builds a new provider, so no
        // earlier result carries over.
        tool("tailscale", r.script);
        const auto s = detectOnce();
        EXPECT_EQ(s.overlay, OverlayKind::tailscale);
        EXPECT_EQ(s.health, OverlayHealth::notReady);
        EXPECT_EQ(s.guidance, R"(Sign in to Tailscale: run "sudo tailscale up" on studio)");
        EXPECT_EQ(s.actionURL, r.actionURL);
        EXPECT_TRUE(s.overlayAddresses.empty());
        EXPECT_EQ(s.shortName, "studio");
    }
}

TEST_F(ToolsOnPath, ZeroTierWhenTailscaleIsAbsent) {
    // PATH holds only the temporary folder, so tailscale is absent and zerotier-cli is asked for
    // info and for its networks.
    printing("zerotier-cli", "-j info", R"({"online":false,"status":"online"})");
    printing("zerotier-cli", "-j listnetworks",
             R"([{"assignedAddresses":["10.147.17.5/24","fd00::1/88"]}])");
    const auto s = detectOnce();
    EXPECT_EQ(s.overlay, OverlayKind::zerotier);
    EXPECT_EQ(s.health, OverlayHealth::online);
    EXPECT_EQ(s.overlayAddresses, (std::vector<std::string>{"10.147.17.5", "fd00::1"}));
    EXPECT_EQ(s.shortName, "studio");
    EXPECT_EQ(s.guidance, std::nullopt);
}

TEST_F(ToolsOnPath, NothingInstalled) {
    // Not executable: as good as absent.
    test::writeFile(bin.path() / "tailscale", "#!/bin/sh\necho '{}'\n", 0644);
    const auto s = detectOnce();
    EXPECT_EQ(s.overlay, OverlayKind::none);
    EXPECT_EQ(s.health, OverlayHealth::notInstalled);
    EXPECT_EQ(s.guidance, "Install Tailscale to reach studio from anywhere");
    EXPECT_EQ(s.actionURL, kDownloadPage);
    EXPECT_EQ(s.lanAddresses, lanAddresses());
    EXPECT_EQ(s.sessionPort, 47900);
    EXPECT_EQ(s.relayPort, 47901);
}

TEST_F(ToolsOnPath, AToolThatHangsIsKilledAndCountsAsAbsent) {
    const struct {
        const char* tool;
        OverlayKind overlay;
        OverlayHealth health;
    } rows[] = {
        {"zerotier-cli", OverlayKind::none, OverlayHealth::notInstalled},
        {"tailscale", OverlayKind::tailscale, OverlayHealth::notReady},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.tool);
        // Removed on each row, so no tailscale exists in the zerotier-cli row. The tailscale row
        // writes it again as the hanging tool.
        fs::remove(bin.path() / "tailscale");
        const fs::path pidFile = bin.path() / "pid";
        // Ignores the polite request; only SIGKILL ends it.
        tool(r.tool,
             "trap '' TERM\necho $$ > '" + pidFile.string() + "'\nwhile :; do /bin/sleep 1; done");
        const auto s = detectOnce();
        EXPECT_EQ(s.overlay, r.overlay);
        EXPECT_EQ(s.health, r.health);
        const pid_t pid = std::stoi(test::readFile(pidFile));
        // Signal 0 only tests whether the process exists; ESRCH means it is gone.
        EXPECT_EQ(::kill(pid, 0), -1);
        EXPECT_EQ(errno, ESRCH);
    }
}

TEST_F(ToolsOnPath, ChangesAreReportedOnceAndCurrentFollows) {
    // With a tool installed the provider asks on a clock: a tool's state leaves no trace to wait
    // for.
    tool("tailscale", "exit 1");
    std::atomic<int> detections{0};
    std::atomic<bool> renamed{false};
    test::CallRecorder changes;
    auto provider = std::make_shared<ProbingNetworkStatusProvider>(
        47900, 47901,
        [&] {
            // The name callback runs once per detection, so this counts detections.
            ++detections;
            return std::string(renamed ? "renamed" : "studio");
        },
        [&](const NetworkStatus& s) { changes.record(s.shortName.value_or("(no name)")); },
        std::chrono::milliseconds(20));
    // Before start() no detection has run, so there is no current status.
    EXPECT_EQ(provider->current(), std::nullopt);

    provider->start();
    ASSERT_TRUE(changes.waitFor("studio"));
    for (int i = 0; i < 500 && detections < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(detections.load(), 4);
    // At least four detections but one change: a status equal to the last one is not reported
    // again.
    EXPECT_EQ(changes.calls(), std::vector<std::string>{"studio"});
    ASSERT_TRUE(provider->current());
    EXPECT_EQ(provider->current()->shortName, "studio");

    renamed = true;
    // The name callback now answers "renamed", so the next detection changes shortName and is
    // reported.
    ASSERT_TRUE(changes.waitFor("renamed"));
    provider->stop();
    test::CallRecorder answered;
    // snapshot still answers after stop(), carrying the latest name.
    provider->snapshot(
        [&](NetworkStatus s) { answered.record(s.shortName.value_or("(no name)")); });
    ASSERT_TRUE(answered.waitFor("renamed"));
    EXPECT_EQ(changes.calls(), (std::vector<std::string>{"studio", "renamed"}));
    EXPECT_EQ(provider->current()->shortName, "renamed");
}

// Without an overlay tool nothing is asked on a clock: the provider waits until a tool appears in
// a folder of PATH (made, or made executable), finds it after the short settling, asks it on its
// clock while it is there, and waits again once it is gone.
TEST_F(ToolsOnPath, WithoutAToolItWaitsForOneInsteadOfAsking) {
    std::atomic<int> detections{0};
    test::CallRecorder changes;
    // The overlay's comings and goings: a change of its health alone (a slow answer on a busy
    // machine counts as not ready for a moment) is another report of the same overlay.
    std::string lastOverlay;
    // Detections run on a 50 ms clock. The last constructor argument, 100 ms, is the settling
    // delay after a folder change.
    const auto interval = std::chrono::milliseconds(50);
    auto provider = std::make_shared<ProbingNetworkStatusProvider>(
        47900, 47901,
        [&] {
            ++detections;
            return std::string("studio");
        },
        [&](const NetworkStatus& s) {
            const std::string overlay = s.overlay == OverlayKind::tailscale ? "tailscale" : "none";
            // std::exchange stores the new overlay and returns the previous one, so only
            // transitions are recorded.
            if (overlay != std::exchange(lastOverlay, overlay))
                changes.record(overlay);
        },
        interval, std::chrono::milliseconds(100));
    // Detections while another program's file comes and goes in the same folder and `span` passes.
    const auto detectionsWhileQuiet = [&](std::chrono::milliseconds span) {
        // An unrelated executable appearing and leaving in the watched folder must cause no
        // detection.
        const int before = detections;
        test::writeFile(bin.path() / "unrelated", "#!/bin/sh\n", 0755);
        std::this_thread::sleep_for(span);
        fs::remove(bin.path() / "unrelated");
        std::this_thread::sleep_for(span);
        return detections - before;
    };

    provider->start();
    ASSERT_TRUE(changes.waitFor("none"));
    // Five intervals without a detection show that no clock runs while no tool exists.
    EXPECT_EQ(detectionsWhileQuiet(interval * 5), 0) << "asked again while nothing changed";

    // Written first, made executable after, as an installer may: found once it can run.
    test::writeFile(bin.path() / "tailscale", "#!/bin/sh\necho '{\"BackendState\":\"Running\"}'\n",
                    0644);
    // 300 ms without an execute bit, longer than the settling delay, so a file that cannot run
    // must not be found yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    fs::permissions(bin.path() / "tailscale", fs::perms::owner_exec, fs::perm_options::add);
    ASSERT_TRUE(changes.waitFor("tailscale"));
    const int found = detections;
    for (int i = 0; i < 500 && detections < found + 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // While the tool exists, detections keep coming on the clock.
    EXPECT_GE(detections.load(), found + 3) << "a tool that is there is asked on the clock";

    fs::remove(bin.path() / "tailscale");
    // The third recorded change, "none", shows the tool's removal was noticed.
    ASSERT_TRUE(changes.waitForCount(3, std::chrono::seconds(10)));
    // Two intervals let a detection already under way finish before counting starts.
    std::this_thread::sleep_for(interval * 2);
    EXPECT_EQ(detectionsWhileQuiet(interval * 5), 0) << "asked on a clock after the tool went";
    provider->stop();
    EXPECT_EQ(changes.calls(), (std::vector<std::string>{"none", "tailscale", "none"}));
}

// ---- LAN addresses --------------------------------------------------------------------------

TEST(LanAddressesTest, InterfaceNamesAndAddressRanges) {
    const struct {
        const char* name;
        bool lan;
    } names[] = {{"eth0", true},   {"enp3s0", true}, {"en0", true},      {"wlan0", true},
                 {"wlp2s0", true}, {"lo", false},    {"docker0", false}, {"tailscale0", false},
                 {"zt0", false},   {"e", false},     {"veth1", false}};
    // The listed wired and wireless names count as LAN. Loopback, container, overlay and
    // virtual-ethernet names do not, and "e" alone is not enough.
    for (const auto& n : names)
        EXPECT_EQ(isLanInterfaceName(n.name), n.lan) << n.name;

    const struct {
        std::uint32_t address;
        bool reported;
    } addresses[] = {
        {0xC0A80114u, true},  // 192.168.1.20
        {0x0A000001u, true},  // 10.0.0.1
        {0x64400000u, false}, // 100.64.0.0
        {0x647FFFFFu, false}, // 100.127.255.255
        {0x643FFFFFu, true},  // 100.63.255.255
        {0x64800000u, true},  // 100.128.0.0
        {0x7F000001u, false}, // 127.0.0.1
        {0xA9FE0101u, false}, // 169.254.1.1
        {0xA9FF0101u, true},  // 169.255.1.1
    };
    for (const auto& a : addresses)
        EXPECT_EQ(isReportedLanAddress(a.address), a.reported) << std::hex << a.address;
}

// Interfaces made in a network namespace of a thread of its own, read from that thread.
TEST(LanAddressesTest, AddressesOfWiredAndWirelessInterfacesInTheirOrder) {
    std::vector<std::string> found;
    std::string failure;
    bool skipped = false;
    // unshare on a separate thread moves only that thread into a new network namespace, so the
    // test's own thread and the real interfaces are left alone.
    std::thread([&] {
        // Without permission to create a namespace, the test is skipped rather than failed.
        if (::unshare(CLONE_NEWNET) != 0) {
            skipped = true;
            return;
        }
        auto ip = [&](const std::string& args) {
            ProcessRequest request;
            request.argv = {"/bin/sh", "-c", args};
            // Each command runs through /bin/sh. The standard error of any failure is collected
            // and checked after join.
            auto result = ProcessRunner::run(request);
            if (!result.succeeded())
                failure += args + ": " + result.standardError;
        };
        // Dummy interfaces where the kernel has them, else bridges: both are just names here.
        for (const char* name : {"eth0", "wlp2s0", "enp3s0", "dm0"})
            ip(std::string("ip link add ") + name + " type dummy 2>/dev/null || ip link add " +
               name + " type bridge");
        for (const char* cmd :
             {"ip addr add 192.168.50.7/24 dev eth0", "ip addr add 127.1.2.3/8 dev eth0",
              "ip addr add 100.100.1.1/10 dev eth0", "ip addr add 10.0.0.9/8 dev wlp2s0",
              "ip addr add 169.254.9.9/16 dev wlp2s0", "ip addr add 192.168.50.7/24 dev enp3s0",
              "ip addr add 172.16.1.1/12 dev enp3s0", "ip addr add 10.9.9.9/8 dev dm0",
              "ip link set lo up"})
            ip(cmd);
        // Read on the same thread, which sees only the namespace's interfaces.
        found = lanAddresses();
    }).join();
    if (skipped)
        GTEST_SKIP() << "no private network namespace for this user";
    ASSERT_EQ(failure, "");
    EXPECT_EQ(found, (std::vector<std::string>{"192.168.50.7", "10.0.0.9", "172.16.1.1"}));
}

} // namespace
} // namespace zelto
