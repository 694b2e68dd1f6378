/*
 * Keeps the host's agents on one serial queue. Each public entry point hops onto queue_ while
 * holding the registry weakly, and each private step asserts that it runs there. Spawned and
 * resumed PTY sessions go into hosted_ and adopted tabs into adopted_; both are built with
 * terminalCallbacks, whose reports hop back onto the queue. The list is rebuilt from both tables
 * plus the disk sessions and GUI apps, is sent only when it differs from lastList_, and is cut to
 * listLimit by fitted. Disk and process scans run on diskQueue_ and come back by a second hop, and
 * each broadcast here passes through told_ to keep its order.
 */
#include "host/agents/HostAgentRegistry.h"

#include <algorithm>

#include "host/agents/ClaudeCodeDiscovery.h"
#include "host/agents/CodexDiscovery.h"
#include "host/base/HostSupportPaths.h"
#include "host/base/Log.h"
#include "host/base/ProcessRunner.h"
#include "kit/base/TextHelpers.h"
#include "kit/protocol/ControlMessage.h"
#include "kit/protocol/ListFit.h"

namespace zelto {

namespace {

// The project of a resumed session is the folder its detail ends with.
std::optional<std::string> sessionFolder(std::string_view detail) {
    if (detail.starts_with("session ")) {
        if (auto dash = detail.find(kAgentRowDash); dash != std::string_view::npos) {
            auto folder = trimWhitespaceAndNewlines(detail.substr(dash + kAgentRowDash.size()));
            if (!folder.empty())
                return std::string(folder);
        }
    }
    // With no folder, descriptor falls back to the terminal's own folder().
    return std::nullopt;
}

// Linear search by terminal id, used on hosted_ and adopted_ alike. The pointer points into the
// vector, so it stays valid only until that vector next changes.
template <class Agents> auto* findIn(Agents& agents, const Uuid& id) {
    auto it = std::find_if(agents.begin(), agents.end(),
                           [&](const auto& a) { return a.terminal->id == id; });
    return it == agents.end() ? nullptr : &*it;
}

// The front of `list` that fits in one message to a client, with a line in the log when the rest
// is left out: a client refuses a larger frame and loses its session with it.
template <class Message, class T>
std::vector<T> fitted(std::vector<T> list, std::size_t limit, const char* what) {
    // itemsThatFit returns how many leading items fit within limit once encoded as Message.
    std::size_t kept = list.size();
    try {
        kept = itemsThatFit<Message>(list, limit);
    } catch (const EncodeError&) {
        return list; // not sent at all: the send drops what cannot be encoded
    }
    // For example, if 120 of 300 descriptors fit, the log reads "agents: 120 of 300 sent…" and the
    // list keeps its first 120. In buildList's order, GUI apps and disk sessions are dropped
    // before hosted agents.
    if (kept < list.size()) {
        Log::agent.error("%s: %zu of %zu sent, the rest would not fit in one message", what, kept,
                         list.size());
        list.resize(kept);
    }
    return list;
}

// Used for the timed scan, a client's request and an adoption's rescan, so every external list is
// cut the same way.
std::vector<ExternalAgent> fittedExternal(std::vector<ExternalAgent> list, std::size_t limit) {
    return fitted<ControlMessage::ExternalAgentList>(std::move(list), limit, "external agents");
}

} // namespace

// Members are built in declaration order, so options_ is set before clock_ and external_ read it.
// queue_ comes last, which is fine because the lambdas only touch it when called. weak_from_this()
// is taken inside the lambdas and not here: during construction no shared_ptr owns the registry
// yet, so it would be empty.
HostAgentRegistry::HostAgentRegistry(std::shared_ptr<TrustStore> trustStore,
                                     std::shared_ptr<AgentCatalog> catalog,
                                     std::shared_ptr<HostExtrasStore> extras,
                                     std::shared_ptr<TerminalBridge> bridge, Options options)
    : AgentRegistry(options.broadcast), trustStore_(std::move(trustStore)),
      catalog_(std::move(catalog)), extras_(std::move(extras)), bridge_(std::move(bridge)),
      options_(std::move(options)),
      clock_(options_.pty.clock ? options_.pty.clock : Clock::system()),
      external_(options_.scanProcesses, bridge_), guiApps_(options_.screen, extras_),
      subscriptions_(
          [this](const Uuid& id) -> AgentTerminal* {
              // find asserts that it runs on queue_, so TerminalSubscriptions must call this
              // lookup there.
              auto* agent = find(id);
              return agent ? agent->terminal.get() : nullptr;
          },
          // Called on the registry's queue, so the registry is alive to be held weakly.
          [this](TerminalSubscriptions::Work work) -> std::function<void()> {
              // The returned callable may be invoked from any thread; it posts the work to queue_
              // through the hop.
              return [hop = queueHop(), work = std::move(work)] {
                  hop([work](HostAgentRegistry& r) { work(r.subscriptions_); });
              };
          },
          [this](std::chrono::microseconds delay, TerminalSubscriptions::Work work) {
              // Delayed work is dropped if the registry is gone when the delay ends.
              queue_.after(delay, [weak = weak_from_this(), work = std::move(work)] {
                  if (auto self = weak.lock())
                      work(self->subscriptions_);
              });
          }) {
    // Replaces whatever clock the bridged options carried, so adopted tabs and PTY sessions share
    // one time base.
    options_.bridged.clock = clock_;
}

// A tick that already started finds weak.lock() empty once the last owner is gone, so cancelling
// here only stops future ticks.
HostAgentRegistry::~HostAgentRegistry() {
    discoveryTimer_.cancel();
    externalTimer_.cancel();
}

// Graphemes are counted, not bytes. "   " trims to empty, and a 61-grapheme name is over the
// limit; both fall back to shortLabel. A name that passes is returned as sent, untrimmed.
std::string HostAgentRegistry::displayNameFor(const AgentSpawnConfig& config) {
    const auto trimmed = trimWhitespaceAndNewlines(config.displayName);
    if (!trimmed.empty() && graphemeCount(trimmed) <= kMaxDisplayNameLength)
        return config.displayName;
    return AgentSpawnConfig::shortLabel(config.command);
}

// A shell cannot escape an apostrophe inside single quotes, so the id is stripped of them and
// stays one quoted word. For example, ab'c gives claude --resume 'abc'.
std::string HostAgentRegistry::resumeCommand(const std::string& sessionID) {
    std::string quoted = sessionID;
    std::erase(quoted, '\'');
    return "claude --resume '" + quoted + "'";
}

// ---- life cycle -------------------------------------------------------------------------------

void HostAgentRegistry::start() {
    // The first pass runs at once rather than waiting an interval. The list is broadcast only
    // after the external scan has set live_, so disk sessions are first listed with their running
    // state.
    queue_.async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self)
            return;
        self->refreshDiscovery();
        self->discoverExternal([](HostAgentRegistry& r, const std::vector<ExternalAgent>&) {
            r.broadcastListIfChanged();
        });
    });
    const std::weak_ptr<HostAgentRegistry> weak = weak_from_this();
    // Both timers first fire one interval after start. The list sent on this tick reflects agent
    // state now; the disk results arrive later in applyDiscovery, which broadcasts again if they
    // changed.
    discoveryTimer_ =
        queue_.repeating(options_.discoveryInterval, options_.discoveryInterval, [weak] {
            if (auto self = weak.lock()) {
                self->refreshDiscovery();
                self->broadcastListIfChanged();
            }
        });
    externalTimer_ = queue_.repeating(options_.externalInterval, options_.externalInterval, [weak] {
        auto self = weak.lock();
        // A scan takes longer than the interval on a busy machine: the next starts only after the
        // last one is applied, so scans never pile up on the disk queue ahead of an adoption's.
        if (!self || self->externalScanPending_)
            return;
        // Cleared only in the completion on the queue. A scan whose registry is gone never clears
        // it, but then nothing is left to tick.
        self->externalScanPending_ = true;
        self->discoverExternal([](HostAgentRegistry& r, std::vector<ExternalAgent> list) {
            r.externalScanPending_ = false;
            // An unchanged scan sends nothing.
            if (list == r.external_.lastList())
                return;
            r.external_.setLastList(list);
            r.announce(ControlMessage::ExternalAgentList{
                fittedExternal(std::move(list), r.options_.listLimit)});
        });
    });
}

