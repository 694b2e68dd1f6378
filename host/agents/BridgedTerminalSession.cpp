/*
 * Turns repeated readings of an adopted tab's text into an output stream. poll reads the tab
 * through the bridge and newTail finds the lines added since the previous reading. The new bytes
 * are appended to the scrollback, counted in handedOn_ and passed to onOutput. Polling runs on the
 * session's queue from the first subscriber until the last one leaves or terminate is called.
 * Scrollback, counter, output times and status sit under lock_, so getters on other threads read
 * them while callbacks run outside the lock.
 */
#include "host/agents/BridgedTerminalSession.h"

#include <signal.h>

#include <cerrno>
#include <vector>

#include "host/base/Guarded.h"
#include "kit/base/Utf8.h"

namespace zelto {

namespace {

// A trailing newline yields an empty last line: "a\nb\n" gives a, b and an empty string. The views
// point into `text`, which must outlive them.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// The largest k (at most 512) for which the last k lines of `previous` are the first k of
// `current`; 0 when there is none.
std::size_t overlap(const std::vector<std::string_view>& previous,
                    const std::vector<std::string_view>& current) {
    // Tries the longest candidate first, so the first match is the largest: previous [x, y, z] and
    // current [y, z, w] fail at k=3 and match at k=2.
    const std::size_t n =
        std::min({previous.size(), current.size(), BridgedTerminalSession::kMaxOverlapLines});
    for (std::size_t k = n; k >= 1; --k) {
        if (std::equal(previous.end() - static_cast<std::ptrdiff_t>(k), previous.end(),
                       current.begin()))
            return k;
    }
    return 0;
}

// Signal 0 only checks for the process; only ESRCH counts as gone, so any other failure, such as
// lacking permission, counts as still present.
bool processGone(std::int32_t pid) {
    return pid >= 1 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

} // namespace

std::string BridgedTerminalSession::newTail(std::string_view previous, std::string_view current) {
    // The first reading has nothing to compare with, so all of it is new.
    if (previous.empty())
        return std::string(current);
    if (current == previous)
        return {};
    auto before = splitLines(previous);
    const auto now = splitLines(current);
    std::size_t k = overlap(before, now);
    if (k == 0 && before.size() > 1) {
        // The last line may have been edited in place (a prompt being typed, a status line
        // redrawn); without it the rest of the screen still lines up.
        before.pop_back();
        k = overlap(before, now);
    }
    std::string tail;
    // Lines after the overlap, joined by LF with no final one: previous "a\nb" and current
    // "a\nb\nc" overlap by 2, giving "c". When every line of current is in the overlap the tail is
    // empty.
    for (std::size_t i = k; i < now.size(); ++i) {
        if (i > k)
            tail += '\n';
        tail += now[i];
    }
    return tail;
}

std::string BridgedTerminalSession::normalizeLineEnds(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            // A CR LF pair counts as one line end, so it is not doubled: "a\r\nb" and "a\rb" both
            // give "a\r\nb".
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            out += "\r\n";
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::shared_ptr<BridgedTerminalSession>
BridgedTerminalSession::create(const ExternalAgent& external, std::string tty,
                               std::shared_ptr<TerminalBridge> bridge, Callbacks callbacks,
                               Options options) {
    // Built with new because the constructor is private; the queued work uses shared_from_this, so
    // the session must be owned by a shared_ptr.
    return std::shared_ptr<BridgedTerminalSession>(new BridgedTerminalSession(
        external, std::move(tty), std::move(bridge), std::move(callbacks), std::move(options)));
}

BridgedTerminalSession::BridgedTerminalSession(const ExternalAgent& external, std::string ttyPath,
                                               std::shared_ptr<TerminalBridge> terminalBridge,
                                               Callbacks callbacks, Options options)
    : AgentTerminal(external.id, external.name, external.command), pid(external.pid),
      tty(std::move(ttyPath)), terminal(external.terminal), cwd(external.cwd),
      bridge(std::move(terminalBridge)),
      adapter(inferAgentAdapter(external.command, AgentKind::pty)), options_(std::move(options)),
      callbacks_(std::move(callbacks)) {
    // A null clock in the options falls back to the system clock, so later clock calls can
    // dereference it.
    if (!options_.clock)
        options_.clock = Clock::system();
    lastOutput_ = options_.clock->monotonicNow();
    lastOutputDate_ = Date::fromTimePoint(options_.clock->wallNow());
}

BridgedTerminalSession::~BridgedTerminalSession() {
    pollTimer_.cancel();
}

void BridgedTerminalSession::sendPrompt(const std::string& text) {
    bridge->sendText(tty, terminal, text, true);
}

void BridgedTerminalSession::write(Bytes data) {
    bridge->sendRaw(tty, terminal, data);
}

void BridgedTerminalSession::addSubscriber() {
    // Only a subscriber arriving while not polling starts it; after terminate none restarts it.
    queue_.async([self = shared_from_this()] {
        ++self->subscriberCount_;
        if (!self->polling_ && !self->terminated_)
            self->startPolling();
    });
}

void BridgedTerminalSession::removeSubscriber() {
    // Extra removals never take the count below zero; at zero the timer stops, and a later
    // subscriber restarts polling with an initial reading.
    queue_.async([self = shared_from_this()] {
        if (self->subscriberCount_ > 0)
            --self->subscriberCount_;
        if (self->subscriberCount_ == 0) {
            self->pollTimer_.cancel();
            self->polling_ = false;
        }
    });
}

void BridgedTerminalSession::terminate() {
    // Set first, so any poll or evaluation already queued does nothing.
    queue_.async([self = shared_from_this()] {
        self->terminated_ = true;
        self->pollTimer_.cancel();
        self->polling_ = false;
        if (self->pid < 1)
            return;
        ::kill(self->pid, SIGINT);
        const std::int32_t target = self->pid;
        self->queue_.after(self->options_.signalGrace, [target] {
            if (::kill(target, 0) == 0)
                ::kill(target, SIGTERM);
        });
        // Reported at once, before the process has necessarily gone; a session with a pid below 1
        // stops polling but keeps its status.
        self->setStatus(AgentStatus::exited);
    });
}

void BridgedTerminalSession::startPolling() {
    // addSubscriber calls this only while polling_ is false, so one timer runs; the tick holds a
    // weak pointer, so a tick after the session is gone does nothing.
    ZELTO_ASSERT_ON_QUEUE(queue_);
    polling_ = true;
    poll(true);
    const std::weak_ptr<BridgedTerminalSession> weak = weak_from_this();
    pollTimer_ = queue_.repeating(options_.pollInterval, options_.pollInterval, [weak] {
        if (auto self = weak.lock())
            self->poll(false);
    });
}

void BridgedTerminalSession::poll(bool initial) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    if (terminated_)
        return;
    // No bridge or no text skips the poll without touching the previous reading or the status.
    auto text = bridge ? bridge->readContents(tty, terminal) : std::nullopt;
    if (!text)
        return;
    // Worked out before lastSnapshot_ is replaced; on the initial poll the tail is unused and the
    // recent screen is shown instead.
    const std::string tail = newTail(lastSnapshot_, *text);
    lastSnapshot_ = *text;
    const auto nowMonotonic = options_.clock->monotonicNow();
    const auto nowDate = Date::fromTimePoint(options_.clock->wallNow());

    if (initial) {
        // The tab's recent text, by characters so no character is cut in two.
        std::string_view shown = *text;
        // Walks back counting only bytes that are not UTF-8 continuation bytes (10xxxxxx), so
        // start lands on the lead byte of the 8192nd character from the end.
        std::size_t characters = 0, start = shown.size();
        while (start > 0 && characters < kInitialCharacters) {
            --start;
            if ((static_cast<unsigned char>(shown[start]) & 0xC0) != 0x80)
                ++characters;
        }
        const std::string bytes = normalizeLineEnds(shown.substr(start));
        bool wasEmpty;
        {
            LockGuard guard(lock_);
            wasEmpty = scrollback_.empty();
            scrollback_ = bytes;
            // Only a session with no scrollback yet counts and hands on these bytes; after a
            // restart the scrollback is replaced but nothing is handed on, so handedOn_ keeps
            // matching what onOutput received.
            if (wasEmpty)
                handedOn_ += bytes.size();
            lastOutput_ = nowMonotonic;
            lastOutputDate_ = nowDate;
        }
        // Called after the lock is released, so a callback that calls a getter does not wait on a
        // lock this thread holds.
        if (wasEmpty && !bytes.empty() && callbacks_.onOutput)
            callbacks_.onOutput(bytesFrom(bytes));
        evaluateStatus();
        return;
    }
    // No new lines, but the status is still re-evaluated; this is how quiet turns into idle or
    // waitingInput.
    if (tail.empty()) {
        evaluateStatus();
        return;
    }
    // newTail leaves off the final line end, so each batch gains one: tail "c" becomes "c\r\n".
    const std::string bytes = normalizeLineEnds(tail) + "\r\n";
    {
        LockGuard guard(lock_);
        scrollback_ += bytes;
        handedOn_ += bytes.size();
        // Keeps the newest 262144 bytes; handedOn_ is not reduced, so replay positions keep
        // counting all output handed on.
        if (scrollback_.size() > kScrollbackLimit)
            scrollback_.erase(0, scrollback_.size() - kScrollbackLimit);
        lastOutput_ = nowMonotonic;
        lastOutputDate_ = nowDate;
    }
    // Set before onOutput so the status change comes before the chunk.
    setStatus(AgentStatus::running);
    if (callbacks_.onOutput)
        callbacks_.onOutput(bytesFrom(bytes));
    evaluateStatus();
}

void BridgedTerminalSession::evaluateStatus() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    if (terminated_)
        return;
    // Checked before the quiet period, so a gone process shows exited even right after output.
    if (processGone(pid)) {
        setStatus(AgentStatus::exited);
        return;
    }
    std::string recent;
    Clock::MonotonicTime lastOutput;
    {
        LockGuard guard(lock_);
        recent =
            scrollback_.substr(scrollback_.size() - std::min(kPromptWindow, scrollback_.size()));
        lastOutput = lastOutput_;
    }
    const auto now = options_.clock->monotonicNow();
    // Output 1.5 s ago keeps it running; at 2 s or later the prompt patterns decide.
    if (now - lastOutput < kQuietBeforeIdle) {
        setStatus(AgentStatus::running);
        return;
    }
    const std::string text = AgentAttention::stripControls(sanitizeUtf8(recent));
    // An adapter without a prompt pattern can only turn idle once quiet.
    if (!AgentAttention::regex(adapter)) {
        setStatus(AgentStatus::idle);
        return;
    }
    if (!AgentAttention::matches(adapter, text)) {
        setStatus(AgentStatus::idle);
        return;
    }
    setStatus(AgentStatus::waitingInput);
    // lastAttention_ is never reset when the agent turns idle, so a new wait within 30 s of the
    // last attention goes unannounced.
    if (!lastAttention_ || now - *lastAttention_ >= kAttentionSpacing) {
        lastAttention_ = now;
        if (callbacks_.onAttention)
            callbacks_.onAttention(
                displayName, AgentAttention::lastNonEmptyLine(text).value_or("waiting for input"));
    }
}

void BridgedTerminalSession::setStatus(AgentStatus status) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    {
        // Compared and stored under the lock; the callback runs after release and only on a real
        // change.
        LockGuard guard(lock_);
        if (status_ == status)
            return;
        status_ = status;
    }
    if (callbacks_.onStatusChange)
        callbacks_.onStatusChange(status);
}

