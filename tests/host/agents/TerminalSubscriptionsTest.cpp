// The fan-out of a terminal's output to its watchers, with a fake terminal that hands on a
// program's output up to the mark it is allowed, and fake clients whose channels drain only when
// the test says: who holds the program, every byte to every watcher that drains, a watcher that
// stops reading letting the program go and being brought to the current screen when it reads
// again, replays cut to the channel's room, and what waits for the watchers to have been handed
// all output.
#include "host/agents/TerminalSubscriptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit/protocol/ControlMessage.h"
#include "kit/protocol/TerminalPayload.h"

namespace zelto {
namespace {

constexpr std::size_t kChunk = 4096;
constexpr std::int64_t kWindow = 64 * 1024;

// A program's output: bytes that do not repeat at any short period, so a missed or repeated
// stretch shows.
Bytes programOutput(std::size_t size) {
    Bytes out(size);
    std::uint32_t state = 12345;
    for (auto& byte : out) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>('a' + (state >> 16) % 26);
    }
    return out;
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Empty when a client received exactly the expected bytes; else where they part.
std::string difference(const Bytes& got, const Bytes& expected) {
    if (got == expected)
        return {};
    const auto at = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
    return "got " + std::to_string(got.size()) + " bytes, expected " +
           std::to_string(expected.size()) + ", parting at byte " +
           std::to_string(at.first - got.begin());
}

class FakeTerminal final : public AgentTerminal {
public:
    FakeTerminal() : AgentTerminal(Uuid::random(), "fake", "fake") {}

    void sendPrompt(const std::string&) override {}
    void write(Bytes) override {}
    void resize(std::int64_t, std::int64_t) override {}
    void terminate() override {}
    void addSubscriber() override { ++subscribers; }
    void removeSubscriber() override { --subscribers; }
    // Counts every call: for a full-screen program each one types a redraw request into it.
    Replay replayForSubscriber() override {
        ++subscriberReplays;
        return Replay{subscriberReplay, handed};
    }
    Replay catchUpReplay() override {
        ++catchUps;
        return Replay{screen, handed};
    }
    void allowOutputUntil(std::uint64_t position) override { allowed = position; }
    AgentStatus status() override { return AgentStatus::running; }
    Date lastActivity() override { return {}; }
    std::optional<std::string> previewLine() override { return std::nullopt; }
    std::int32_t processID() const override { return 1; }
    std::optional<std::string> folder() const override { return std::nullopt; }
    std::optional<std::string> occupiedTerminal() override { return std::nullopt; }

    Bytes subscriberReplay;
    Bytes screen;
    std::uint64_t allowed = kInitialOutputAllowance;
    // The output handed on so far (what a replay taken now reaches).
    std::uint64_t handed = 0;
    int subscribers = 0;
    int subscriberReplays = 0;
    int catchUps = 0;
};

// A client's connection: each watcher's channel queues what it is handed until the test drains
// it. Its sink-wide counts are the channel's, so a sink-level sender sees the same link.
class FakeClient final : public StreamOutputSink, public std::enable_shared_from_this<FakeClient> {
public:
    FakeClient(std::int64_t window, const std::int64_t& now)
        : window_(window), now_(now), lastDrain_(now) {}

    void send(const ControlMessage& message) override { messages.emplace_back(message.name()); }
    void sendFrame(FrameType type, Bytes payload, bool) override {
        EXPECT_EQ(type, FrameType::terminal);
        const auto size = static_cast<std::int64_t>(payload.size());
        if (size > window_ - queued_)
            ++framesBeyondRoom;
        queued_ += size;
        const auto decoded = TerminalPayload::decode(payload);
        frames.push_back(decoded.data);
        received.insert(received.end(), decoded.data.begin(), decoded.data.end());
    }
    void sendVideo(VideoPacket, bool) override {}
    bool isBackpressured() override { return false; }
    std::int64_t unsentBytes() override { return queued_; }
    std::int64_t bulkWindow() override { return window_; }
    void whenUnsentAtMost(std::int64_t bytes, std::function<void()> resume) override {
        waiters_.push_back({bytes, std::move(resume)});
        wake();
    }
    std::shared_ptr<SinkChannel> openChannel(SinkChannel::Kind kind) override {
        EXPECT_EQ(kind, SinkChannel::Kind::watched);
        ++channelsOpened;
        return std::make_shared<Channel>(shared_from_this());
    }