// The timers are cancelled on the caller's thread. Terminating happens on the queue, because both
// tables live there. Entries stay listed; their exit arrives later through the status callback.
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
    // The sink is locked at call time and held until run. A sink that is already gone arrives as
    // null, and Subscribe and Unsubscribe are then ignored.
    queue_.async([weak = weak_from_this(), command, sink = sink.lock()] {
        if (auto self = weak.lock())
            self->run(command, sink);
    });
}

// Kept weak: the subscriptions match it against the sinks they hold, without keeping it alive.
void HostAgentRegistry::removeSink(std::weak_ptr<StreamOutputSink> sink) {
    queue_.async([weak = weak_from_this(), sink = std::move(sink)] {
        if (auto self = weak.lock())
            self->subscriptions_.removeSink(sink);
    });
}

// adopted_ is searched first, so an id found in both tables reaches the adopted tab.
HostAgentRegistry::Agent* HostAgentRegistry::find(const Uuid& id) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    if (auto* tab = findIn(adopted_, id))
        return tab;
    return findIn(hosted_, id);
}

void HostAgentRegistry::run(const AgentCommand& command,
                            const std::shared_ptr<StreamOutputSink>& sink) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    using C = AgentCommand;
    // Spawn, AdoptClaudeSession, Subscribe and Unsubscribe act directly. Every other alternative
    // is looked up by its id, and an unknown id is dropped without an error broadcast.
    std::visit(
        [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, C::Spawn>) {
                spawnAgent(c.config);
            } else if constexpr (std::is_same_v<T, C::AdoptClaudeSession>) {
                adoptClaudeSession(c.sessionID, c.projectPath);
            } else if constexpr (std::is_same_v<T, C::Subscribe>) {
                if (sink)
                    subscriptions_.subscribe(sink, c.id);
            } else if constexpr (std::is_same_v<T, C::Unsubscribe>) {
                if (sink)
                    subscriptions_.unsubscribe(sink, c.id);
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

// The catalog is read on the caller's thread. An unknown preset id is ignored silently, unlike a
// failed spawn.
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

// Each spawn gets a fresh random id, so a spawn never replaces an existing agent. The adapter is
// inferred from the command, with pty as the default. On a ProcessError, the message is escaped
// for the log, sent raw to clients, and the config is neither registered nor remembered.
void HostAgentRegistry::spawnAgent(const AgentSpawnConfig& config) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    const std::string name = displayNameFor(config);
    const auto adapter = inferAgentAdapter(config.command, AgentKind::pty);
    std::shared_ptr<PTYSession> session;
    try {
        const Uuid id = Uuid::random();
        session = PTYSession::create(id, name, config.command, config.workingDirectory, config.env,
                                     adapter, terminalCallbacks(id), options_.pty);
    } catch (const ProcessError& e) {
        Log::agent.error("spawn failed: %s", Log::escape(e.what()).c_str());
        broadcastError("agent.spawn", e.what());
        return;
    }
    // The detail "command<dash>workingDirectory" does not start with "session ", so sessionFolder
    // gives nothing and the terminal's folder is listed.
    registerHosted(std::move(session), AgentKind::pty,
                   config.command + std::string(kAgentRowDash) + config.workingDirectory);
    // Remembered with the chosen display name, not the requested one, and only after the session
    // started.
    trustStore_->rememberSpawnConfig(
        AgentSpawnConfig{name, config.command, config.workingDirectory, config.env});
}

void HostAgentRegistry::adoptClaudeSession(const std::string& sessionID,
                                           const std::string& projectPath) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    // The session's own id becomes the agent's id, so resuming a session the host already runs
    // does nothing. An id that does not parse as a Uuid gets a random one, and such a session can
    // be resumed more than once.
    const Uuid id = Uuid::parse(sessionID).value_or(Uuid::random());
    if (findIn(hosted_, id))
        return;
    std::shared_ptr<PTYSession> session;
    try {
        // Named "Claude Code<dash>" plus the last path component, run in projectPath with no extra
        // environment.
        session = PTYSession::create(id,
                                     "Claude Code" + std::string(kAgentRowDash) +
                                         DiscoveredSessionList::lastPathComponent(projectPath),
                                     resumeCommand(sessionID), projectPath, {},
                                     AgentAdapter::claudeCode, terminalCallbacks(id), options_.pty);
    } catch (const ProcessError& e) {
        Log::agent.error("adopt failed: %s", Log::escape(e.what()).c_str());
        broadcastError("agent.adopt", e.what());
        return;
    }
    // This detail is the exact form sessionFolder parses back into the agent's projectPath.
    registerHosted(std::move(session), AgentKind::claudeCode,
                   "session " + sessionID + std::string(kAgentRowDash) + projectPath);
}

