/*
 * Tests a store that keeps paired devices in trust.json and host settings in settings.json inside
 * a given folder, with a shared FakeClock supplying every timestamp. Each test opens stores
 * through the fixture over a fresh temporary folder, acts on one, then checks file bytes, file
 * modes and in-memory lists, and often opens a second store over the same folder to see what was
 * really saved. Damaged files and entries are checked through side files, standard error, a log
 * capture and the process-wide StoreHealth notices, which tests first mark seen so that notices
 * from earlier cases do not leak in. Failed writes are provoked by putting a folder where a file
 * must go.
 */
#include "host/base/TrustStore.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sys/stat.h>
#include <thread>

#include "host/base/StoreHealth.h"
#include "host/base/TrustListReading.h"
#include "kit/auth/Pairing.h"
#include "kit/base/Base64.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::modeOf;
using test::readFile;
using test::writeFile;

// The command and working directory are fixed, so two configurations differ only by name and env,
// the two fields the duplicate rules below turn on.
AgentSpawnConfig config(const std::string& name, std::map<std::string, std::string> env = {}) {
    return {name, "claude --resume", "/home/me/project", std::move(env)};
}

// kTablet is parsed from uppercase text, yet the "all keys" settings case reads it back from
// lowercase text, so parsing ignores case.
const Uuid kPhone = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kTablet = *Uuid::parse("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");

class TrustStoreTest : public ::testing::Test {
protected:
    // Each call builds a new store over the same folder and clock; a second store is how tests see
    // what reached the disk.
    std::unique_ptr<TrustStore> open() { return std::make_unique<TrustStore>(dir_, clock_); }

    test::TempDir temp_{"zelto-trust"};
    const fs::path dir_ = temp_.path();
    // Never advanced unless a test does so, so an untouched clock gives every entry the same
    // addedAt, 1704067200.0.
    std::shared_ptr<test::FakeClock> clock_ = std::make_shared<test::FakeClock>();
};

TEST_F(TrustStoreTest, PairingWritesTrustJsonAndTheTokenAuthenticatesItsOwnDevice) {
    auto store = open();
    EXPECT_EQ(store->trustURL(), dir_ / "trust.json");
    EXPECT_EQ(store->settingsURL(), dir_ / "settings.json");
    // Opening alone creates no file, so the first write is the first pairing.
    EXPECT_TRUE(temp_.entries().empty()); // nothing is written at start

    Bytes token = store->addDevice(kPhone, "Phone");
    // The token is 32 bytes; Base64 of 32 bytes is 11 groups of four characters with padding,
    // hence 44.
    ASSERT_EQ(token.size(), 32u);
    auto devices = store->trustedDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].deviceID, kPhone);
    EXPECT_EQ(devices[0].name, "Phone");
    EXPECT_EQ(devices[0].tokenBase64, base64Encode(token));
    EXPECT_EQ(devices[0].tokenBase64.size(), 44u);
    // No advance has happened, so addedAt is the fake clock's starting value.
    EXPECT_EQ(devices[0].addedAt.secondsSince1970, 1704067200.0);

    // The exact file shape: an array of objects with keys in sorted order, two-space indent and no
    // trailing newline.
    EXPECT_EQ(readFile(dir_ / "trust.json"),
              "[\n"
              "  {\n"
              "    \"addedAt\": 1704067200.0,\n"
              "    \"deviceID\": \"11111111-2222-4333-8444-555555555555\",\n"
              "    \"name\": \"Phone\",\n"
              "    \"tokenBase64\": \"" +
                  base64Encode(token) +
                  "\"\n"
                  "  }\n"
                  "]");
    // 0600 is read and write for the owner only.
    EXPECT_EQ(modeOf(dir_ / "trust.json"), 0600u);

    Bytes nonce = Pairing::randomNonce();
    // A match takes a proof computed from the token and the nonce, not the token itself, and
    // yields the matching device.
    auto match = store->matchesAnyToken(Pairing::tokenProof(token, nonce), nonce);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->deviceID, kPhone);
    EXPECT_EQ(store->trustedTokens(), std::vector<Bytes>{token});

    // A new store over the same folder reads the same list back.
    auto reopened = open();
    EXPECT_EQ(reopened->trustedDevices(), devices);
}