    // The client reads `bytes` of what waits.
    void drain(std::int64_t bytes) {
        queued_ -= std::min(bytes, queued_);
        lastDrain_ = now_;
        wake();
    }
    std::int64_t queued() const { return queued_; }

    std::vector<std::string> messages;
    std::vector<Bytes> frames;
    Bytes received;
    int framesBeyondRoom = 0;
    int channelsOpened = 0;

private:
    class Channel final : public SinkChannel {
    public:
        explicit Channel(std::shared_ptr<FakeClient> client) : client_(std::move(client)) {}
        void sendFrame(FrameType type, Bytes payload, bool droppable) override {
            client_->sendFrame(type, std::move(payload), droppable);
        }
        void sendVideo(VideoPacket, bool) override {}
        void send(const ControlMessage& message) override { client_->send(message); }
        std::int64_t window() override { return client_->window_; }
        std::int64_t room() override { return client_->window_ - client_->queued_; }
        std::int64_t queuedBytes() override { return client_->queued_; }
        void whenRoom(std::int64_t bytes, std::function<void()> resume) override {
            client_->whenUnsentAtMost(client_->window_ - std::min(bytes, client_->window_),
                                      std::move(resume));
        }
        std::int64_t shareRate() override { return 0; }
        std::int64_t lastDrainMicros() override {
            return client_->queued_ == 0 ? client_->now_ : client_->lastDrain_;
        }

    private:
        std::shared_ptr<FakeClient> client_;
    };

    void wake() {
        for (auto it = waiters_.begin(); it != waiters_.end();) {
            if (queued_ <= it->atMost) {
                auto resume = std::move(it->resume);
                it = waiters_.erase(it);
                resume();
            } else {
                ++it;
            }
        }
    }

    struct Waiter {
        std::int64_t atMost;
        std::function<void()> resume;
    };
    const std::int64_t window_;
    const std::int64_t& now_;
    std::int64_t queued_ = 0;
    std::int64_t lastDrain_;
    std::vector<Waiter> waiters_;
};

// The registry's queue, run by hand: hops and timers wait until the test runs them. The program
// writes `output` as fast as the terminal is allowed, a chunk at a time, each chunk reaching the
// registry through a hop as a terminal's output does.
class TerminalSubscriptionsTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeClient> client(std::int64_t window = kWindow) {
        return std::make_shared<FakeClient>(window, now);
    }

    // The program writes as far as it is allowed; its output is on its way to the registry.
    void write() {
        const auto end = std::min<std::uint64_t>(terminal.allowed, output.size());
        while (terminal.handed < end) {
            const auto n = std::min<std::uint64_t>(kChunk, end - terminal.handed);
            const auto at = output.begin() + static_cast<std::ptrdiff_t>(terminal.handed);
            Bytes chunk(at, at + static_cast<std::ptrdiff_t>(n));
            terminal.handed += n;
            hops.push_back(
                [this, chunk = std::move(chunk)] { subscriptions.forward(terminal.id, chunk); });
        }
    }
    // Runs the program and the queue until nothing more happens without the clients.
    void settle() {
        for (write(); !hops.empty(); write())
            while (!hops.empty()) {
                auto hop = std::move(hops.front());
                hops.pop_front();
                hop();
            }
    }
    // Moves the clock on and runs the timers that came due.
    void advance(std::int64_t micros) {
        now += micros;
        for (bool ran = true; ran;) {
            ran = false;
            for (auto it = timers.begin(); it != timers.end(); ++it)
                if (it->due <= now) {
                    auto work = std::move(it->work);
                    timers.erase(it);
                    work(subscriptions);
                    ran = true;
                    break;
                }
        }
        settle();
    }
    void subscribe(const std::shared_ptr<FakeClient>& c) {
        subscriptions.subscribe(c, terminal.id);
        settle();
    }