// The registry is locked twice: once to reach queue_ at post time, and again when the work runs,
// since it may be destroyed in between.
HostAgentRegistry::QueueHop HostAgentRegistry::queueHop() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    return [weak = weak_from_this()](std::function<void(HostAgentRegistry&)> work) {
        if (auto self = weak.lock())
            self->queue_.async([weak, work = std::move(work)] {
                if (auto self = weak.lock())
                    work(*self);
            });
    };
}

// Any entry with the same id is removed before appending, so the table holds one agent per id and
// the new session takes the old one's place at the end.
void HostAgentRegistry::registerHosted(std::shared_ptr<PTYSession> session, AgentKind kind,
                                       std::string detail) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    const Uuid id = session->id;
    std::erase_if(hosted_, [&](const Agent& a) { return a.terminal->id == id; });
    auto project = sessionFolder(detail);
    hosted_.push_back(Agent{std::move(session), kind, std::move(detail), std::move(project)});
    broadcastListIfChanged();
}

// Duplicates are not checked here; adoptFromCache checks them first. The detail is
// "command<dash>tty", and with no projectPath the tab's folder is listed.
void HostAgentRegistry::registerAdopted(std::shared_ptr<BridgedTerminalSession> session) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    std::string detail = session->command + std::string(kAgentRowDash) + session->tty;
    adopted_.push_back(
        Agent{std::move(session), AgentKind::externalTerminal, std::move(detail), {}});
    broadcastListIfChanged();
}

