// The addresses paired devices proved themselves from: kept per device (the newest eight, for 30
// days), in a file of their own beside the trust store's, across restarts; counted only while their
// device is paired; written only when something new is learnt.
#include "host/base/ProvenAddresses.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "host/base/TrustStore.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace zelto {
namespace {

// Each test gets a fresh folder, a fake clock shared with the store, and two random devices, both
// paired. The store reads paired through a lambda at each use, so a test that replaces it changes
// which devices count without reopening the store.
class ProvenAddressesTest : public ::testing::Test {
protected:
    test::TempDir dir{"zelto-proven"};
    std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>();
    Uuid phone = Uuid::random();
    Uuid tablet = Uuid::random();
    std::shared_ptr<const std::vector<TrustedDevice>> paired =
        std::make_shared<const std::vector<TrustedDevice>>(std::vector<TrustedDevice>{
            {phone, "phone", "", Date{}}, {tablet, "tablet", "", Date{}}});

    std::filesystem::path file() const { return dir.path() / ProvenAddresses::kFileName; }
    // Each call builds a new store over the same file, which is how the tests stand in for a
    // restart.
    std::unique_ptr<ProvenAddresses> open() {
        return std::make_unique<ProvenAddresses>(
            file(), [this] { return paired; }, clock);
    }
};

// Ten phone addresses one minute apart are two more than the eight kept per device, so .1 and .2,
// the oldest, go; the tablet's single address is untouched.
TEST_F(ProvenAddressesTest, KeepsTheNewestEightOfEachDeviceForThirtyDaysAcrossRestarts) {
    auto store = open();
    EXPECT_FALSE(store->contains("192.0.2.1"));
    for (int i = 1; i <= 10; ++i) {
        store->remember(phone, "192.0.2." + std::to_string(i));
        clock->advance(std::chrono::minutes(1));
    }
    store->remember(tablet, "2001:db8::7");
    // The phone's two oldest made way; the tablet's own share is untouched.
    EXPECT_FALSE(store->contains("192.0.2.1"));
    EXPECT_FALSE(store->contains("192.0.2.2"));
    for (int i = 3; i <= 10; ++i)
        EXPECT_TRUE(store->contains("192.0.2." + std::to_string(i))) << i;
    EXPECT_TRUE(store->contains("2001:db8::7"));
    // The file is readable and writable by its owner only.
    EXPECT_EQ(test::modeOf(file()) & 0777, 0600u);

    auto again = open();
    // A reopened store reads back the phone's 8 entries plus the tablet's 1.
    EXPECT_EQ(again->entries().size(), 9u);
    EXPECT_TRUE(again->contains("192.0.2.10"));
    EXPECT_FALSE(again->contains("2001:db8::/64")); // whole addresses only
    clock->advance(ProvenAddresses::kKeptFor);
    EXPECT_FALSE(again->contains("192.0.2.10"));
}

TEST_F(ProvenAddressesTest, AKnownAddressIsWrittenAgainOnlyAfterAnHour) {
    auto store = open();
    store->remember(phone, "192.0.2.1");
    // Deleting the file reveals whether anything writes it again. A repeated address within
    // kRefreshAfter writes nothing, and the next proof after that does.
    std::filesystem::remove(file());
    store->remember(phone, "192.0.2.1");
    EXPECT_FALSE(std::filesystem::exists(file()));
    clock->advance(ProvenAddresses::kRefreshAfter);
    store->remember(phone, "192.0.2.1");
    EXPECT_TRUE(std::filesystem::exists(file()));
}

TEST_F(ProvenAddressesTest, AForgottenDeviceTakesItsAddressesWithIt) {
    auto store = open();
    store->remember(phone, "192.0.2.1");
    store->remember(tablet, "192.0.2.2");
    // Only the tablet stays paired: the phone's address stops counting at once, before anything is
    // written.
    paired = std::make_shared<const std::vector<TrustedDevice>>(
        std::vector<TrustedDevice>{{tablet, "tablet", "", Date{}}});
    EXPECT_FALSE(store->contains("192.0.2.1"));
    EXPECT_TRUE(store->contains("192.0.2.2"));
    // Out of the file with its next write.
    store->remember(tablet, "192.0.2.3");
    EXPECT_EQ(test::readFile(file()).find(phone.string()), std::string::npos);
}

// What is found in the file's place at start, and what is kept of it. Whatever is set aside or
// left out is said on standard error and in the journal; nothing waits on what is not a file.
TEST_F(ProvenAddressesTest, TheFileIsReadOnlyAsARegularFileOfBoundedSizeEntryByEntry) {
    // Dates are relative to the fake clock's wall time; ago(i) is i minutes earlier, so phone
    // address .1 is the newest and .10 the oldest.
    const auto now = Date::fromTimePoint(clock->wallNow());
    const auto entry = [](const Uuid& device, const std::string& address, Date seen) {
        return "{\"deviceID\":\"" + device.string() + "\",\"address\":\"" + address +
               "\",\"seen\":" + std::to_string(seen.secondsSince1970) + "}";
    };
    const auto ago = [&](int minutes) { return Date{now.secondsSince1970 - 60.0 * minutes}; };
    std::string tenOfThePhone;
    for (int i = 1; i <= 10; ++i)
        tenOfThePhone += "," + entry(phone, "192.0.2." + std::to_string(i), ago(i));
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> place;
        std::vector<std::string> kept;    // addresses that count afterwards
        std::vector<std::string> dropped; // addresses that do not
        std::string notice;               // in the line on standard error and in the journal
        bool setAside;
    };
    // Each case puts something in the file's place and then checks which addresses count. It also
    // expects the notice once in the journal and on standard error, and checks whether the file
    // was moved out of its place.
    const std::vector<Case> cases = {
        {"a FIFO",
         [](const auto& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
         {},
         {},
         "is not a regular file; it was set aside",
         true},
        {"a folder",
         [](const auto& f) { std::filesystem::create_directory(f); },
         {},
         {},
         "is not a regular file; it was set aside",
         true},
        {"a file over the bound",
         [&](const auto& f) {
             // The spaces are valid inside the JSON list, but they push the file past
             // kMaxFileBytes, so even its one good entry is dropped.
             test::writeFile(f,
                             "[" + entry(phone, "192.0.2.1", ago(1)) +
                                 std::string(ProvenAddresses::kMaxFileBytes, ' ') + "]",
                             0600);
         },
         {},
         {"192.0.2.1"},
         "is larger than 1024 KiB; it was set aside",
         true},
        {"no list",
         [](const auto& f) { test::writeFile(f, "{not json", 0600); },
         {},
         {},
         "is not a list of proven addresses; it was set aside",
         true},
        {"damaged, future and surplus entries",
         [&](const auto& f) {
             // The 2 unreadable entries are "not an address" and {"address":1}; the tablet entry
             // an hour ahead is the 1 in the future. Of the ten phone entries, .1 to .8 are the
             // newest eight, and .9 and .10 are the 2 beyond them.
             test::writeFile(f,
                             "[" + entry(tablet, "2001:db8::7", ago(1)) + "," +
                                 entry(tablet, "not an address", ago(1)) + ",{\"address\":1}," +
                                 entry(tablet, "192.0.2.99", Date{now.secondsSince1970 + 3600}) +
                                 tenOfThePhone + "]",
                             0600);
         },
         {"2001:db8::7", "192.0.2.1", "192.0.2.8"},
         {"192.0.2.9", "192.0.2.10", "192.0.2.99"},
         "left out 2 entries not readable, 1 entry dated in the future, 2 entries beyond a "
         "device's newest 8",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        // Every case starts from an emptied folder, so nothing set aside by an earlier case
        // remains.
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        c.place(file());
        auto store = open(); // returns at once, whatever is in the file's place
        for (const auto& address : c.kept)
            EXPECT_TRUE(store->contains(address)) << address;
        for (const auto& address : c.dropped)
            EXPECT_FALSE(store->contains(address)) << address;
        EXPECT_EQ(log.matching(c.notice).size(), 1u);
        EXPECT_NE(log.standardError().find(c.notice), std::string::npos);
        EXPECT_EQ(std::filesystem::exists(file()), !c.setAside);
        // The next proof writes a regular file in its place.
        store->remember(phone, "198.51.100.1");
        EXPECT_TRUE(std::filesystem::is_regular_file(file()));
        EXPECT_TRUE(open()->contains("198.51.100.1"));
    }
}

// The undecodable file is renamed beside its place with a ".corrupt-" suffix; the store starts
// empty and writes its next proof to a new file.
TEST_F(ProvenAddressesTest, AnUndecodableFileIsSetAsideAndCostsOnlyTheHeadStart) {
    test::writeFile(file(), "{not json", 0600);
    auto store = open();
    EXPECT_TRUE(store->entries().empty());
    store->remember(phone, "192.0.2.1");
    EXPECT_TRUE(open()->contains("192.0.2.1"));
    bool setAside = false;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        setAside = setAside || entry.path().filename().string().starts_with(
                                   std::string(ProvenAddresses::kFileName) + ".corrupt-");
    EXPECT_TRUE(setAside);
}

TEST_F(ProvenAddressesTest, TheTrustStoreKeepsThemBesideItsFilesAndForgetsThemWithItsDevices) {
    // A TrustStore over the same folder keeps its proven addresses at the path file() names;
    // revokeAll unpairs the phone, so its address stops counting.
    TrustStore trust(dir.path(), clock);
    trust.addDevice(phone, "phone");
    trust.provenAddresses().remember(phone, "192.0.2.1");
    EXPECT_TRUE(trust.provenAddresses().contains("192.0.2.1"));
    EXPECT_TRUE(std::filesystem::exists(file()));
    trust.revokeAll();
    EXPECT_FALSE(trust.provenAddresses().contains("192.0.2.1"));
}

} // namespace
} // namespace zelto