TEST_F(TrustStoreTest, AProofMatchesOnlyItsOwnTokenOverTheCurrentNonce) {
    auto store = open();
    Bytes nonce = Pairing::randomNonce();
    Bytes otherNonce = Pairing::randomNonce();
    // With no devices stored, no proof matches.
    EXPECT_FALSE(store->matchesAnyToken(Pairing::tokenProof(Pairing::randomToken(), nonce), nonce))
        << "empty list";

    Bytes phoneToken = store->addDevice(kPhone, "Phone");
    Bytes tabletToken = store->addDevice(kTablet, "Tablet");
    struct Case {
        const char* name;
        Bytes proof;
        std::optional<Uuid> expected;
    };
    // Dropping one byte leaves a proof one short of the 31-byte case name, so a full proof here is
    // 32 bytes.
    Bytes shortProof = Pairing::tokenProof(tabletToken, nonce);
    shortProof.pop_back();
    // Only a proof of a stored token over the very nonce being checked matches; a proof over
    // another nonce, a proof of an unknown token, a shortened or empty proof, or the raw token all
    // fail.
    const std::vector<Case> cases = {
        {"phone", Pairing::tokenProof(phoneToken, nonce), kPhone},
        {"tablet", Pairing::tokenProof(tabletToken, nonce), kTablet},
        {"another nonce", Pairing::tokenProof(phoneToken, otherNonce), std::nullopt},
        {"unknown token", Pairing::tokenProof(Pairing::randomToken(), nonce), std::nullopt},
        {"31 bytes", shortProof, std::nullopt},
        {"empty proof", Bytes{}, std::nullopt},
        {"the token itself", phoneToken, std::nullopt},
    };
    for (const auto& c : cases) {
        // Every case is checked against the same nonce.
        auto match = store->matchesAnyToken(c.proof, nonce);
        EXPECT_EQ(match ? std::optional<Uuid>(match->deviceID) : std::nullopt, c.expected)
            << c.name;
    }
}

TEST_F(TrustStoreTest, ADeviceThatPairsAgainKeepsOneEntryWithTheNewTokenAtTheEnd) {
    auto store = open();
    Bytes oldToken = store->addDevice(kPhone, "Old name");
    // Old token at the start time, tablet five seconds on, the new pairing ten seconds on:
    // 1704067200 + 10 = 1704067210.
    clock_->advance(5s);
    store->addDevice(kTablet, "Tablet");
    clock_->advance(5s);
    Bytes newToken = store->addDevice(kPhone, "New name");

    auto devices = store->trustedDevices();
    ASSERT_EQ(devices.size(), 2u);
    // Pairing again removes the old entry and appends a new one, so the tablet, once second, is
    // now first.
    EXPECT_EQ(devices[0].deviceID, kTablet);
    EXPECT_EQ(devices[1].deviceID, kPhone);
    EXPECT_EQ(devices[1].name, "New name");
    EXPECT_EQ(devices[1].tokenBase64, base64Encode(newToken));
    EXPECT_EQ(devices[1].addedAt.secondsSince1970, 1704067210.0);

    Bytes nonce = Pairing::randomNonce();
    // The old token no longer proves anything.
    EXPECT_FALSE(store->matchesAnyToken(Pairing::tokenProof(oldToken, nonce), nonce));
    EXPECT_TRUE(store->matchesAnyToken(Pairing::tokenProof(newToken, nonce), nonce));
    // The reopened store reads the same order back.
    EXPECT_EQ(open()->trustedDevices(), devices);
}

TEST_F(TrustStoreTest, RevokeAllWritesAnEmptyArrayAndNotifiesEvenWhenEmpty) {
    auto store = open();
    int notified = 0;
    // The callback checks the state after the change: on the first call (notified == 0) one
    // device, afterwards none.
    store->setOnTrustChanged([&] {
        // After the queue work, on the caller's thread: the store can be asked again from here.
        EXPECT_EQ(SerialQueue::current(), nullptr);
        // static_cast of (notified == 0) gives 1 on the first call and 0 on every later one.
        EXPECT_EQ(store->trustedDevices().size(), static_cast<std::size_t>(notified == 0));
        ++notified;
    });
    store->addDevice(kPhone, "Phone");
    EXPECT_EQ(notified, 1);
    store->revokeAll();
    EXPECT_EQ(notified, 2);
    EXPECT_EQ(readFile(dir_ / "trust.json"), "[]");
    // Revoking an already empty list still writes "[]" and still notifies.
    store->revokeAll();
    EXPECT_EQ(notified, 3);
    EXPECT_EQ(readFile(dir_ / "trust.json"), "[]");

    // Settings changes never notify.
    store->updateSettings([](HostSettings& s) { s.magnifyAsCommandScroll = true; });
    store->rememberSpawnConfig(config("a"));
    store->setSettings(HostSettings{});
    EXPECT_EQ(notified, 3);
}