    std::int64_t now = 1'000'000'000;
    FakeTerminal terminal;
    Bytes output;
    std::deque<std::function<void()>> hops;
    struct Timer {
        std::int64_t due;
        TerminalSubscriptions::Work work;
    };
    std::vector<Timer> timers;
    // Clients a test holds alive beyond a case of its table.
    std::vector<std::shared_ptr<FakeClient>> keep;
    TerminalSubscriptions subscriptions{
        [this](const Uuid& id) -> AgentTerminal* {
            return id == terminal.id ? &terminal : nullptr;
        },
        [this](TerminalSubscriptions::Work work) -> std::function<void()> {
            return [this, work = std::move(work)] {
                hops.push_back([this, work] { work(subscriptions); });
            };
        },
        [this](std::chrono::microseconds delay, TerminalSubscriptions::Work work) {
            timers.push_back({now + delay.count(), std::move(work)});
        },
        [this] { return now; }};
};

TEST_F(TerminalSubscriptionsTest, AnUnknownAgentIsReportedToTheAskingClientOnly) {
    auto asking = client();
    subscriptions.subscribe(asking, Uuid::random());
    EXPECT_EQ(asking->messages, std::vector<std::string>{"error"});
    EXPECT_EQ(asking->channelsOpened, 0);
    EXPECT_EQ(terminal.subscribers, 0);
}

// How a watcher stops watching.
enum class Leaving { unsubscribes, disconnects };

class HeldTerminalTest : public TerminalSubscriptionsTest,
                         public ::testing::WithParamInterface<Leaving> {};

TEST_P(HeldTerminalTest, IsReleasedWhenItsOnlyWatcherGoes) {
    output = programOutput(1024 * 1024);
    auto watcher = client();
    subscribe(watcher);
    // It reads nothing: the program waits once the watcher's window is full.
    const auto held = terminal.handed;
    EXPECT_LE(held, static_cast<std::uint64_t>(kWindow));
    EXPECT_EQ(terminal.allowed, held);
    EXPECT_EQ(terminal.subscribers, 1);

    if (GetParam() == Leaving::unsubscribes)
        subscriptions.unsubscribe(watcher, terminal.id);
    else
        subscriptions.removeSink(watcher);
    settle();
    EXPECT_EQ(terminal.subscribers, 0);
    EXPECT_EQ(terminal.handed, output.size()) << "the program stayed held";
    const auto got = static_cast<std::ptrdiff_t>(watcher->received.size());
    EXPECT_EQ(difference(watcher->received, Bytes(output.begin(), output.begin() + got)), "");
}

INSTANTIATE_TEST_SUITE_P(Leaving, HeldTerminalTest,
                         ::testing::Values(Leaving::unsubscribes, Leaving::disconnects),
                         [](const auto& info) {
                             return info.param == Leaving::unsubscribes ? "Unsubscribes"
                                                                        : "Disconnects";
                         });

TEST_F(TerminalSubscriptionsTest, FourWatchersDrainingAtTheirOwnPaceEachGetEveryByte) {
    output = programOutput(2 * 1024 * 1024);
    std::vector<std::shared_ptr<FakeClient>> watchers;
    // All four watch before the program prints.
    for (int i = 0; i < 4; ++i) {
        watchers.push_back(client());
        subscriptions.subscribe(watchers.back(), terminal.id);
    }
    // Each reads in its own rhythm; the last pauses for a while now and then, without stalling.
    for (int round = 0; round < 4000 && terminal.handed < output.size(); ++round) {
        watchers[0]->drain(16 * 1024);
        if (round % 2 == 0)
            watchers[1]->drain(32 * 1024);
        if (round % 4 == 0)
            watchers[2]->drain(kWindow);
        if (round % 40 >= 20)
            watchers[3]->drain(kWindow);
        settle();
    }
    for (int round = 0; round < 100; ++round) {
        for (auto& watcher : watchers)
            watcher->drain(kWindow);
        settle();
    }
    for (std::size_t i = 0; i < watchers.size(); ++i) {
        SCOPED_TRACE("watcher " + std::to_string(i));
        EXPECT_EQ(difference(watchers[i]->received, output), "");
        EXPECT_EQ(watchers[i]->framesBeyondRoom, 0);
    }
    EXPECT_EQ(terminal.catchUps, 0);
    EXPECT_EQ(terminal.subscriberReplays, 4);
}

TEST_F(TerminalSubscriptionsTest, AWatcherThatStopsReadingHoldsTheProgramForAboutTwoSeconds) {
    output = programOutput(1024 * 1024);
    auto watcher = client();
    subscribe(watcher);
    const auto held = terminal.handed;
    ASSERT_LT(held, output.size());

    // Nothing but the clock moves: the program is held while the watcher may still be reading.
    advance(TerminalSubscriptions::kStallMicros / 2);
    EXPECT_EQ(terminal.handed, held);
    advance(TerminalSubscriptions::kStallMicros);
    EXPECT_EQ(terminal.handed, output.size()) << "a watcher that reads nothing held the program";
    const auto got = static_cast<std::ptrdiff_t>(watcher->received.size());
    EXPECT_EQ(difference(watcher->received, Bytes(output.begin(), output.begin() + got)), "");
    EXPECT_EQ(terminal.catchUps, 0);
}

TEST_F(TerminalSubscriptionsTest, AWatcherThatReadsAgainGetsTheScreenThenLiveOutputOnce) {
    output = programOutput(1024 * 1024);
    // A screen larger than the window: it goes in several frames.
    for (int i = 0; terminal.screen.size() < 100 * 1024; ++i) {
        const auto line = text("screen line " + std::to_string(i) + "\r\n");
        terminal.screen.insert(terminal.screen.end(), line.begin(), line.end());
    }
    auto reading = client();
    auto asleep = client();
    subscribe(reading);
    subscribe(asleep);
    for (int round = 0; round < 3; ++round) {
        reading->drain(kWindow);
        asleep->drain(kWindow);
        settle();
    }
    // The phone sleeps; the other watcher reads on and so does the program, after a while.
    const auto before = asleep->received;
    for (int round = 0; round < 1000 && terminal.handed < output.size(); ++round) {
        reading->drain(kWindow);
        advance(100'000);
    }
    EXPECT_EQ(terminal.handed, output.size()) << "the sleeping watcher held the program";
    EXPECT_EQ(difference(asleep->received, before), "");

    // It reads again while the program has printed more, some of it still on its way.
    const auto more = programOutput(200 * 1024);
    output.insert(output.end(), more.begin(), more.end());
    reading->drain(kWindow);
    asleep->drain(kWindow);
    write();
    const auto screenAt = terminal.handed;
    ASSERT_GT(screenAt, before.size());
    for (int round = 0; round < 1000 && (reading->queued() > 0 || asleep->queued() > 0 ||
                                         terminal.handed < output.size());
         ++round) {
        settle();
        reading->drain(kWindow);
        asleep->drain(kWindow);
    }
    settle();

    EXPECT_EQ(terminal.catchUps, 1);
    EXPECT_EQ(terminal.subscriberReplays, 2) << "a redraw was asked of the program";
    EXPECT_EQ(difference(reading->received, output), "");
    // What it had, the screen, and the rest once.
    auto expected = before;
    expected.insert(expected.end(), terminal.screen.begin(), terminal.screen.end());
    expected.insert(expected.end(), output.begin() + static_cast<std::ptrdiff_t>(screenAt),
                    output.end());
    EXPECT_EQ(difference(asleep->received, expected), "");
    EXPECT_EQ(asleep->framesBeyondRoom, 0);

    // At rest nothing is timed.
    advance(2 * TerminalSubscriptions::kStallMicros);
    advance(2 * TerminalSubscriptions::kStallMicros);
    EXPECT_TRUE(timers.empty());
}

TEST_F(TerminalSubscriptionsTest, AReplayLargerThanTheRoomGoesInFramesWithinIt) {
    // Printed while nobody watched, and kept by the terminal.
    output = programOutput(TerminalScrollback::kDefaultLimit);
    settle();
    ASSERT_EQ(terminal.handed, output.size());
    terminal.subscriberReplay = output;
    auto watcher = client();
    subscribe(watcher);
    // The program prints on, but waits while the replay does.
    const auto more = programOutput(128 * 1024);
    output.insert(output.end(), more.begin(), more.end());
    settle();
    EXPECT_EQ(terminal.handed, TerminalScrollback::kDefaultLimit)
        << "the program ran on while the replay waited";
    for (int round = 0; round < 100 && watcher->received.size() < output.size(); ++round) {
        watcher->drain(kWindow / 3);
        settle();
    }
    EXPECT_EQ(difference(watcher->received, output), "");
    EXPECT_EQ(watcher->framesBeyondRoom, 0);
    EXPECT_GE(watcher->frames.size(), 4u);
}

// What each watcher had when the waiter ran: everything it received, and what its channel still
// queued.
struct AtFlush {
    bool ran = false;
    std::vector<std::size_t> received;
    std::vector<std::int64_t> queued;
};

std::function<void()> recordFlush(AtFlush& at, std::vector<std::shared_ptr<FakeClient>> watchers) {
    return [&at, watchers = std::move(watchers)] {
        EXPECT_FALSE(at.ran) << "ran twice";
        at.ran = true;
        for (const auto& w : watchers) {
            at.received.push_back(w->received.size());
            at.queued.push_back(w->queued());
        }
    };
}

TEST_F(TerminalSubscriptionsTest, AWaiterRunsOnceEveryDrainingWatcherWasHandedAllOutput) {
    auto fast = client();
    auto slow = client();
    subscribe(fast);
    subscribe(slow);
    output = programOutput(200 * 1024);
    // The slow one sleeps while the program prints everything; then it reads again, lacking
    // more output than its channel takes at once.
    for (int round = 0; round < 1000 && terminal.handed < output.size(); ++round) {
        fast->drain(kWindow);
        advance(100'000);
    }
    ASSERT_EQ(terminal.handed, output.size());
    slow->drain(kWindow);
    settle();
    ASSERT_GT(slow->queued(), 0);
    ASSERT_LT(slow->received.size() + kWindow, output.size());

    AtFlush at;
    subscriptions.whenFlushed(terminal.id, recordFlush(at, {fast, slow}));
    settle();
    EXPECT_FALSE(at.ran) << "ran while a watcher lacked output";
    for (int round = 0; round < 40 && !at.ran; ++round) {
        fast->drain(kWindow);
        slow->drain(kWindow / 4);
        settle();
        advance(TerminalSubscriptions::kStallMicros / 4);
    }
    ASSERT_TRUE(at.ran);
    EXPECT_EQ(at.received, (std::vector<std::size_t>{output.size(), output.size()}));
    EXPECT_EQ(at.queued, (std::vector<std::int64_t>{0, 0}));
    EXPECT_EQ(difference(slow->received, output), "");
}

TEST_F(TerminalSubscriptionsTest, AWatcherThatNoLongerDrainsDoesNotHoldAWaiter) {
    struct Case {
        const char* name;
        std::function<void(const std::shared_ptr<FakeClient>&)> leave;
    } cases[] = {
        {"falls asleep", [&](auto&) { advance(TerminalSubscriptions::kStallMicros + 1); }},
        {"unsubscribes", [&](auto& c) { subscriptions.unsubscribe(c, terminal.id); }},
        {"disconnects", [&](auto& c) { subscriptions.removeSink(c); }},
        {"is forgotten with its agent", [&](auto&) { subscriptions.forget(terminal.id); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        subscriptions.forget(terminal.id);
        hops.clear();
        timers.clear();
        output.clear();
        terminal.handed = 0;
        terminal.allowed = AgentTerminal::kInitialOutputAllowance;
        auto reading = client();
        auto leaving = client();
        subscribe(reading);
        subscribe(leaving);
        output = programOutput(32 * 1024);
        settle();
        ASSERT_EQ(terminal.handed, output.size());
        reading->drain(kWindow);
        ASSERT_GT(leaving->queued(), 0);

        AtFlush at;
        subscriptions.whenFlushed(terminal.id, recordFlush(at, {reading}));
        advance(TerminalSubscriptions::kStallMicros / 2);
        EXPECT_FALSE(at.ran) << "ran while a draining watcher held output";
        c.leave(leaving);
        settle();
        EXPECT_TRUE(at.ran);
        EXPECT_EQ(at.received, std::vector<std::size_t>{output.size()});
    }
}

TEST_F(TerminalSubscriptionsTest, AWaiterWithNothingToWaitForRunsDuringTheCall) {
    output = programOutput(8 * 1024);
    struct Case {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"no output yet", [] {}},
        {"output, no watcher", [&] { settle(); }},
        {"a watcher that has read everything",
         [&] {
             auto watcher = client();
             subscribe(watcher);
             watcher->drain(kWindow);
             settle();
             keep.push_back(watcher);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        bool ran = false;
        subscriptions.whenFlushed(terminal.id, [&] { ran = true; });
        EXPECT_TRUE(ran);
    }
}

} // namespace
} // namespace zelto
