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
    const std::vector<UserAccount> expected = {
        {501, "ann", "Ann", true, true, Bytes{1, 2}},
        {502, "bob", "Bob", false, false, std::nullopt},
    };
    EXPECT_EQ(bundle.services->buildUserAccounts(), expected);
    EXPECT_EQ(bundle.users->calls.calls(),
              (std::vector<std::string>{"accounts", "avatarPNG(ann)", "avatarPNG(bob)"}));
}

TEST(HostServicesTest, MissingFactoriesAndLauncherAreFilledWithStandIns) {
    test::FakeServiceBundle bundle;
    HostServices services({.trustStore = bundle.trustStore,
                           .pairing = bundle.pairing,
                           .stateProvider = bundle.stateProvider,
                           .agents = bundle.agents,
                           .scanner = bundle.scanner,
                           .clipboard = bundle.clipboard,
                           .audio = bundle.audio,
                           .system = bundle.system,
                           .injector = bundle.injector,
                           .network = bundle.network,
                           .users = bundle.users,
                           .extras = bundle.extras});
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