// All three callbacks share one hop and capture the id by value. A report about an agent that has
// since been reaped finds no entry in find.
AgentTerminal::Callbacks HostAgentRegistry::terminalCallbacks(const Uuid& id) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    // Each callback hops to the registry's queue, holding the registry weakly.
    const auto hop = queueHop();
    AgentTerminal::Callbacks callbacks;
    // Chunks reach the subscriptions in the order their hops were posted to the queue.
    callbacks.onOutput = [hop, id](const Bytes& chunk) {
        hop([id, chunk](HostAgentRegistry& r) { r.subscriptions_.forward(id, chunk); });
    };
    callbacks.onStatusChange = [hop, id](AgentStatus status) {
        hop([id, status](HostAgentRegistry& r) {
            auto* agent = r.find(id);
            if (!agent)
                return;
            // The status it changed to: a change heard late must not tell of an end before the
            // end's own event does.
            auto d = descriptor(*agent);
            d.status = status;
            // The terminal reports its end after its last output, which has reached the
            // watchers' fan-out by now; the end is told once they have been handed it.
            if (status == AgentStatus::exited)
                r.holdForOutput(id);
            r.announce(ControlMessage::AgentEvent{AgentEvent{AgentEvent::Updated{std::move(d)}}});
        });
    };
    // Goes through announce, so an attention that follows an exit waits behind that exit's gate.
    callbacks.onAttention = [hop, id](const std::string& title, const std::string& body) {
        hop([id, title, body](HostAgentRegistry& r) {
            r.announce(
                ControlMessage::AgentEvent{AgentEvent{AgentEvent::Attention{id, title, body}}});
        });
    };
    return callbacks;
}

// ---- the list ---------------------------------------------------------------------------------

