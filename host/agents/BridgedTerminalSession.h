#pragma once
// An agent running in a terminal tab the host did not start but has taken over. The host cannot
// read the tab's terminal stream, so while at least one client watches, the session reads the
// tab's text through the terminal bridge every 0.6 s, works out which lines are new since the
// previous reading, hands them on as output (CR LF line ends) and keeps them as scrollback, and
// evaluates the agent's status with the prompt patterns of its adapter. Input is typed into the
// tab through the bridge on the caller's thread; the polling only reads.
//
//   adopted (running) --first subscriber--> polling --last subscriber leaves--> not polling
//   polling: running (new output or output within 2 s) / idle / waitingInput / exited (process
//   gone; new output still shows as running for that poll)
//   terminate(): exited at once, SIGINT now and SIGTERM 3 s later if the process is still there;
//   no more polling, ever.
//
// Threads: `addSubscriber`, `removeSubscriber` and `terminate` hop onto the session's queue
// ("zelto.bridge.session"), where polls (which wait on the bridge), status evaluation and
// callbacks run. The getters take a lock that the queue holds only briefly (callers: the
// registry's queue); `sendPrompt` and `write` wait on the bridge. Callbacks must not wait on the
// session.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/agents/AgentAttention.h"
#include "host/agents/AgentTerminal.h"
#include "host/agents/TerminalBridge.h"
#include "host/base/Clock.h"
#include "host/base/Guarded.h"
#include "host/base/SerialQueue.h"
#include "kit/base/Bytes.h"
#include "kit/base/Date.h"
#include "kit/models/Agents.h"

namespace zelto {

struct BridgedTerminalSessionOptions {
    std::shared_ptr<const Clock> clock = Clock::system();
    std::chrono::milliseconds pollInterval{600};
    // From SIGINT to SIGTERM in terminate().
    std::chrono::milliseconds signalGrace{3000};
};

class BridgedTerminalSession final : public AgentTerminal,
                                     public std::enable_shared_from_this<BridgedTerminalSession> {
public:
    static constexpr std::size_t kScrollbackLimit = 262144;
    // What the first subscriber is shown of the tab.
    static constexpr std::size_t kInitialCharacters = 8192;
    // Lines compared at most when looking for the overlap of two readings.
    static constexpr std::size_t kMaxOverlapLines = 512;
    static constexpr std::size_t kPromptWindow = 512;
    static constexpr std::size_t kPreviewWindow = 4096;
    static constexpr std::chrono::milliseconds kQuietBeforeIdle{2000};
    static constexpr std::chrono::seconds kAttentionSpacing{30};

    using Options = BridgedTerminalSessionOptions;

    // Copies the external agent's id, name, command, pid, terminal and folder; starts nothing.
    // What the tab shows and how its agent fares is reported through `callbacks`.
    static std::shared_ptr<BridgedTerminalSession>
    create(const ExternalAgent& external, std::string tty, std::shared_ptr<TerminalBridge> bridge,
           Callbacks callbacks, Options options = Options());

    const std::int32_t pid;
    const std::string tty;
    const TerminalKind terminal;
    const std::optional<std::string> cwd;
    const std::shared_ptr<TerminalBridge> bridge;
    const AgentAdapter adapter;

    void sendPrompt(const std::string& text) override;
    void write(Bytes data) override;
    // The tab's size is its terminal's.
    void resize(std::int64_t, std::int64_t) override {}
    void terminate() override;

    void addSubscriber() override;
    void removeSubscriber() override;
    // The scrollback read so far.
    Replay replayForSubscriber() override;
    // The same scrollback: the tab's lines as the bridge read them, the latest reading last. The
    // tab is never typed into to catch a watcher up.
    Replay catchUpReplay() override;
    // The tab's program writes to a terminal the host only looks at: its pace is the poll's, a
    // screen at most per poll, and cannot be held back.
    void allowOutputUntil(std::uint64_t) override {}

    AgentStatus status() override;
    Date lastActivity() override;
    Bytes scrollback();
    // The last non-empty line of the recent output, without control sequences.
    std::optional<std::string> previewLine() override;
    std::int32_t processID() const override { return pid; }
    std::optional<std::string> folder() const override { return cwd; }
    // The tab's tty while the agent's process exists.
    std::optional<std::string> occupiedTerminal() override;
    // Whether the agent's process still exists (a pid below 1 counts as gone).
    bool isProcessAlive() const;

    // The lines of `current` that follow what `previous` already showed: the largest run of
    // lines ending `previous` that starts `current` is the overlap. Without any overlap the
    // comparison is tried once more without the previous reading's last line (a prompt line
    // being edited or a status line redrawn), and only then is all of `current` new.
    static std::string newTail(std::string_view previous, std::string_view current);
    // CR LF and lone CR become LF, then every LF becomes CR LF.
    static std::string normalizeLineEnds(std::string_view text);

    ~BridgedTerminalSession() override;

private:
    BridgedTerminalSession(const ExternalAgent& external, std::string tty,
                           std::shared_ptr<TerminalBridge> bridge, Callbacks callbacks,
                           Options options);

    // Queue-only work.
    void startPolling();
    void poll(bool initial);
    void evaluateStatus();
    void setStatus(AgentStatus status);

    Options options_;
    const Callbacks callbacks_; // called on queue_ only
    QueueTimer pollTimer_;
    bool polling_ = false;
    int subscriberCount_ = 0;
    std::string lastSnapshot_;
    std::optional<Clock::MonotonicTime> lastAttention_;
    bool terminated_ = false;

    // Read by the registry from its queue.
    Mutex lock_;
    std::string scrollback_ ZELTO_GUARDED_BY(lock_);
    std::uint64_t handedOn_ ZELTO_GUARDED_BY(lock_) = 0; // bytes handed to onOutput so far
    Clock::MonotonicTime lastOutput_ ZELTO_GUARDED_BY(lock_);
    Date lastOutputDate_ ZELTO_GUARDED_BY(lock_);
    AgentStatus status_ ZELTO_GUARDED_BY(lock_) = AgentStatus::running;

    // Declared last, so destroyed first: no queued work outlives the fields above.
    SerialQueue queue_{"zelto.bridge.session"};
};

} // namespace zelto
