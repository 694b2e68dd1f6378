#include "host/agents/HostAgentRegistry.h"

#include <algorithm>

#include "host/base/Log.h"
#include "kit/base/TextHelpers.h"
#include "kit/protocol/ControlMessage.h"

namespace zelto {

namespace {

// Joins the pieces of a display text.
constexpr std::string_view kDash = " \xE2\x80\x94 ";

// The project of a resumed session is the folder its detail ends with.
std::optional<std::string> sessionFolder(std::string_view detail) {
    if (detail.starts_with("session ")) {
        if (auto dash = detail.find(kDash); dash != std::string_view::npos) {
            auto folder = trimWhitespaceAndNewlines(detail.substr(dash + kDash.size()));
            if (!folder.empty())
                return std::string(folder);
        }
    }
    return std::nullopt;
}

template <class Agents> auto* findIn(Agents& agents, const Uuid& id) {
    auto it = std::find_if(agents.begin(), agents.end(),
                           [&](const auto& a) { return a.terminal->id == id; });
    return it == agents.end() ? nullptr : &*it;
}

} // namespace

HostAgentRegistry::HostAgentRegistry(std::shared_ptr<TrustStore> trustStore,
                                     std::shared_ptr<AgentCatalog> catalog,
                                     std::shared_ptr<HostExtrasStore> extras,
                                     std::shared_ptr<TerminalBridge> bridge, Options options)
    : trustStore_(std::move(trustStore)), catalog_(std::move(catalog)), extras_(std::move(extras)),
      bridge_(std::move(bridge)), options_(std::move(options)),
      clock_(options_.pty.clock ? options_.pty.clock : Clock::system()) {
    options_.bridged.clock = clock_;
}

HostAgentRegistry::~HostAgentRegistry() {
    discoveryTimer_.cancel();
    externalTimer_.cancel();
}

std::string HostAgentRegistry::displayNameFor(const AgentSpawnConfig& config) {
    const auto trimmed = trimWhitespaceAndNewlines(config.displayName);
    if (!trimmed.empty() && graphemeCount(trimmed) <= kMaxDisplayNameLength)
        return config.displayName;
    return AgentSpawnConfig::shortLabel(config.command);
}

std::string HostAgentRegistry::resumeCommand(const std::string& sessionID) {
    std::string quoted = sessionID;
    std::erase(quoted, '\'');
    return "claude --resume '" + quoted + "'";
}

// ---- life cycle -------------------------------------------------------------------------------

void HostAgentRegistry::start() {
    // A bridge failure the user must act on reaches every client as it is, from whichever queue
    // the bridge reports on. Hooked here rather than at construction, where the registry cannot
    // yet be held weakly.
    if (bridge_)
        bridge_->onError = [weak = weak_from_this()](const WireError& error) {
            auto self = weak.lock();
            if (self && self->broadcastControl)
                self->broadcastControl(ControlMessage::Error{error});
        };
    queue_.async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self)
            return;
        self->refreshDiscovery();
        self->discoverExternal(
            [](HostAgentRegistry& r, std::vector<ExternalAgent>) { r.broadcastListIfChanged(); });
    });
    const std::weak_ptr<HostAgentRegistry> weak = weak_from_this();
    discoveryTimer_ =
        queue_.repeating(options_.discoveryInterval, options_.discoveryInterval, [weak] {
            if (auto self = weak.lock()) {
                self->refreshDiscovery();
                self->broadcastListIfChanged();
            }
        });
    externalTimer_ = queue_.repeating(options_.externalInterval, options_.externalInterval, [weak] {
        auto self = weak.lock();
        if (!self)
            return;
        self->discoverExternal([](HostAgentRegistry& r, std::vector<ExternalAgent> list) {
            if (list == r.lastExternalList_)
                return;
            r.lastExternalList_ = list;
            r.broadcast(ControlMessage::ExternalAgentList{std::move(list)});
        });
    });
}

void HostAgentRegistry::stop() {
    discoveryTimer_.cancel();
    externalTimer_.cancel();
    queue_.async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self)
            return;
        for (const auto& agent : self->hosted_)
            agent.terminal->terminate();
        for (const auto& tab : self->adopted_)
            tab.terminal->terminate();
    });
}

// ---- commands ---------------------------------------------------------------------------------

void HostAgentRegistry::handle(const AgentCommand& command, std::weak_ptr<StreamOutputSink> sink) {
    queue_.async([weak = weak_from_this(), command, sink = sink.lock()] {
        if (auto self = weak.lock())
            self->run(command, sink);
    });
}

HostAgentRegistry::Agent* HostAgentRegistry::find(const Uuid& id) {
    if (auto* tab = findIn(adopted_, id))
        return tab;
    return findIn(hosted_, id);
}

