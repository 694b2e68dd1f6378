/*
 * Fakes of the agent catalog, extras store and registry. Each logs its calls as text lines in a
 * public CallRecorder and keeps its lists in memory behind its own mutex. The catalog and store
 * return the whole list after each change, and the test seeds what they report through setEntries,
 * setRows and the bundles. The registry returns the catalog and store it was built with, forwards
 * setGUIAgentBundles to that store, passes list completions to its HeldCompletions members and
 * keeps a weak reference to the last sink.
 */
#pragma once
// Recording fakes of the agent registry, catalog and extras store. Thread-safe. The registry's
// completions run at once on the calling queue unless the test holds them (`lists`, `external`).
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/agents/AgentCatalog.h"
#include "host/agents/AgentRegistry.h"
#include "host/agents/HostExtrasStore.h"
#include "kit/protocol/ControlMessage.h"
#include "tests/support/CallRecorder.h"
#include "tests/support/HeldCompletions.h"

namespace zelto::test {

class FakeAgentCatalog final : public AgentCatalog {
public:
    std::vector<AgentCatalogEntry> all() override {
        calls.record("all");
        std::lock_guard lock(mutex_);
        return entries_;
    }
    std::vector<AgentCatalogEntry> upsert(const AgentCatalogEntry& entry) override {
        // The call is recorded before the lock is taken, so the record and the append are separate
        // steps. An entry whose id is already present is appended again rather than replacing the
        // old one.
        calls.record("upsert(" + entry.name + ")");
        std::lock_guard lock(mutex_);
        entries_.push_back(entry);
        return entries_;
    }
    std::vector<AgentCatalogEntry> deleteEntry(const Uuid& id) override {
        calls.record("delete(" + id.string() + ")");
        std::lock_guard lock(mutex_);
        // Removes every entry with the id; an unknown id leaves the list as it was but is still
        // recorded.
        std::erase_if(entries_, [&](const auto& e) { return e.id == id; });
        return entries_;
    }
    // Seeds the list without recording a call, so test setup does not show up in calls.
    void setEntries(std::vector<AgentCatalogEntry> e) {
        std::lock_guard lock(mutex_);
        entries_ = std::move(e);
    }

    CallRecorder calls;

private:
    std::mutex mutex_;
    std::vector<AgentCatalogEntry> entries_;
};

// The custom services' rows are set by the test (no conversion rules here).
class FakeHostExtrasStore final : public HostExtrasStore {
public:
    std::vector<CustomService> addService(const CustomService& s) override {
        calls.record("addService(" + s.name + ")");
        std::lock_guard lock(mutex_);
        services_.push_back(s);
        return services_;
    }
    std::vector<CustomService> removeService(const Uuid& id) override {
        calls.record("removeService(" + id.string() + ")");
        std::lock_guard lock(mutex_);
        std::erase_if(services_, [&](const auto& s) { return s.id == id; });
        return services_;
    }
    // Returns only what setRows stored; addService and removeService do not change these rows.
    std::vector<ServiceDescriptor> serviceDescriptors() override {
        std::lock_guard lock(mutex_);
        return rows_;
    }
    std::vector<std::string> guiAgentBundles() override {
        std::lock_guard lock(mutex_);
        return bundles_;
    }
    void setGUIAgentBundles(const std::vector<std::string>& bundles) override {
        std::string joined;
        for (const auto& b : bundles)
            joined += (joined.empty() ? "" : ",") + b;
        calls.record("setGUIAgentBundles(" + joined + ")");
        std::lock_guard lock(mutex_);
        bundles_.clear();
        for (const auto& b : bundles) // stored "cleaned": empty entries dropped
            if (!b.empty())
                bundles_.push_back(b);
    }
    void setRows(std::vector<ServiceDescriptor> rows) {
        std::lock_guard lock(mutex_);
        rows_ = std::move(rows);
    }

    CallRecorder calls;

private:
    std::mutex mutex_;
    std::vector<CustomService> services_;
    std::vector<ServiceDescriptor> rows_;
    std::vector<std::string> bundles_;
};

class FakeAgentRegistry final : public AgentRegistry {
public:
    FakeAgentRegistry(std::shared_ptr<AgentCatalog> catalog,
                      std::shared_ptr<HostExtrasStore> extras)
        : catalog_(std::move(catalog)), extras_(std::move(extras)) {}

    std::shared_ptr<AgentCatalog> catalog() const override { return catalog_; }
    std::shared_ptr<HostExtrasStore> extras() const override { return extras_; }
    void start() override { calls.record("start"); }
    void stop() override { calls.record("stop"); }

    void currentList(ListCompletion completion) override {
        calls.record("currentList");
        // The completion goes to lists, which decides when it runs, so the test controls when the
        // caller gets its list.
        lists.request(std::move(completion));
    }
    void handle(const AgentCommand& command, std::weak_ptr<StreamOutputSink> sink) override {
        {
            std::lock_guard lock(mutex_);
            // Only a weak reference is kept, so the fake never keeps the sink alive.
            lastSink_ = sink;
        }
        // One name per alternative of command.value, in the variant's order, since index() picks
        // the name; a new alternative needs its name at the same position.
        static const char* names[] = {"spawn", "adoptClaudeSession", "kill",        "prompt",
                                      "write", "subscribe",          "unsubscribe", "resizePTY"};
        calls.record(std::string("handle(") + names[command.value.index()] + ")");
    }
    // The sink argument is ignored; only the call is recorded.
    void removeSink(std::weak_ptr<StreamOutputSink>) override { calls.record("removeSink"); }
    void launchCatalogEntry(const Uuid& id) override {
        calls.record("launchCatalogEntry(" + id.string() + ")");
    }
    void requestExternalAgents(ExternalCompletion completion) override {
        calls.record("requestExternalAgents");
        external.request(std::move(completion));
    }
    void adoptExternalAgent(const Uuid& id) override {
        calls.record("adoptExternalAgent(" + id.string() + ")");
    }
    void setGUIAgentBundles(const std::vector<std::string>& bundles) override {
        calls.record("setGUIAgentBundles");
        // Both this recorder and the store's log a line, and the store also keeps the non-empty
        // bundles, so a test can check either side.
        extras_->setGUIAgentBundles(bundles);
    }

    std::shared_ptr<StreamOutputSink> lastSink() const {
        std::lock_guard lock(mutex_);
        // Null when no sink was handed to handle or the last one has been destroyed.
        return lastSink_.lock();
    }

    // The answers of currentList and requestExternalAgents.
    HeldCompletions<std::vector<AgentDescriptor>> lists;
    HeldCompletions<std::vector<ExternalAgent>> external;
    CallRecorder calls;

private:
    // Fixed at construction; catalog() and extras() return these same objects, which the test may
    // also hold.
    const std::shared_ptr<AgentCatalog> catalog_;
    const std::shared_ptr<HostExtrasStore> extras_;
    mutable std::mutex mutex_;
    std::weak_ptr<StreamOutputSink> lastSink_;
};

} // namespace zelto::test