void HostAgentRegistry::currentList(ListCompletion completion) {
    // Only the cut copy goes to the caller; lastList_ is left alone, so this request does not
    // affect what broadcastListIfChanged compares.
    queue_.async([weak = weak_from_this(), completion = std::move(completion)] {
        if (auto self = weak.lock())
            completion(fitted<ControlMessage::AgentList>(self->buildList(),
                                                         self->options_.listLimit, "agents"));
    });
}

// Order: hosted agents, adopted tabs, disk sessions, then GUI apps. ptyIDs holds the hosted ids; a
// resumed session's agent id is the disk session's own id.
std::vector<AgentDescriptor> HostAgentRegistry::buildList() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    std::vector<AgentDescriptor> list;
    std::set<Uuid> ptyIDs;
    for (const auto& agent : hosted_) {
        list.push_back(descriptor(agent));
        ptyIDs.insert(agent.terminal->id);
    }
    for (const auto& tab : adopted_)
        list.push_back(descriptor(tab));
    auto sessions = DiscoveredSessionList::descriptors(discovered_, ptyIDs, live_,
                                                       Date::fromTimePoint(clock_->wallNow()));
    list.insert(list.end(), std::make_move_iterator(sessions.begin()),
                std::make_move_iterator(sessions.end()));
    list.insert(list.end(), guiApps_.list().begin(), guiApps_.list().end());
    return list;
}

// The tool is inferred from the command first (e.g. "claude --resume …"), then from the display
// name. A parsed projectPath wins over the terminal's folder.
AgentDescriptor HostAgentRegistry::descriptor(const Agent& agent) {
    auto& terminal = *agent.terminal;
    AgentDescriptor d;
    d.id = terminal.id;
    d.kind = agent.kind;
    d.name = terminal.displayName;
    d.detail = agent.detail;
    d.status = terminal.status();
    d.pid = terminal.processID();
    d.lastActivity = terminal.lastActivity();
    d.preview = terminal.previewLine();
    d.tool = inferAgentTool(terminal.command);
    if (!d.tool)
        d.tool = inferAgentTool(terminal.displayName);
    d.projectPath = agent.projectPath ? agent.projectPath : terminal.folder();
    return d;
}

// Compares whole descriptors, including status, preview and lastActivity, so any of these changing
// sends the list again. lastList_ keeps the uncut list.
void HostAgentRegistry::broadcastListIfChanged() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    auto list = buildList();
    if (list == lastList_)
        return;
    lastList_ = list;
    announce(ControlMessage::AgentList{
        fitted<ControlMessage::AgentList>(std::move(list), options_.listLimit, "agents")});
}

void HostAgentRegistry::refreshDiscovery() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    // The disk is read on a queue of its own: a thousand session files on a busy disk take tens
    // of milliseconds, which commands, terminal output and list requests would otherwise wait
    // for. A refresh still reading is not started twice.
    if (discoveryPending_)
        return;
    discoveryPending_ = true;
    // A configured discoveryHome is used as is; only an empty one falls back to the user's home
    // folder.
    const auto home =
        options_.discoveryHome.empty() ? HostSupportPaths::homeFolder() : options_.discoveryHome;
    // Captures only home and a weak pointer, so a slow disk read does not keep the registry alive.
    diskQueue_.async([weak = weak_from_this(), home] {
        std::vector<DiscoveredAgentSession> claude;
        for (auto& s : ClaudeCodeDiscovery::scan(home, kDiscoveryLimit, kPreviewLimit))
            claude.push_back(DiscoveredAgentSession{AgentTool::claude, std::move(s.sessionID),
                                                    std::move(s.projectPath), s.modified,
                                                    std::move(s.preview)});
        // Codex sessions carry no preview.
        auto found = DiscoveredSessions::merged(std::move(claude),
                                                CodexDiscovery::scan(home, kDiscoveryLimit, 0));
        // If the registry is gone by the end of the read, the results are dropped.
        if (auto self = weak.lock())
            self->queue_.async([weak, found = std::move(found)] {
                if (auto self = weak.lock())
                    self->applyDiscovery(found);
            });
    });
}