TEST_F(TrustStoreTest, ATrustFileThatIsNotAListGivesNoDevicesAndIsSetAsideAndSaidAtStart) {
    struct Case {
        const char* name;
        std::string content;
        std::size_t loaded;
    };
    // The first three contents are not a JSON array and load nothing; the fourth is a valid entry
    // with an extra "color" key and loads one device.
    const std::vector<Case> cases = {
        {"not JSON", "garbage", 0},
        {"an object", "{}", 0},
        {"a string", R"("[]")", 0},
        {"extra keys are ignored",
         R"([{"addedAt":1.5,"deviceID":"11111111-2222-4333-8444-555555555555","name":"A",
              "tokenBase64":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","color":"red"}])",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty folder, its own log capture, and every pending notice
        // marked seen, so only this case's notice can appear.
        temp_.clear();
        test::LogCapture log;
        for (const auto& notice : StoreHealth::process().notices())
            StoreHealth::process().seen(notice);
        writeFile(dir_ / "trust.json", c.content);
        auto store = open();
        EXPECT_EQ(store->trustedDevices().size(), c.loaded);
        auto names = temp_.entries();
        if (c.loaded) {
            // A list that loads is not rewritten at open; the next pairing rewrites it in place,
            // with no side file.
            EXPECT_EQ(readFile(dir_ / "trust.json"), c.content); // not rewritten at start
            EXPECT_TRUE(StoreHealth::process().notices().empty());
            EXPECT_EQ(log.standardError(), "");
            store->addDevice(kTablet, "Tablet");
            EXPECT_EQ(temp_.entries(), std::vector<std::string>{"trust.json"});
            continue;
        }
        // Set aside at once, and said on standard error, in the journal and in the panel.
        ASSERT_EQ(names.size(), 1u);
        // The side file is named trust.json.corrupt- followed by digits.
        EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(trust\.json\.corrupt-\d+)")))
            << names[0];
        EXPECT_EQ(readFile(dir_ / names[0]), c.content);
        // The notice names the side file's full path; it appears on standard error with the
        // "[zelto] " prefix, once in the log at error level, and among StoreHealth notices until
        // marked seen.
        const std::string notice = "Every device must pair again: the list of paired devices "
                                   "could not be read; it was kept as " +
                                   (dir_ / names[0]).string();
        EXPECT_EQ(log.standardError(), "[zelto] " + notice + "\n");
        const auto lines = log.matching("Every device must pair again");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, LogLevel::error);
        EXPECT_EQ(StoreHealth::process().notices(), std::vector<std::string>{notice});
        StoreHealth::process().seen(notice);
        EXPECT_TRUE(StoreHealth::process().notices().empty());

        // After a file is set aside, a pairing writes a fresh trust.json and leaves the side file
        // as it was; a reopened store sees only the new device.
        store->addDevice(kTablet, "Tablet");
        EXPECT_EQ(temp_.entries(), (std::vector<std::string>{"trust.json", names[0]}));
        EXPECT_EQ(readFile(dir_ / names[0]), c.content);
        EXPECT_EQ(open()->trustedDevices().size(), 1u);
    }
}

