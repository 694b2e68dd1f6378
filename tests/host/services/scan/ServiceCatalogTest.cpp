/*
 * Checks how ServiceCatalog merges the scanner's services with the user's own rows from the extras
 * store. Scanned services come first, a list passed to withCustom takes the scanner's place, and
 * ports() gives each listed port once.
 */
#include "host/services/scan/ServiceCatalog.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/FakeAgentServices.h"
#include "tests/support/FakeHostServices.h"

namespace zelto {
namespace {

struct ServiceCatalogTest : ::testing::Test {
    std::shared_ptr<test::FakeServiceScanner> scanner =
        std::make_shared<test::FakeServiceScanner>();
    std::shared_ptr<test::FakeHostExtrasStore> extras =
        std::make_shared<test::FakeHostExtrasStore>();
    // The catalog takes the scanner and a function that reads the extras store each time it is
    // called, so rows set after construction still show up.
    ServiceCatalog catalog{scanner, [extras = extras] { return extras->serviceDescriptors(); }};
};

TEST_F(ServiceCatalogTest, ServiceListPutsScannedServicesBeforeTheUsersOwn) {
    scanner->setServices({ServiceDescriptor{9000, "b", 2, std::nullopt, true}});
    extras->setRows({ServiceDescriptor{80, "a", 0, std::string("a"), false}});
    const auto list = catalog.services();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].port, 9000);
    EXPECT_EQ(list[1].port, 80);
}

TEST_F(ServiceCatalogTest, AFreshScanIsListedWithTheCustomServicesAfterIt) {
    scanner->setServices({ServiceDescriptor{9000, "old", 2, std::nullopt, true}});
    extras->setRows({ServiceDescriptor{80, "a", 0, std::string("a"), false}});
    // The list passed in replaces the scanned one, so "old" is gone while the user's row still
    // follows.
    const auto list = catalog.withCustom({ServiceDescriptor{3000, "new", 3, std::nullopt, true}});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].processName, "new");
    EXPECT_EQ(list[1].port, 80);
}

TEST_F(ServiceCatalogTest, PortsAreEveryListedServicesOnce) {
    scanner->setServices({ServiceDescriptor{8080, "b", 2, std::nullopt, true},
                          ServiceDescriptor{3000, "c", 3, std::nullopt, true}});
    extras->setRows({ServiceDescriptor{8080, "a", 0, std::string("a"), false}});
    // 8080 comes from both sources but appears in the set once.
    EXPECT_EQ(catalog.ports(), (std::set<std::uint16_t>{3000, 8080}));
    extras->setRows({});
    scanner->setServices({});
    EXPECT_TRUE(catalog.ports().empty());
}

} // namespace
} // namespace zelto