void HostAgentRegistry::run(const AgentCommand& command,
                            const std::shared_ptr<StreamOutputSink>& sink) {
    using C = AgentCommand;
    std::visit(
        [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, C::Spawn>) {
                spawnAgent(c.config);
            } else if constexpr (std::is_same_v<T, C::AdoptClaudeSession>) {
                adoptClaudeSession(c.sessionID, c.projectPath);
            } else if constexpr (std::is_same_v<T, C::Subscribe>) {
                if (sink)
                    subscribe(sink, c.id);
            } else if constexpr (std::is_same_v<T, C::Unsubscribe>) {
                if (sink)
                    unsubscribe(sink, c.id);
            } else {
                Agent* agent = find(c.id);
                if (!agent)
                    return;
                auto& terminal = *agent->terminal;
                if constexpr (std::is_same_v<T, C::Kill>) {
                    terminal.terminate();
                } else if constexpr (std::is_same_v<T, C::Prompt>) {
                    terminal.sendPrompt(c.text);
                } else if constexpr (std::is_same_v<T, C::Write>) {
                    terminal.write(c.data);
                } else if constexpr (std::is_same_v<T, C::ResizePTY>) {
                    terminal.resize(c.cols, c.rows);
                }
            }
        },
        command.value);
}

void HostAgentRegistry::launchCatalogEntry(const Uuid& id) {
    auto preset = catalog_->entry(id);
    if (!preset)
        return;
    AgentSpawnConfig config{preset->name, preset->command, preset->workingDirectory, preset->env};
    queue_.async([weak = weak_from_this(), config = std::move(config)] {
        if (auto self = weak.lock())
            self->spawnAgent(config);
    });
}

void HostAgentRegistry::spawnAgent(const AgentSpawnConfig& config) {
    const std::string name = displayNameFor(config);
    const auto adapter = inferAgentAdapter(config.command, AgentKind::pty);
    std::shared_ptr<PTYSession> session;
    try {
        session = PTYSession::create(Uuid::random(), name, config.command, config.workingDirectory,
                                     config.env, adapter, options_.pty);
    } catch (const WireError& e) {
        Log::agent.error("spawn failed: %s", Log::escape(e.message).c_str());
        broadcastError("agent.spawn", e.message);
        return;
    }
    registerHosted(std::move(session), AgentKind::pty,
                   config.command + std::string(kDash) + config.workingDirectory);
    trustStore_->rememberSpawnConfig(
        AgentSpawnConfig{name, config.command, config.workingDirectory, config.env});
}

void HostAgentRegistry::adoptClaudeSession(const std::string& sessionID,
                                           const std::string& projectPath) {
    const Uuid id = Uuid::parse(sessionID).value_or(Uuid::random());
    if (findIn(hosted_, id))
        return;
    std::shared_ptr<PTYSession> session;
    try {
        session = PTYSession::create(id,
                                     "Claude Code" + std::string(kDash) +
                                         DiscoveredSessionList::lastPathComponent(projectPath),
                                     resumeCommand(sessionID), projectPath, {},
                                     AgentAdapter::claudeCode, options_.pty);
    } catch (const WireError& e) {
        Log::agent.error("adopt failed: %s", Log::escape(e.message).c_str());
        broadcastError("agent.adopt", e.message);
        return;
    }
    registerHosted(std::move(session), AgentKind::claudeCode,
                   "session " + sessionID + std::string(kDash) + projectPath);
}

HostAgentRegistry::QueueHop HostAgentRegistry::queueHop() {
    return [weak = weak_from_this()](std::function<void(HostAgentRegistry&)> work) {
        if (auto self = weak.lock())
            self->queue_.async([weak, work = std::move(work)] {
                if (auto self = weak.lock())
                    work(*self);
            });
    };
}

void HostAgentRegistry::registerHosted(std::shared_ptr<PTYSession> session, AgentKind kind,
                                       std::string detail) {
    const Uuid id = session->id;
    std::erase_if(hosted_, [&](const Agent& a) { return a.terminal->id == id; });
    auto project = sessionFolder(detail);
    hosted_.push_back(Agent{session, kind, std::move(detail), std::move(project)});
    wire(*session);
    broadcastListIfChanged();
}

void HostAgentRegistry::registerAdopted(std::shared_ptr<BridgedTerminalSession> session) {
    std::string detail = session->command + std::string(kDash) + session->tty;
    adopted_.push_back(Agent{session, AgentKind::externalTerminal, std::move(detail), {}});
    wire(*session);
    broadcastListIfChanged();
}

void HostAgentRegistry::wire(AgentTerminal& terminal) {
    // Each callback hops to the registry's queue, holding the registry weakly.
    const auto hop = queueHop();
    const Uuid id = terminal.id;
    AgentTerminal::Callbacks callbacks;
    callbacks.onOutput = [hop, id](const Bytes& chunk) {
        hop([id, chunk](HostAgentRegistry& r) { r.forwardTerminal(id, chunk); });
    };
    callbacks.onStatusChange = [hop, id](AgentStatus) {
        hop([id](HostAgentRegistry& r) {
            if (auto* agent = r.find(id))
                r.broadcast(ControlMessage::AgentEvent{
                    AgentEvent{AgentEvent::Updated{descriptor(*agent)}}});
        });
    };
    callbacks.onAttention = [hop, id](const std::string& title, const std::string& body) {
        hop([id, title, body](HostAgentRegistry& r) {
            r.broadcast(
                ControlMessage::AgentEvent{AgentEvent{AgentEvent::Attention{id, title, body}}});
        });
    };
    terminal.setCallbacks(std::move(callbacks));
}

void HostAgentRegistry::broadcast(const ControlMessage& message) {
    if (broadcastControl)
        broadcastControl(message);
}

void HostAgentRegistry::broadcastError(const char* code, const std::string& message) {
    broadcast(ControlMessage::Error{WireError(code, message)});
}

} // namespace zelto