// One damaged entry costs only its own device: it goes to a side file, said in the log and the
// panel, and the list is rewritten without it; the intact device still authenticates.
TEST_F(TrustStoreTest, ADamagedEntryIsSetAsideAloneAndTheOthersStayPaired) {
    // Thirty-two bytes of 7 make a token of the required length, so the intact first entry always
    // loads and authenticates.
    const Bytes token(32, 7);
    const std::string intact = R"({"addedAt":1,"deviceID":"11111111-2222-4333-8444-555555555555",)"
                               R"("name":"Phone","tokenBase64":")" +
                               base64Encode(token) + R"("})";
    // Shared by the first five cases: a valid addedAt and the tablet's deviceID, so each of those
    // cases breaks only the name or token.
    const std::string good = R"("addedAt":2,"deviceID":"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE",)";
    // Each case pairs a damaged second entry with the reason the notice gives; "AAAA" decodes to 3
    // bytes and "" to 0, neither the 32 required.
    const struct {
        const char* name;
        std::string entry;
        std::string why;
    } cases[] = {
        {"token not Base64", "{" + good + R"("name":"Bad","tokenBase64":"%%%%"})",
         "tokenBase64: not Base64"},
        {"token too short", "{" + good + R"("name":"Bad","tokenBase64":"AAAA"})",
         "tokenBase64: 3 bytes, not 32"},
        {"empty token", "{" + good + R"("name":"Bad","tokenBase64":""})",
         "tokenBase64: 0 bytes, not 32"},
        {"missing token", "{" + good + R"("name":"Bad"})",
         R"(tokenBase64: No value associated with key "tokenBase64".)"},
        {"missing name", "{" + good + R"("tokenBase64":"AAAA"})",
         R"(name: No value associated with key "name".)"},
        {"bad UUID",
         R"({"addedAt":2,"deviceID":"tablet","name":"Bad","tokenBase64":")" + base64Encode(token) +
             R"("})",
         "deviceID: Attempted to decode UUID from invalid UUID string."},
        {"wrong type",
         R"({"addedAt":"yesterday","deviceID":"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE",)"
         R"("name":"Bad","tokenBase64":")" +
             base64Encode(token) + R"("})",
         "addedAt: Expected a number but found a string instead."},
        {"not an object", "42", "Expected an object but found a number instead."},
        {"null", "null", "Expected an object but found null instead."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_.clear();
        // A fresh clock per case keeps the side file's suffix at the starting time, so every case
        // expects the same name.
        clock_ = std::make_shared<test::FakeClock>();
        test::LogCapture log;
        for (const auto& notice : StoreHealth::process().notices())
            StoreHealth::process().seen(notice);
        // The list always holds the intact entry first and the damaged one second.
        writeFile(dir_ / "trust.json", "[" + intact + "," + c.entry + "]");

        auto store = open();
        const auto devices = store->trustedDevices();
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0].deviceID, kPhone);
        const Bytes nonce = Pairing::randomNonce();
        const auto match = store->matchesAnyToken(Pairing::tokenProof(token, nonce), nonce);
        ASSERT_TRUE(match);
        EXPECT_EQ(match->deviceID, kPhone);

        // The entry as it was, in a side file of its own; the list holds only the intact one.
        const std::string aside = "trust.json.damaged-1704067200";
        EXPECT_EQ(temp_.entries(), (std::vector<std::string>{"trust.json", aside}));
        EXPECT_EQ(modeOf(dir_ / aside), 0600u);
        // The side file reads back as a list holding exactly one entry, whether it decodes as a
        // device or as damaged.
        auto kept = readTrustList(readFile(dir_ / aside));
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->devices.size() + kept->damaged.size(), 1u);
        // The side file's bytes are exactly what damagedEntriesText makes of the entry as it was
        // written.
        EXPECT_EQ(readFile(dir_ / aside), damagedEntriesText({{0, c.entry, ""}}));
        // trust.json is rewritten with only the intact device and no damage left in it.
        auto rest = readTrustList(readFile(dir_ / "trust.json"));
        ASSERT_TRUE(rest);
        EXPECT_EQ(rest->devices, devices);
        EXPECT_TRUE(rest->damaged.empty());

        // Entries are counted from 1 in the notice, so the second entry is "entry 2".
        const std::string notice = "A paired device must pair again: entry 2 (" + c.why +
                                   ") of the list of paired devices could not be read; kept as " +
                                   (dir_ / aside).string();
        EXPECT_EQ(log.standardError(), "[zelto] " + notice + "\n");
        EXPECT_EQ(StoreHealth::process().notices(), std::vector<std::string>{notice});
        StoreHealth::process().seen(notice);

        // Set aside once: the next start finds the list whole.
        clock_->advance(5s);
        EXPECT_EQ(open()->trustedDevices(), devices);
        EXPECT_EQ(temp_.entries(), (std::vector<std::string>{"trust.json", aside}));
        EXPECT_TRUE(StoreHealth::process().notices().empty());
    }
}

