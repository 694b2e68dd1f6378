// The stand-in agent services: in-memory presets and extras, and a registry that runs no agents.
#include "host/agents/StandInAgents.h"

#include <gtest/gtest.h>

#include "tests/support/CallRecorder.h"
#include "tests/support/RecordingSink.h"

namespace zelto {
namespace {

using M = ControlMessage;

// Each message the registry sends to all clients is appended to broadcast under mutex and its name
// recorded in broadcasts, so a test can first wait on a name and then read the full payload; the
// lock is needed because the callback runs on the registry's queue while the test thread reads.
class StandInRegistryTest : public ::testing::Test {
protected:
    // Returns a copy taken under the lock, so a test can index it while the callback may still be
    // appending.
    std::vector<M> sentToAll() {
        std::lock_guard lock(mutex);
        return broadcast;
    }

    // Declared before the registry, so they outlive its queue.
    std::mutex mutex;
    std::vector<M> broadcast;
    test::CallRecorder broadcasts;
    std::shared_ptr<StandInAgentCatalog> catalog = std::make_shared<StandInAgentCatalog>();
    std::shared_ptr<StandInHostExtrasStore> extras = std::make_shared<StandInHostExtrasStore>();
    std::shared_ptr<StandInAgentRegistry> registry =
        std::make_shared<StandInAgentRegistry>(catalog, extras, [this](const ControlMessage& m) {
            {
                std::lock_guard lock(mutex);
                broadcast.push_back(m);
            }
            // The message is stored before its name is recorded, so once waitFor or waitForCount
            // sees the name, the matching entry is already in broadcast.
            broadcasts.record(std::string(m.name()));
        });
};

// Both list requests answer through callbacks, so the test waits on the recorded strings; with no
// agents running, both lists are empty.
TEST_F(StandInRegistryTest, ListsAreEmptyAndSubscriptionsNameNoLiveAgent) {
    test::CallRecorder done;
    registry->currentList([&](std::vector<AgentDescriptor> list) {
        done.record("list:" + std::to_string(list.size()));
    });
    registry->requestExternalAgents([&](std::vector<ExternalAgent> list) {
        done.record("external:" + std::to_string(list.size()));
    });
    EXPECT_TRUE(done.waitFor("list:0"));
    EXPECT_TRUE(done.waitFor("external:0"));

    auto sink = std::make_shared<test::RecordingSink>();
    // A fixed id keeps the error text comparable; the messages print it in upper case.
    const Uuid id = *Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    registry->handle(AgentCommand{AgentCommand::Subscribe{id}}, sink);
    // A subscribe to an id with no live agent is answered on the asking sink alone, with an
    // agent.unknown error.
    ASSERT_TRUE(sink->calls.waitFor("send:error"));
    EXPECT_EQ(sink->messages()[0].as<M::Error>()->payload,
              (WireError{"agent.unknown", "no live agent E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}));
    registry->handle(AgentCommand{AgentCommand::Kill{id}}, sink);
    // A failed adoption has no sink to answer, so its agent.adopt error goes to every client
    // through the broadcast callback.
    registry->adoptExternalAgent(id);
    ASSERT_TRUE(broadcasts.waitFor("error"));
    EXPECT_EQ(sink->calls.count(), 1u); // a kill of nothing answers nothing
    EXPECT_EQ(sentToAll()[0].as<M::Error>()->payload,
              (WireError{"agent.adopt",
                         "external agent E621E1F8-C36C-495A-93FC-0C247A3E6E5F no longer present"}));
}

TEST_F(StandInRegistryTest, StartsAreRefusedToEveryClient) {
    // The sink is empty, so the refusal can only arrive through the broadcast.
    registry->handle(AgentCommand{AgentCommand::Spawn{AgentSpawnConfig{"x", "claude", "/", {}}}},
                     {});
    ASSERT_TRUE(broadcasts.waitForCount(1));
    EXPECT_EQ(sentToAll()[0].as<M::Error>()->payload.code, "agent.spawn");

    const AgentCatalogEntry entry{Uuid::random(), "Mine", "aider", "/", {}, false, std::nullopt};
    catalog->upsert(entry);
    // An unknown entry broadcasts nothing, which is why the second refusal is at index 1 once the
    // count reaches 2.
    registry->launchCatalogEntry(Uuid::random()); // unknown: nothing
    registry->launchCatalogEntry(entry.id);
    ASSERT_TRUE(broadcasts.waitForCount(2));
    EXPECT_EQ(sentToAll()[1].as<M::Error>()->payload.code, "agent.spawn");
}

// upsert returns the whole list after the change; a second upsert of the same id replaces the
// entry in place rather than adding a third one.
TEST(StandInAgentCatalogTest, UpsertReplacesByIdAndForcesUserEntries) {
    StandInAgentCatalog catalog;
    AgentCatalogEntry a{Uuid::random(), "A", "claude", "/", {}, true, std::nullopt};
    AgentCatalogEntry b{Uuid::random(), "B", "codex", "/", {}, false, std::nullopt};
    catalog.upsert(a);
    catalog.upsert(b);
    a.name = "A2";
    auto list = catalog.upsert(a);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "A2");
    // a was inserted with builtin set to true, and upsert stores it as false.
    EXPECT_FALSE(list[0].builtin);
    list = catalog.deleteEntry(b.id);
    ASSERT_EQ(list.size(), 1u);
    // deleteEntry returns the same list that all() reports afterwards.
    EXPECT_EQ(catalog.all(), list);
}

TEST(StandInHostExtrasStoreTest, PortServicesBecomeRowsAndBundlesAreCleaned) {
    StandInHostExtrasStore store;
    const CustomService withNote{Uuid::random(), "Docs", 8000, std::nullopt, std::string("")};
    const CustomService plain{Uuid::random(), "App", 3000, std::nullopt, std::nullopt};
    store.addService(withNote);
    auto list = store.addService(plain);
    EXPECT_EQ(list.size(), 2u);
    // A note given as an empty string stays empty, while a missing note falls back to the service
    // name, as with "App".
    const std::vector<ServiceDescriptor> rows = {
        {8000, "Docs", 0, std::string(""), true}, // an empty note stays empty
        {3000, "App", 0, std::string("App"), true},
    };
    EXPECT_EQ(store.serviceDescriptors(), rows);
    EXPECT_EQ(store.removeService(withNote.id).size(), 1u);

    // Bundle ids are trimmed, blank ones are dropped and duplicates are kept once at their first
    // position, so " com.a " and "com.a" become a single leading "com.a".
    store.setGUIAgentBundles({" com.a ", "", "com.b", "com.a", "\t"});
    EXPECT_EQ(store.guiAgentBundles(), (std::vector<std::string>{"com.a", "com.b"}));
}

} // namespace
} // namespace zelto
