// The addresses paired devices proved themselves from: kept per device (the newest eight, for 30
// days), in a file of their own beside the trust store's, across restarts; counted only while their
// device is paired; written only when something new is learnt.
#include "host/base/ProvenAddresses.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "host/base/TrustStore.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TempDir.h"

namespace zelto {
namespace {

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
    std::unique_ptr<ProvenAddresses> open() {
        return std::make_unique<ProvenAddresses>(
            file(), [this] { return paired; }, clock);
    }
};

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
    EXPECT_EQ(test::modeOf(file()) & 0777, 0600u);

    auto again = open();
    EXPECT_EQ(again->entries().size(), 9u);
    EXPECT_TRUE(again->contains("192.0.2.10"));
    EXPECT_FALSE(again->contains("2001:db8::/64")); // whole addresses only
    clock->advance(ProvenAddresses::kKeptFor);
    EXPECT_FALSE(again->contains("192.0.2.10"));
}

TEST_F(ProvenAddressesTest, AKnownAddressIsWrittenAgainOnlyAfterAnHour) {
    auto store = open();
    store->remember(phone, "192.0.2.1");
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
    paired = std::make_shared<const std::vector<TrustedDevice>>(
        std::vector<TrustedDevice>{{tablet, "tablet", "", Date{}}});
    EXPECT_FALSE(store->contains("192.0.2.1"));
    EXPECT_TRUE(store->contains("192.0.2.2"));
    // Out of the file with its next write.
    store->remember(tablet, "192.0.2.3");
    EXPECT_EQ(test::readFile(file()).find(phone.string()), std::string::npos);
}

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