TEST_F(TrustStoreTest, SeveralDamagedEntriesAreNamedTogetherAndAnEmptyListIsNoDamage) {
    // bad has a deviceID that is not a UUID and an empty token; with 7 between two copies, every
    // entry is damaged.
    const std::string bad = R"({"addedAt":1,"deviceID":"x","name":"A","tokenBase64":""})";
    writeFile(dir_ / "trust.json", "[" + bad + ",7," + bad + "]");
    test::LogCapture log;
    for (const auto& notice : StoreHealth::process().notices())
        StoreHealth::process().seen(notice);
    EXPECT_TRUE(open()->trustedDevices().empty());
    const auto notices = StoreHealth::process().notices();
    ASSERT_EQ(notices.size(), 1u);
    // rfind at position 0 is a starts-with test: the notice opens with the count 3 and then names
    // each entry in turn.
    EXPECT_EQ(notices[0].rfind("3 paired devices must pair again: entry 1 (", 0), 0u) << notices[0];
    EXPECT_NE(notices[0].find("; entry 2 ("), std::string::npos) << notices[0];
    EXPECT_NE(notices[0].find("; entry 3 ("), std::string::npos) << notices[0];
    EXPECT_EQ(readFile(dir_ / "trust.json.damaged-1704067200"),
              damagedEntriesText({{0, bad, ""}, {1, "7", ""}, {2, bad, ""}}));
    // With every entry damaged, the list is rewritten as "[]".
    EXPECT_EQ(readFile(dir_ / "trust.json"), "[]");
    StoreHealth::process().seen(notices[0]);

    temp_.clear();
    // An empty list is not damage: no side file and no notice.
    writeFile(dir_ / "trust.json", "[]");
    EXPECT_TRUE(open()->trustedDevices().empty());
    EXPECT_EQ(temp_.entries(), std::vector<std::string>{"trust.json"});
    EXPECT_TRUE(StoreHealth::process().notices().empty());
}

TEST_F(TrustStoreTest, SettingsFileReadingAndWritingRules) {
    struct Case {
        const char* name;
        std::string file;
        std::optional<HostSettings> expected; // nullopt: unreadable, defaults
    };
    // Null values and missing keys give defaults, and lowercase hostDeviceID text equals kTablet;
    // a wrong type, a bad UUID, an array, or one bad configuration among good ones makes the whole
    // file unreadable.
    const std::vector<Case> cases = {
        {"only magnify", R"({"magnifyAsCommandScroll": true})", HostSettings{true, {}, {}}},
        {"nulls",
         R"({"magnifyAsCommandScroll":null,"recentAgentConfigs":null,"hostDeviceID":null})",
         HostSettings{}},
        {"empty object", "{}", HostSettings{}},
        {"all keys",
         R"({"hostDeviceID":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","magnifyAsCommandScroll":false,
             "recentAgentConfigs":[{"command":"claude --resume","displayName":"a",
             "env":{"K":"V"},"workingDirectory":"/home/me/project"}]})",
         HostSettings{false, {config("a", {{"K", "V"}})}, kTablet}},
        {"wrong type", R"({"magnifyAsCommandScroll": "yes"})", std::nullopt},
        {"one bad configuration",
         R"({"recentAgentConfigs":[{"command":"x","displayName":"a","env":{},
             "workingDirectory":"/"},{"displayName":"b"}]})",
         std::nullopt},
        {"bad UUID", R"({"hostDeviceID":"not-a-uuid"})", std::nullopt},
        {"array", "[]", std::nullopt},
    };
    for (const auto& c : cases) {
        temp_.clear();
        test::LogCapture log;
        writeFile(dir_ / "settings.json", c.file);
        auto store = open();
        // An unreadable file leaves the defaults in place.
        EXPECT_EQ(store->settings(), c.expected.value_or(HostSettings{})) << c.name;
        if (c.expected) {
            // A file that decodes is not rewritten at open.
            EXPECT_EQ(readFile(dir_ / "settings.json"), c.file) << c.name;
            continue;
        }
        // A file that does not decode is set aside at start, and said.
        const auto names = temp_.entries();
        ASSERT_EQ(names.size(), 1u) << c.name;
        EXPECT_EQ(readFile(dir_ / names[0]), c.file) << c.name;
        const std::string notice = "The host's settings are back to their defaults: the saved "
                                   "settings could not be read; it was kept as " +
                                   (dir_ / names[0]).string();
        EXPECT_EQ(log.standardError(), "[zelto] " + notice + "\n") << c.name;
        StoreHealth::process().seen(notice);
    }
}

