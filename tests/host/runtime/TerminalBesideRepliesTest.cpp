// A terminal that prints more than its watchers' links carry, over real connections from the
// real agent registry and a real pseudo-terminal: the host reads the terminal only as fast as
// its watchers take the output, so the program waits on its own writes while a client reads
// slowly, and a pong or a reply sent after the output waits only for the little the connection
// lets wait. The output still arrives whole and in order, a flood larger than any backlog a
// connection may hold leaves the session open, and a watcher that reads nothing holds the
// program only a moment and never holds back a watcher that keeps up.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/agents/HostAgentRegistry.h"
#include "host/agents/StandInAgents.h"
#include "kit/protocol/ControlCoder.h"
#include "kit/protocol/TerminalPayload.h"
#include "tests/host/runtime/ConnectionHarness.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace zelto {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

// The slow client's pace, and its small receive buffer (no smaller than a loopback segment,
// below which TCP itself stalls for a fifth of a second at a time).
constexpr double kReadBytesPerSecond = 1'000'000;
constexpr int kReceiveBuffer = 64 * 1024;
// Output the client has before it asks; most of the output is still to come then.
constexpr std::size_t kAskAfter = 256 * 1024;
// Far above what the connection lets wait on a slow link (a tenth of a second of it, the
// socket's share and a chunk), far below what the rest of the output takes at this pace.
constexpr auto kReplyBound = 1000ms;

// What `seq 1 last` prints through a terminal, which ends each line with CR LF.
std::string seqOutput(int last) {
    std::string out;
    for (int i = 1; i <= last; ++i)
        out += std::to_string(i) + "\r\n";
    return out;
}

// What the process has written so far (its `wchar`); nothing once it has ended.
std::optional<std::uint64_t> bytesWritten(std::int32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value)
        if (key == "wchar:")
            return value;
    return std::nullopt;
}

double processSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

class TerminalBesideRepliesTest : public ::testing::Test {
protected:
    void SetUp() override {
        HostAgentRegistry::Options options;
        options.pty.shell = "/bin/sh";
        options.discoveryHome = dir.path();
        registry = std::make_shared<HostAgentRegistry>(
            bundle.trustStore, std::make_shared<StandInAgentCatalog>(),
            std::make_shared<StandInHostExtrasStore>(), std::make_shared<StandInTerminalBridge>(),
            options);
    }
    void TearDown() override { registry->stop(); }

    // Starts the command as an agent; its id once it is listed.
    Uuid spawn(const std::string& name, const std::string& command) {
        return spawned(name, command).id;
    }
    AgentDescriptor spawned(const std::string& name, const std::string& command) {
        registry->handle(AgentCommand{AgentCommand::Spawn{{name, command, "/", {}}}}, {});
        for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
            std::promise<std::optional<AgentDescriptor>> listed;
            registry->currentList([&](std::vector<AgentDescriptor> list) {
                std::optional<AgentDescriptor> found;
                for (const auto& d : list)
                    if (d.name == name)
                        found = d;
                listed.set_value(found);
            });
            if (auto found = listed.get_future().get())
                return *found;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "agent " << name << " was never listed";
        return {};
    }
    test::Peer watcher(const Uuid& id) {
        auto peer = harness.connect();
        EXPECT_TRUE(harness.authenticate(peer));
        registry->handle(AgentCommand{AgentCommand::Subscribe{id}}, peer.connection);
        return peer;
    }
    void start(const Uuid& id) {
        registry->handle(AgentCommand{AgentCommand::Prompt{id, "go"}}, {});
    }

    test::LogCapture log;
    test::FakeServiceBundle bundle;
    test::ConnectionHarness harness{bundle};
    test::TempDir dir{"zelto-terminal-flood"};
    std::shared_ptr<HostAgentRegistry> registry;
};

// Terminal output of that agent from one frame; false for any other frame.
bool appendOutput(const Frame& frame, const Uuid& id, std::string& out) {
    if (frame.type != FrameType::terminal)
        return false;
    const auto payload = TerminalPayload::decode(frame.payload);
    EXPECT_EQ(payload.agentID, id);
    out.append(asStringView(payload.data));
    return true;
}