void HostAgentRegistry::applyDiscovery(const DiscoveredSessions& found) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    // Cleared first, so the next timer tick may start a new read.
    discoveryPending_ = false;
    discovered_ = found;
    // The GUI apps and the reaping are updated before the single broadcast, so one list message
    // covers all three changes.
    guiApps_.refresh();
    reapExited();
    broadcastListIfChanged();
}

// Exited agents are sorted newest first; only the first 25 within 3600 s of their last activity
// are kept. For example, 30 that exited within the hour lose the 5 oldest, while a lone agent idle
// for 2 hours is removed. stable_sort keeps hosted_ order on equal times.
void HostAgentRegistry::reapExited() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    const Date now = Date::fromTimePoint(clock_->wallNow());
    struct Exited {
        Uuid id;
        Date lastActivity;
    };
    std::vector<Exited> exited;
    for (const auto& agent : hosted_)
        if (agent.terminal->status() == AgentStatus::exited)
            exited.push_back({agent.terminal->id, agent.terminal->lastActivity()});
    if (exited.empty())
        return;
    std::stable_sort(exited.begin(), exited.end(), [](const Exited& a, const Exited& b) {
        return a.lastActivity.secondsSince1970 > b.lastActivity.secondsSince1970;
    });
    // In seconds, to compare with the difference of two secondsSince1970 values.
    const double lifetime = std::chrono::duration<double>(kExitedAgentLifetime).count();
    std::size_t removed = 0;
    for (std::size_t i = 0; i < exited.size(); ++i) {
        const bool keep =
            i < kKeptExitedAgents &&
            now.secondsSince1970 - exited[i].lastActivity.secondsSince1970 <= lifetime;
        if (keep)
            continue;
        const Uuid id = exited[i].id;
        // Removed from the table at once, so the next list leaves it out. Forgetting its
        // subscriptions and the Removed event wait in told_.
        std::erase_if(hosted_, [&](const Agent& a) { return a.terminal->id == id; });
        // After its end, which may still wait for its watchers, who keep what they lack till then.
        inTurn([id](HostAgentRegistry& r) {
            r.subscriptions_.forget(id);
            r.broadcast(ControlMessage::AgentEvent{AgentEvent{AgentEvent::Removed{id}}});
        });
        ++removed;
    }
    if (removed > 0)
        Log::agent.v("reaped " + std::to_string(removed) + " exited agent(s)");
}

// ---- agents outside the host
// ---------------------------------------------------------------------

void HostAgentRegistry::requestExternalAgents(ExternalCompletion completion) {
    // The result is stored as the last external list, as after a timed scan, but it goes only to
    // this caller's completion and is not announced.
    queue_.async([weak = weak_from_this(), completion = std::move(completion)]() mutable {
        auto self = weak.lock();
        if (!self)
            return;
        self->discoverExternal([completion = std::move(completion)](
                                   HostAgentRegistry& r, std::vector<ExternalAgent> list) {
            r.external_.setLastList(list);
            completion(fittedExternal(std::move(list), r.options_.listLimit));
        });
    });
}

void HostAgentRegistry::adoptExternalAgent(const Uuid& id) {
    queue_.async([weak = weak_from_this(), id] {
        if (auto self = weak.lock())
            self->adoptExternal(id);
    });
}

void HostAgentRegistry::setGUIAgentBundles(const std::vector<std::string>& bundles) {
    // Stored before the hop, so the rescan sees the new list.
    extras_->setGUIAgentBundles(bundles);
    // The refresh and the broadcast run on the queue, where guiApps_ lives.
    queue_.async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self)
            return;
        self->guiApps_.refresh();
        self->broadcastListIfChanged();
    });
}

