#include "host/runtime/HostServices.h"

#include <gtest/gtest.h>

#include "host/media/StandInMedia.h"
#include "tests/support/FakeServiceBundle.h"

namespace zelto {
namespace {

TEST(HostServicesTest, UserListFollowsTheAccountsWithTheirPictures) {
    test::FakeServiceBundle bundle;
    bundle.users->setAccounts({{501, "ann", "Ann", true, true}, {502, "bob", "Bob", false, false}});
    bundle.users->setAvatar("ann", Bytes{1, 2});
    // bob has no avatar set, so his entry expects std::nullopt rather than empty bytes.
    const std::vector<UserAccount> expected = {
        {501, "ann", "Ann", true, true, Bytes{1, 2}},
        {502, "bob", "Bob", false, false, std::nullopt},
    };
    EXPECT_EQ(bundle.services->buildUserAccounts(), expected);
    // The call log pins the order: the account list once, then one avatar lookup per account, in
    // list order.
    EXPECT_EQ(bundle.users->calls.calls(),
              (std::vector<std::string>{"accounts", "avatarPNG(ann)", "avatarPNG(bob)"}));
}

TEST(HostServicesTest, MissingFactoriesAndLauncherAreFilledWithStandIns) {
    test::FakeServiceBundle bundle;
    // The same roster, without anything else.
    HostServices services({.roster = *bundle.services});
    EXPECT_FALSE(services.broadcast);
    EXPECT_EQ(services.trustStore, bundle.trustStore);
    ASSERT_TRUE(services.launcher);
    auto transfer = services.makeFileTransfer();
    ASSERT_TRUE(transfer);
    EXPECT_TRUE(services.makeFileBrowser(transfer));
    auto session = services.makeStreamSession(StartStream{3, {}, {}}, {});
    ASSERT_TRUE(session);
    EXPECT_TRUE(std::dynamic_pointer_cast<StandInStreamSession>(session));
    EXPECT_EQ(session->streamID(), 3u);
}

} // namespace
} // namespace zelto