TEST_F(TerminalBesideRepliesTest, APongAndAReplyOvertakeAFloodOnASlowReaderThatGetsItAll) {
    const auto id = spawn("flood", "read go; seq 1 300000");
    auto peer = watcher(id);
    peer->setReceiveBuffer(kReceiveBuffer);
    start(id);
    // The typed line is echoed, then the program's output follows.
    const std::string expected = "go\r\n" + seqOutput(300000);

    std::string text;
    std::optional<Clock::time_point> pingAt, echoAt;
    std::optional<Clock::duration> pongTook, replyTook;
    bool answeredBeforeTheEnd = false;
    const auto deadline = Clock::now() + 60s;
    while (text.size() < expected.size() || !replyTook) {
        ASSERT_LT(Clock::now(), deadline) << text.size() << " bytes of output arrived";
        auto frame = peer->readFrame(5s);
        ASSERT_TRUE(frame) << "the host stopped sending after " << text.size() << " bytes";
        const auto before = text.size();
        if (appendOutput(*frame, id, text)) {
            std::this_thread::sleep_for(std::chrono::duration<double>(
                static_cast<double>(text.size() - before) / kReadBytesPerSecond));
            if (!pingAt && text.size() >= kAskAfter) {
                peer->sendFrame(FrameType::ping, Bytes{4, 5, 6});
                pingAt = Clock::now();
            }
            continue;
        }
        if (frame->type == FrameType::pong) {
            ASSERT_TRUE(pingAt);
            pongTook = Clock::now() - *pingAt;
            peer->sendControl(ControlMessage::EchoRequest{EchoProbe{9, 1, {}}});
            echoAt = Clock::now();
            continue;
        }
        ASSERT_EQ(frame->type, FrameType::control);
        if (const auto echo =
                ControlCoder::decode(frame->payload).as<ControlMessage::EchoReply>()) {
            ASSERT_TRUE(echoAt);
            replyTook = Clock::now() - *echoAt;
            answeredBeforeTheEnd = text.size() < expected.size();
        }
    }
    ASSERT_TRUE(pongTook);
    EXPECT_LE(*pongTook, kReplyBound)
        << "the pong took " << duration_cast<milliseconds>(*pongTook).count() << " ms";
    EXPECT_LE(*replyTook, kReplyBound)
        << "the reply took " << duration_cast<milliseconds>(*replyTook).count() << " ms";
    EXPECT_TRUE(answeredBeforeTheEnd) << "the answers waited for all the output";
    // Whole and in order, nothing twice.
    EXPECT_EQ(text.size(), expected.size());
    EXPECT_TRUE(text == expected)
        << "the output differs at byte "
        << std::mismatch(text.begin(), text.end(), expected.begin(), expected.end()).first -
               text.begin();
}

TEST_F(TerminalBesideRepliesTest, AFloodBeyondTheBacklogLimitKeepsTheSessionAndIdlesWhileHeld) {
    // More than a client may have waiting before it is closed as too far behind, and more than
    // the sockets' buffers hold besides.
    constexpr std::size_t kFlood = 72'000'000;
    static_assert(kFlood > ClientConnection::kMaxBacklog + 4 * 1024 * 1024);
    // The shell hands its process to the program, whose writes are seen in /proc.
    const auto agent =
        spawned("zeros", "read go; exec head -c " + std::to_string(kFlood) + " /dev/zero");
    const auto id = agent.id;
    const std::int32_t pid = agent.pid.value_or(0);
    auto peer = watcher(id);
    peer->setReceiveBuffer(kReceiveBuffer);
    start(id);

    // The client reads nothing: the program stops writing, held by the host (or ended, when the
    // host read it all into the connection).
    auto last = bytesWritten(pid);
    for (; last;) {
        std::this_thread::sleep_for(100ms);
        const auto now = bytesWritten(pid);
        if (now == last)
            break;
        last = now;
    }
    EXPECT_LT(last.value_or(kFlood), kFlood / 2) << "the program was not held";
    // Holding it costs nothing (looked at only while it is still held: a client that reads
    // nothing holds the program for a couple of seconds).
    const double cpuBefore = processSeconds();
    std::this_thread::sleep_for(500ms);
    const double held = processSeconds() - cpuBefore;
    if (bytesWritten(pid) == last) {
        EXPECT_LT(held, 0.1) << "the host worked " << held << " s of the half second it waited";
    }

    // A client that goes on reading nothing stops holding it: the program runs to its end.
    for (const auto deadline = Clock::now() + 60s; bytesWritten(pid);) {
        ASSERT_LT(Clock::now(), deadline) << "the program stayed held";
        std::this_thread::sleep_for(100ms);
    }

    // Then it reads as fast as it can: what it is sent is the program's output, it missed what
    // the host read while it slept, and the session is still there to answer.
    peer->setReceiveBuffer(4 * 1024 * 1024);
    peer->sendFrame(FrameType::ping, Bytes{1});
    std::size_t received = 0, zeros = 0;
    std::string echo; // the typed line
    bool ponged = false;
    while (!ponged) {
        auto frame = peer->readFrame(5s);
        ASSERT_TRUE(frame) << "the stream ended or stalled after " << received << " bytes";
        if (frame->type == FrameType::pong)
            ponged = true;
        if (frame->type != FrameType::terminal)
            continue;
        const auto payload = TerminalPayload::decode(frame->payload);
        ByteView data = payload.data;
        while (echo.size() < 4 && !data.empty()) {
            echo.push_back(static_cast<char>(data[0]));
            data = data.subspan(1);
        }
        // Compared a block at a time: a byte at a time is slow under the sanitizers.
        static const Bytes kZeros(1 << 20);
        for (std::size_t at = 0; at < data.size(); at += kZeros.size()) {
            const auto n = std::min(kZeros.size(), data.size() - at);
            if (std::memcmp(data.data() + at, kZeros.data(), n) == 0)
                zeros += n;
        }
        received += data.size();
    }
    EXPECT_EQ(echo, "go\r\n");
    EXPECT_EQ(zeros, received);
    EXPECT_LT(received, kFlood / 2);
    EXPECT_FALSE(peer.events->count("closed") > 0);
}