AgentStatus BridgedTerminalSession::status() {
    LockGuard guard(lock_);
    return status_;
}

Date BridgedTerminalSession::lastActivity() {
    LockGuard guard(lock_);
    return lastOutputDate_;
}

BridgedTerminalSession::Replay BridgedTerminalSession::replayForSubscriber() {
    LockGuard guard(lock_);
    // Bytes and handedOn_ are read under one lock, so output counted after `end` is new to the
    // subscriber.
    return Replay{bytesFrom(scrollback_), handedOn_};
}

BridgedTerminalSession::Replay BridgedTerminalSession::catchUpReplay() {
    return replayForSubscriber();
}

Bytes BridgedTerminalSession::scrollback() {
    LockGuard guard(lock_);
    return bytesFrom(scrollback_);
}

std::optional<std::string> BridgedTerminalSession::previewLine() {
    std::string recent;
    {
        LockGuard guard(lock_);
        // The 4096-byte cut can split a multi-byte character, which makes the text invalid UTF-8
        // and sends it through the Latin-1 path.
        recent =
            scrollback_.substr(scrollback_.size() - std::min(kPreviewWindow, scrollback_.size()));
    }
    // Latin-1 never fails: every byte is a character.
    if (!isValidUtf8(recent))
        recent = latin1ToUtf8(recent);
    return AgentAttention::lastNonEmptyLine(AgentAttention::stripControls(recent));
}

std::optional<std::string> BridgedTerminalSession::occupiedTerminal() {
    // Nothing once the process is gone or the pid is below 1.
    if (!isProcessAlive())
        return std::nullopt;
    return tty;
}

bool BridgedTerminalSession::isProcessAlive() const {
    return pid >= 1 && !processGone(pid);
}

} // namespace zelto