TEST_F(TrustStoreTest, WritingSettingsBackAddsTheEmptyListAndLeavesOutAnAbsentHostID) {
    // An existing 0644 file holding only one key.
    writeFile(dir_ / "settings.json", R"({"magnifyAsCommandScroll": true})", 0644);
    auto store = open();
    // Writing settings back adds recentAgentConfigs as an empty list, leaves out hostDeviceID
    // while it has no value, and tightens the mode to 0600.
    store->setSettings(store->settings());
    EXPECT_EQ(readFile(dir_ / "settings.json"), "{\n"
                                                "  \"magnifyAsCommandScroll\": true,\n"
                                                "  \"recentAgentConfigs\": []\n"
                                                "}");
    EXPECT_EQ(modeOf(dir_ / "settings.json"), 0600u);

    // Once set, hostDeviceID is written first, in sorted key order, and a reopened store reads it
    // back.
    store->updateSettings([](HostSettings& s) { s.hostDeviceID = kPhone; });
    EXPECT_EQ(readFile(dir_ / "settings.json"),
              "{\n"
              "  \"hostDeviceID\": \"11111111-2222-4333-8444-555555555555\",\n"
              "  \"magnifyAsCommandScroll\": true,\n"
              "  \"recentAgentConfigs\": []\n"
              "}");
    EXPECT_EQ(open()->settings().hostDeviceID, kPhone);
}

TEST_F(TrustStoreTest, RecentSpawnConfigurationsKeepTenMostRecentFirstWithoutDuplicates) {
    auto store = open();
    // Lists display names, adding "+env" when a configuration carries environment variables, so
    // entries that differ only in env can be told apart.
    auto names = [&] {
        std::vector<std::string> out;
        for (auto& c : store->settings().recentAgentConfigs)
            out.push_back(c.displayName + (c.env.empty() ? "" : "+env"));
        return out;
    };
    for (const char* n : {"1", "2", "3", "4"})
        store->rememberSpawnConfig(config(n));
    EXPECT_EQ(names(), (std::vector<std::string>{"4", "3", "2", "1"}));

    // A configuration equal to one already kept moves to the front instead of being added again.
    store->rememberSpawnConfig(config("2")); // equal to the third: moves to the front
    EXPECT_EQ(names(), (std::vector<std::string>{"2", "4", "3", "1"}));

    // env is part of equality, so this is a new entry and "2" stays.
    store->rememberSpawnConfig(config("2", {{"DEBUG", "1"}})); // differs only in env: both kept
    EXPECT_EQ(names(), (std::vector<std::string>{"2+env", "2", "4", "3", "1"}));

    // Five entries so far plus five more reach the limit of ten.
    for (const char* n : {"5", "6", "7", "8", "9"})
        store->rememberSpawnConfig(config(n));
    EXPECT_EQ(names().size(), 10u);
    // The eleventh distinct configuration pushes out "1", the oldest.
    store->rememberSpawnConfig(config("10")); // the eleventh distinct one drops the oldest
    EXPECT_EQ(names(),
              (std::vector<std::string>{"10", "9", "8", "7", "6", "5", "2+env", "2", "4", "3"}));
    EXPECT_EQ(open()->settings().recentAgentConfigs, store->settings().recentAgentConfigs);
}

// 8 threads × 10 updates = 80 distinct names, plus one magnify change from thread 0; the count and
// the flag show no update overwrote another.
TEST_F(TrustStoreTest, EightThreadsUpdatingSettingsLoseNothing) {
    auto store = open();
    constexpr int kThreads = 8;
    constexpr int kEach = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto name = std::to_string(t) + "-" + std::to_string(i);
                store->updateSettings(
                    [&](HostSettings& s) { s.recentAgentConfigs.push_back(config(name)); });
                if (t == 0 && i == 0)
                    store->updateSettings([](HostSettings& s) { s.magnifyAsCommandScroll = true; });
            }
        });
    for (auto& t : threads)
        t.join();
    // Checked both in memory and in a store reopened from disk.
    for (const auto& settings : {store->settings(), open()->settings()}) {
        std::set<std::string> names;
        for (auto& c : settings.recentAgentConfigs)
            names.insert(c.displayName);
        EXPECT_EQ(names.size(), static_cast<std::size_t>(kThreads * kEach));
        EXPECT_TRUE(settings.magnifyAsCommandScroll);
    }
}