// The exclusion sets are built on the queue, where the tables live. The reader takes them by move,
// and only the reader runs on diskQueue_.
void HostAgentRegistry::discoverExternal(ExternalThen then) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    // The host's own agents are not external. Terminal numbers are handed out again as soon as a
    // terminal is closed, so only the terminals of sessions still alive are left out: a new agent
    // on a reused terminal is found at once.
    std::set<std::string> ttys;
    std::set<std::int32_t> pids;
    for (const auto& agent : hosted_) {
        // Only positive process ids are excluded.
        if (const auto pid = agent.terminal->processID(); pid >= 1)
            pids.insert(pid);
        if (auto tty = agent.terminal->occupiedTerminal())
            ttys.insert(std::move(*tty));
    }
    for (const auto& tab : adopted_)
        if (auto tty = tab.terminal->occupiedTerminal())
            ttys.insert(std::move(*tty));

    // The work off the queue holds only what it reads with, never the registry, so the
    // registry's last owner cannot end up destroying it from that queue.
    diskQueue_.async([weak = weak_from_this(),
                      read = external_.reader(std::move(ttys), std::move(pids)),
                      then = std::move(then)]() mutable {
        // The read runs before the lock, so a registry that is gone only loses the result.
        auto reading = read();
        auto self = weak.lock();
        if (!self)
            return;
        self->queue_.async([weak, reading = std::move(reading), then = std::move(then)]() mutable {
            auto self = weak.lock();
            if (!self)
                return;
            // live_ is set before `then` runs, so a list built in `then` already marks the disk
            // sessions that are live.
            auto list =
                self->external_.apply(std::move(reading.agents), reading.tabs, reading.folders);
            // Which sessions on disk are live, from these agents and their folders.
            self->live_ = DiscoveredSessionList::liveSets(list, reading.folders);
            then(*self, std::move(list));
        });
    });
}

// Rescans first, so adoption works from a fresh list rather than one up to 5 s old.
void HostAgentRegistry::adoptExternal(const Uuid& id) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    discoverExternal(
        [id](HostAgentRegistry& r, const std::vector<ExternalAgent>&) { r.adoptFromCache(id); });
}

// An id already adopted does nothing. An agent that is gone or not adoptable is reported as an
// "agent.adopt" error.
void HostAgentRegistry::adoptFromCache(const Uuid& id) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    if (findIn(adopted_, id))
        return;
    const ExternalAgent* found = external_.find(id);
    if (!found) {
        broadcastError("agent.adopt", "external agent " + id.string() + " no longer present");
        return;
    }
    const ExternalAgent& agent = *found;
    // Adoption needs all three: the scan marked the agent adoptable, it has a tty, and its
    // terminal kind is known.
    if (!agent.adoptable || !agent.tty || agent.terminal == TerminalKind::unknown) {
        broadcastError("agent.adopt", agent.name + " is not in a scriptable terminal tab");
        return;
    }
    Log::agent.v("adopting " + agent.name + " on " + *agent.tty);
    registerAdopted(BridgedTerminalSession::create(agent, *agent.tty, bridge_,
                                                   terminalCallbacks(agent.id), options_.bridged));
    // The adopted tab is now left out of the scan: the agent moves from that list to the agents.
    discoverExternal([](HostAgentRegistry& r, std::vector<ExternalAgent> list) {
        r.external_.setLastList(list);
        r.announce(ControlMessage::ExternalAgentList{
            fittedExternal(std::move(list), r.options_.listLimit)});
    });
}

// The codes used here are "agent.spawn" and "agent.adopt"; the message is the raw text.
void HostAgentRegistry::broadcastError(const char* code, const std::string& message) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    announce(ControlMessage::Error{WireError(code, message)});
}

// ---- what every client is told, in order ------------------------------------------------------

void HostAgentRegistry::announce(const ControlMessage& message) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    // The message is copied into the step, which runs now unless a gate is held and otherwise
    // waits in order behind it.
    told_.run([this, message] { broadcast(message); });
}

void HostAgentRegistry::inTurn(std::function<void(HostAgentRegistry&)> step) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    told_.run([this, step = std::move(step)] { step(*this); });
}

// The gate is taken at this call, so anything told after it queues behind it even before
// whenFlushed fires.
void HostAgentRegistry::holdForOutput(const Uuid& id) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    // Opened on the registry's queue, during this call or later while the registry lives.
    subscriptions_.whenFlushed(id, [this, gate = told_.hold()] { told_.open(gate); });
}

} // namespace zelto