TEST_F(TerminalBesideRepliesTest, EveryWatcherThatReadsGetsEveryByteAtTheSlowestOnesPace) {
    constexpr int kLines = 200000;
    const auto id = spawn("flood", "read go; seq 1 " + std::to_string(kLines));
    std::vector<test::Peer> peers;
    for (int i = 0; i < 4; ++i)
        peers.push_back(watcher(id));
    auto& slow = peers.back();
    slow->setReceiveBuffer(kReceiveBuffer);
    start(id);
    const std::string expected = "go\r\n" + seqOutput(kLines);

    // Each reads on a thread of its own, three as fast as they can and one at a phone's pace.
    std::vector<std::future<std::string>> reads;
    for (auto& peer : peers)
        reads.push_back(std::async(std::launch::async, [&, paced = &peer == &slow] {
            std::string text;
            for (const auto deadline = Clock::now() + 60s;
                 text.size() < expected.size() && Clock::now() < deadline;) {
                auto frame = peer->readFrame(5s);
                if (!frame)
                    break;
                const auto before = text.size();
                if (appendOutput(*frame, id, text) && paced)
                    std::this_thread::sleep_for(std::chrono::duration<double>(
                        static_cast<double>(text.size() - before) / kReadBytesPerSecond));
            }
            return text;
        }));
    for (std::size_t i = 0; i < reads.size(); ++i) {
        const auto text = reads[i].get();
        EXPECT_EQ(text.size(), expected.size()) << "watcher " << i;
        EXPECT_TRUE(text == expected)
            << "watcher " << i << " differs at byte "
            << std::mismatch(text.begin(), text.end(), expected.begin(), expected.end()).first -
                   text.begin();
    }
}

TEST_F(TerminalBesideRepliesTest, AWatcherThatReadsNothingHoldsBackNeitherTheTerminalNorOthers) {
    const auto id = spawn("flood", "read go; seq 1 300000");
    auto fast = watcher(id);
    auto slow = watcher(id);
    slow->setReceiveBuffer(kReceiveBuffer);
    start(id);
    const std::string expected = "go\r\n" + seqOutput(300000);

    // The fast client gets everything, whole and in order, while the slow one reads nothing.
    std::string fastText;
    const auto deadline = Clock::now() + 60s;
    while (fastText.size() < expected.size()) {
        ASSERT_LT(Clock::now(), deadline) << fastText.size() << " bytes arrived";
        auto frame = fast->readFrame(5s);
        ASSERT_TRUE(frame) << "the fast watcher was held back after " << fastText.size()
                           << " bytes";
        appendOutput(*frame, id, fastText);
    }
    EXPECT_TRUE(fastText == expected);

    // The slow one has little waiting for it: its pong comes soon once it reads at its pace.
    slow->sendFrame(FrameType::ping, Bytes{7});
    const auto pingAt = Clock::now();
    std::optional<Clock::duration> pongTook;
    std::string slowText;
    const auto tail = expected.substr(expected.size() - 100'000);
    while (!(pongTook && slowText.ends_with(tail))) {
        ASSERT_LT(Clock::now(), deadline) << slowText.size() << " bytes reached the slow watcher";
        auto frame = slow->readFrame(5s);
        ASSERT_TRUE(frame) << "the slow watcher was not caught up";
        const auto before = slowText.size();
        if (appendOutput(*frame, id, slowText))
            std::this_thread::sleep_for(std::chrono::duration<double>(
                static_cast<double>(slowText.size() - before) / kReadBytesPerSecond));
        else if (frame->type == FrameType::pong)
            pongTook = Clock::now() - pingAt;
    }
    EXPECT_LE(*pongTook, kReplyBound)
        << "the pong took " << duration_cast<milliseconds>(*pongTook).count() << " ms";
    // It missed the middle: it was sent the scrollback once it had caught up.
    EXPECT_LT(slowText.size(), expected.size());
    EXPECT_TRUE(slowText.starts_with("go\r\n1\r\n2\r\n"));
}

} // namespace
} // namespace zelto