TEST_F(TrustStoreTest, AFailedWriteIsLoggedAndTheChangeStaysInMemoryToBeWrittenAgain) {
    auto store = open();
    // A non-empty folder takes the settings file's name, so the write fails.
    fs::create_directories(dir_ / "settings.json" /
                           "blocked"); // the file name is taken by a folder
    test::LogCapture log;
    store->updateSettings([](HostSettings& s) { s.magnifyAsCommandScroll = true; });
    // Exactly one log line, in category "auth" at error level, also echoed on standard error with
    // the prefix.
    auto lines = log.matching("trust store write failed: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].category, "auth");
    EXPECT_EQ(lines[0].level, LogLevel::error);
    EXPECT_EQ(log.standardError(), "[zelto] " + lines[0].message + "\n");
    // The failure is recorded in StoreHealth under the settings file's path while the new value
    // stays in memory.
    EXPECT_TRUE(store->settings().magnifyAsCommandScroll);
    EXPECT_EQ(StoreHealth::process().failures().count(store->settingsURL().string()), 1u);
    // The next change of either file writes it again.
    fs::remove_all(dir_ / "settings.json");
    // A change to the trust file also writes the pending settings, and the recorded failure is
    // cleared.
    store->revokeAll();
    EXPECT_NE(readFile(store->settingsURL()).find("true"), std::string::npos)
        << readFile(store->settingsURL());
    EXPECT_EQ(StoreHealth::process().failures().count(store->settingsURL().string()), 0u);
}

TEST_F(TrustStoreTest, APairingThatCannotBeSavedIsUndoneAndRefused) {
    auto store = open();
    const Bytes first = store->addDevice(kPhone, "Phone");
    const auto before = readFile(store->trustURL());
    int changes = 0;
    store->setOnTrustChanged([&] { ++changes; });
    fs::remove(store->trustURL());
    fs::create_directories(dir_ / "trust.json" / "blocked");
    test::LogCapture log;
    // Both a new device and a device pairing again fail with WriteError carrying the system error
    // text, and neither changes the list nor notifies.
    for (const Uuid& device : {kTablet, kPhone}) { // a new device, and one pairing again
        try {
            store->addDevice(device, "Again");
            ADD_FAILURE() << "a pairing that is not on disk was accepted";
        } catch (const TrustStore::WriteError& e) {
            EXPECT_EQ(std::string(e.what()), "Is a directory");
        }
    }
    EXPECT_EQ(changes, 0);
    const auto devices = store->trustedDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "Phone");
    const Bytes nonce = Pairing::randomNonce();
    // The device paired before the failures still authenticates.
    EXPECT_TRUE(store->matchesAnyToken(Pairing::tokenProof(first, nonce), nonce));
    // No secret reaches the log.
    for (const auto& r : log.records())
        EXPECT_EQ(r.message.find(base64Encode(first)), std::string::npos);
    // Once the folder is gone, a pairing saves, so the file differs from its earlier bytes.
    fs::remove_all(dir_ / "trust.json");
    store->addDevice(kTablet, "Tablet");
    EXPECT_EQ(store->trustedDevices().size(), 2u);
    EXPECT_NE(before, readFile(store->trustURL()));
}

