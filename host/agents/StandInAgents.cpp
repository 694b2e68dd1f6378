/*
 * Keeps agent presets, custom services and GUI bundle ids in memory behind one mutex per store,
 * and runs a registry that behaves as a host which cannot start agents. Each store mutator returns
 * a copy of the whole list as it stands after the change. The registry posts every request onto
 * its own serial queue and captures a weak reference to itself, so work still queued after the
 * registry is gone does nothing. Its errors are logged and broadcast through broadcastError,
 * except a failed subscription, which is sent only to the asking client.
 */
#include "host/agents/StandInAgents.h"

#include <algorithm>

#include "host/base/Guarded.h"
#include "host/base/Log.h"
#include "kit/base/TextHelpers.h"
#include "kit/protocol/ControlMessage.h"

namespace zelto {

namespace {

// One message shared by every refused spawn and adopt.
constexpr const char* kNoAgents = "agent sessions are not available on this host";

} // namespace

std::vector<AgentCatalogEntry> StandInAgentCatalog::all() {
    LockGuard lock(mutex_);
    return entries_;
}

std::vector<AgentCatalogEntry> StandInAgentCatalog::upsert(const AgentCatalogEntry& entry) {
    LockGuard lock(mutex_);
    upsertUserPreset(entries_, entry);
    return entries_;
}

std::vector<AgentCatalogEntry> StandInAgentCatalog::deleteEntry(const Uuid& id) {
    LockGuard lock(mutex_);
    // Removes every entry with that id; an unknown id leaves the list as it was and still returns
    // it.
    std::erase_if(entries_, [&](const auto& e) { return e.id == id; });
    return entries_;
}

std::vector<CustomService> StandInHostExtrasStore::addService(const CustomService& service) {
    LockGuard lock(mutex_);
    // Replace by id, otherwise append, so adding through here never leaves two services with one
    // id.
    auto it = std::find_if(services_.begin(), services_.end(),
                           [&](const auto& s) { return s.id == service.id; });
    if (it != services_.end())
        *it = service;
    else
        services_.push_back(service);
    return services_;
}

std::vector<CustomService> StandInHostExtrasStore::removeService(const Uuid& id) {
    LockGuard lock(mutex_);
    std::erase_if(services_, [&](const auto& s) { return s.id == id; });
    return services_;
}

std::vector<ServiceDescriptor> StandInHostExtrasStore::serviceDescriptors() {
    // The list is copied under the lock and the rows are built outside it.
    std::vector<CustomService> services;
    {
        LockGuard lock(mutex_);
        services = services_;
    }
    std::vector<ServiceDescriptor> rows;
    for (const auto& s : services) {
        if (!s.port)
            continue;
        // A missing note falls back to the service's name.
        rows.push_back(ServiceDescriptor{*s.port, s.name, 0, s.note ? *s.note : s.name, true});
    }
    return rows;
}

std::vector<std::string> StandInHostExtrasStore::guiAgentBundles() {
    LockGuard lock(mutex_);
    return bundles_;
}

void StandInHostExtrasStore::setGUIAgentBundles(const std::vector<std::string>& bundles) {
    // Trims each id, drops empty ones and later duplicates while keeping first order, e.g. [" a ",
    // "a", ""] becomes ["a"]; this work is done before taking the lock.
    std::vector<std::string> cleaned;
    for (const auto& b : bundles) {
        std::string t(trimWhitespaceAndNewlines(b));
        if (!t.empty() && std::find(cleaned.begin(), cleaned.end(), t) == cleaned.end())
            cleaned.push_back(std::move(t));
    }
    LockGuard lock(mutex_);
    bundles_ = std::move(cleaned);
}

StandInAgentRegistry::StandInAgentRegistry(std::shared_ptr<AgentCatalog> catalog,
                                           std::shared_ptr<HostExtrasStore> extras,
                                           Broadcast broadcast)
    : AgentRegistry(std::move(broadcast)), catalog_(std::move(catalog)), extras_(std::move(extras)),
      queue_("zelto.agents") {}

void StandInAgentRegistry::currentList(ListCompletion completion) {
    // Even an empty answer arrives through the queue, so the completion never runs inside the
    // caller's call.
    queue_.async([completion = std::move(completion)] { completion({}); });
}

void StandInAgentRegistry::handle(const AgentCommand& command,
                                  std::weak_ptr<StreamOutputSink> sink) {
    // weak_from_this needs the registry to be owned by a shared_ptr; a command queued after its
    // release is dropped.
    queue_.async([weak = weak_from_this(), command, sink = std::move(sink)] {
        auto self = weak.lock();
        if (!self)
            return;
        if (const auto* subscribe = std::get_if<AgentCommand::Subscribe>(&command.value)) {
            // The error goes only to the subscribing client, and nothing is sent if that client
            // has gone.
            if (auto client = sink.lock())
                client->send(ControlMessage::Error{
                    WireError("agent.unknown", "no live agent " + subscribe->id.string())});
        } else if (std::holds_alternative<AgentCommand::Spawn>(command.value)) {
            self->broadcastError("agent.spawn", kNoAgents);
        } else if (std::holds_alternative<AgentCommand::AdoptClaudeSession>(command.value)) {
            self->broadcastError("agent.adopt", kNoAgents);
        }
        // Kill, prompt, write, unsubscribe and resize name no live agent here: nothing to do.
    });
}

void StandInAgentRegistry::launchCatalogEntry(const Uuid& id) {
    queue_.async([weak = weak_from_this(), id] {
        auto self = weak.lock();
        if (!self)
            return;
        const auto entries = self->catalog_->all();
        // Only an id present in the catalog draws the spawn error; an unknown id is ignored.
        if (std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.id == id; }))
            self->broadcastError("agent.spawn", kNoAgents);
    });
}

void StandInAgentRegistry::requestExternalAgents(ExternalCompletion completion) {
    queue_.async([completion = std::move(completion)] { completion({}); });
}

void StandInAgentRegistry::adoptExternalAgent(const Uuid& id) {
    queue_.async([weak = weak_from_this(), id] {
        if (auto self = weak.lock())
            self->broadcastError("agent.adopt",
                                 "external agent " + id.string() + " no longer present");
    });
}

void StandInAgentRegistry::setGUIAgentBundles(const std::vector<std::string>& bundles) {
    // Runs on the caller's thread, not the queue; the extras store takes its own lock.
    extras_->setGUIAgentBundles(bundles);
}

// Logged first, then sent to every client as an error message.
void StandInAgentRegistry::broadcastError(const char* code, const std::string& message) {
    Log::agent.error("%s: %s", code, message.c_str());
    broadcast(ControlMessage::Error{WireError(code, message)});
}

} // namespace zelto
