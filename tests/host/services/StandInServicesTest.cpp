// The stand-in host services answer as services without their facilities.
#include "host/services/StandInServices.h"

#include <gtest/gtest.h>

#include "tests/support/CallRecorder.h"
#include "tests/support/FakeConsoleUserSource.h"
#include "tests/support/RecordingSink.h"

namespace zelto {
namespace {

using M = ControlMessage;

TEST(StandInServicesTest, StateAndNetworkReportNothingInvented) {
    StandInHostStateProvider state;
    StandInNetworkStatusProvider network(47900, 47901);
    test::CallRecorder done;
    HostState got;
    NetworkStatus status;
    state.buildState([&](HostState s) {
        got = std::move(s);
        done.record("state");
    });
    network.snapshot([&](NetworkStatus s) {
        status = std::move(s);
        done.record("network");
    });
    ASSERT_TRUE(done.waitForCount(2));
    EXPECT_EQ(got, HostState{});
    EXPECT_EQ(status.overlay, OverlayKind::none);
    EXPECT_EQ(status.health, OverlayHealth::notInstalled);
    EXPECT_TRUE(status.lanAddresses.empty());
    EXPECT_EQ(status.sessionPort, 47900);
    EXPECT_EQ(status.relayPort, 47901);
}

// Four requests give four messages in order: the offer is refused, the send is a read error naming
// the path, and the listing has no entries. The file request gives an error coded as unreadable.
TEST(StandInServicesTest, FilesAreRefused) {
    auto sink = std::make_shared<test::RecordingSink>();
    StandInFileTransfer files;
    const Uuid id = Uuid::random();
    files.handleOffer(FileOffer{id, "a.txt", 3}, sink);
    files.sendFile("/etc/hosts", sink);
    StandInFileBrowser browser;
    browser.requestDirectory("~/Documents", sink);
    browser.requestFile("/etc/hosts", sink);
    const auto sent = sink->messages();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].as<M::FileAccept>()->payload, (FileAccept{id, false}));
    EXPECT_EQ(sent[1].as<M::Error>()->payload, (WireError{"file.read", "cannot read /etc/hosts"}));
    const auto& listing = sent[2].as<M::DirectoryListing>()->payload;
    EXPECT_EQ(listing.requestedPath, "~/Documents");
    EXPECT_TRUE(listing.entries.empty());
    ASSERT_TRUE(listing.error);
    // A reverse search from position 0 returns 0 only when the error text starts with that prefix.
    EXPECT_EQ(listing.error->rfind("Can't read ~/Documents: ", 0), 0u);
    EXPECT_EQ(sent[3].as<M::Error>()->payload.code, "file.unreadable");
}

// Only the console user comes through from its source, and every account, avatar, switch, unlock
// and credential request is refused.
TEST(StandInServicesTest, UserSessionsKnowOnlyTheConsoleUser) {
    auto console = std::make_shared<FakeConsoleUserSource>(std::string("ann"));
    StandInUserSessionManager users(console);
    EXPECT_EQ(users.consoleUser(), "ann");
    // It starts as a non-null value, so reading nullopt proves the observer was called.
    std::optional<std::string> seen = "unset";
    users.observeConsoleUser([&](std::optional<std::string> u) { seen = u; });
    console->setConsoleUser(std::nullopt);
    EXPECT_EQ(seen, std::nullopt);
    EXPECT_TRUE(users.accounts().empty());
    EXPECT_FALSE(users.avatarPNG("ann"));
    EXPECT_EQ(users.switchToUser(501).kind, UserSessionManager::SwitchOutcome::Kind::unavailable);
    EXPECT_EQ(users.attemptUnlock("pw"), UserSessionManager::UnlockOutcome::notPossible);
    EXPECT_FALSE(users.verifyCredentials("ann", "pw"));
    EXPECT_FALSE(users.secureInputActive());
}

} // namespace
} // namespace zelto