// The snapshot is what the relay checks tokens against: it must follow every change before the
// changing call returns (a revoked token is refused at once), and one already taken never changes.
TEST_F(TrustStoreTest, TheDevicesSnapshotFollowsEveryChangeAndATakenOneStaysAsItWas) {
    const Bytes phoneToken = open()->addDevice(kPhone, "Phone");
    auto store = open();
    // The snapshot is a pointer to a list of devices; one already held keeps its contents after
    // later changes.
    auto loaded = store->devicesSnapshot();
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ((*loaded)[0].tokenBase64, base64Encode(phoneToken));

    std::size_t seenByCallback = 0;
    // The callback reads the snapshot, so a size of 2 proves it was published before the callback
    // ran.
    store->setOnTrustChanged([&] { seenByCallback = store->devicesSnapshot()->size(); });
    const Bytes tabletToken = store->addDevice(kTablet, "Tablet");
    auto added = store->devicesSnapshot();
    ASSERT_EQ(added->size(), 2u);
    EXPECT_EQ((*added)[1].tokenBase64, base64Encode(tabletToken));
    EXPECT_EQ(seenByCallback, 2u);
    EXPECT_EQ(loaded->size(), 1u);

    // A pairing that cannot be saved is not published.
    fs::remove(store->trustURL());
    fs::create_directories(dir_ / "trust.json" / "blocked");
    EXPECT_THROW(store->addDevice(kPhone, "Again"), TrustStore::WriteError);
    // A failed save leaves the very same snapshot pointer in place.
    EXPECT_EQ(store->devicesSnapshot(), added);
    fs::remove_all(dir_ / "trust.json");

    store->revokeAll();
    EXPECT_TRUE(store->devicesSnapshot()->empty());
    // The callback after revokeAll already saw an empty snapshot, while the one taken earlier
    // still holds two devices.
    EXPECT_EQ(seenByCallback, 0u);
    EXPECT_EQ(added->size(), 2u);
}

TEST_F(TrustStoreTest, AFolderNoFileCanBeMadeInFailsTheOpeningAndLeftoversGo) {
    // A leftover hidden file named after trust.json is deleted when a store opens.
    writeFile(dir_ / ".trust.json.Ab3dE9", "[{\"tokenBase64\": \"secret copy\"}]");
    open();
    EXPECT_FALSE(fs::exists(dir_ / ".trust.json.Ab3dE9"));
    fs::remove_all(dir_);
    // A regular file where the folder should be makes opening throw LoadError, with a message that
    // begins by naming the folder.
    writeFile(dir_, "not a folder");
    try {
        open();
        ADD_FAILURE() << "the store opened in a folder it cannot write";
    } catch (const TrustStore::LoadError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("cannot write in the data folder " +
                                                      dir_.string() + ": "))
            << e.what();
    }
}

TEST_F(TrustStoreTest, OnlyAMissingFileIsEmptyAnUnreadableOneFailsTheLoadAndIsLeftAlone) {
    for (const char* name : {"trust.json", "settings.json"}) {
        SCOPED_TRACE(name);
        fs::remove_all(dir_);
        // A folder in the file's place makes loading fail with a message naming the file and "Is a
        // directory"; the folder is left alone and no corrupt side file is made.
        fs::create_directories(dir_ / name / "inside"); // a folder in the file's place
        try {
            open();
            ADD_FAILURE() << "the store opened over an unreadable file";
        } catch (const TrustStore::LoadError& e) {
            EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("Is a directory"), std::string::npos);
        }
        EXPECT_TRUE(fs::is_directory(dir_ / name / "inside"));
        for (const auto& entry : fs::directory_iterator(dir_))
            EXPECT_EQ(entry.path().filename().string().find(".corrupt-"), std::string::npos);
    }
    // No file at all is an empty store.
    fs::remove_all(dir_);
    auto store = open();
    EXPECT_TRUE(store->trustedDevices().empty());
}

TEST_F(TrustStoreTest, AGivenDirectoryIsUsedAsIsAndCreatedOwnerOnly) {
    // A missing nested folder is created with mode 0700, and files go straight into it with no
    // extra subfolder.
    auto folder = dir_ / "nested" / "data";
    TrustStore store(folder, clock_);
    EXPECT_EQ(store.directory(), folder);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(modeOf(folder), 0700u);
    store.addDevice(kPhone, "Phone");
    EXPECT_TRUE(fs::exists(folder / "trust.json"));
    EXPECT_FALSE(fs::exists(folder / "ZeltoHost"));

    ::chmod(dir_.c_str(), 0755);
    TrustStore again(dir_, clock_);
    EXPECT_EQ(modeOf(dir_), 0755u); // an existing folder keeps its permissions
}

TEST_F(TrustStoreTest, TrustJsonOverAnExisting0644FileEndsOwnerOnly) {
    // An existing 0644 file ends at 0600 after the store writes it.
    writeFile(dir_ / "trust.json", "[]", 0644);
    auto store = open();
    store->addDevice(kPhone, "Phone");
    EXPECT_EQ(modeOf(dir_ / "trust.json"), 0600u);
}

} // namespace
} // namespace zelto
