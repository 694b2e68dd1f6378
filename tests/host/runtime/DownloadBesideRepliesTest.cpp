// Downloads to a client that reads slowly, beside the replies it asks for, over a real connection
// with the real file engine: the client reads about a megabyte a second through a small receive
// buffer, as a phone's link carries. Every frame keeps its place behind what was queued before
// it, so a pong or a reply may wait only for the bulk the connection lets wait (a fraction of a
// second of the link), never for the rest of the files; and every file still arrives whole, in
// order, with its digest.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/base/SerialQueue.h"
#include "host/runtime/ClientConnection.h"
#include "host/services/files/LocalFileTransfer.h"
#include "host/services/files/Sha256.h"
#include "kit/protocol/ControlCoder.h"
#include "kit/protocol/FileChunk.h"
#include "tests/host/runtime/ConnectionHarness.h"
#include "tests/support/ChannelFlood.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace zelto {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The client's pace: the bytes of each file frame are taken at this rate.
constexpr double kReadBytesPerSecond = 1'000'000;
constexpr int kReceiveBuffer = 16 * 1024;
// Bytes of file the client has before it asks; the rest of the files is still to come then.
constexpr std::size_t kAskAfter = 256 * 1024;
// Far above the bulk a slow link may hold (a tenth of a second of it, plus the socket's share),
// far below what the rest of the files takes at this pace (seconds).
constexpr auto kReplyBound = 1000ms;
constexpr auto kWholeRun = 60s;

Bytes patterned(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    std::uint32_t x = 2463534242u + seed;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return bytes;
}

struct Received {
    std::string name;
    Bytes bytes;
    std::optional<Bytes> digest;
    bool done() const { return digest.has_value(); }
};

class DownloadBesideRepliesTest : public ::testing::Test {
protected:
    test::LogCapture log;
    test::FakeServiceBundle bundle;
    test::ConnectionHarness harness{bundle};
    test::TempDir dir{"zelto-slow-reader"};
};

TEST_F(DownloadBesideRepliesTest, APongAndAReplyOvertakeTheRestOfTheDownloadsOnASlowReader) {
    struct Case {
        const char* what;
        std::vector<std::size_t> files; // sizes, downloaded at once
    };
    const Case cases[] = {
        {"one download", {3 << 20}},
        {"two downloads at once", {3 << 19, 3 << 19}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto peer = harness.connect();
        ASSERT_TRUE(harness.authenticate(peer));
        peer->setReceiveBuffer(kReceiveBuffer);

        std::map<std::string, Bytes> files;
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            const std::string name = "file-" + std::to_string(i) + ".bin";
            files[name] = patterned(c.files[i], static_cast<std::uint8_t>(i));
            std::ofstream(dir.path() / name, std::ios::binary)
                .write(reinterpret_cast<const char*>(files[name].data()),
                       static_cast<std::streamsize>(files[name].size()));
        }
        auto engine = std::make_shared<LocalFileTransfer>([this] { return dir.path(); });
        for (const auto& [name, bytes] : files)
            engine->sendFile((dir.path() / name).string(), peer.connection);

        std::map<Uuid, Received> downloads;
        std::size_t total = 0;
        std::optional<Clock::time_point> pingAt, echoAt;
        std::optional<Clock::duration> pongTook, replyTook;
        bool pongBeforeLastChunk = false, replyBeforeLastChunk = false;
        const auto allDone = [&] {
            return downloads.size() == files.size() &&
                   std::all_of(downloads.begin(), downloads.end(),
                               [](const auto& d) { return d.second.done(); });
        };
        const auto deadline = Clock::now() + kWholeRun;
        while (!allDone()) {
            ASSERT_LT(Clock::now(), deadline) << total << " bytes of file arrived";
            auto frame = peer->readFrame(5s);
            ASSERT_TRUE(frame) << "the host stopped sending after " << total << " bytes of file";
            if (frame->type == FrameType::file) {
                auto chunk = FileChunk::decode(frame->payload);
                auto& d = downloads[chunk.transferID];
                ASSERT_FALSE(d.done());
                // In file order, each chunk where the one before it ended.
                ASSERT_EQ(chunk.offset, d.bytes.size());
                d.bytes.insert(d.bytes.end(), chunk.data.begin(), chunk.data.end());
                total += chunk.data.size();
                std::this_thread::sleep_for(std::chrono::duration<double>(
                    static_cast<double>(chunk.data.size()) / kReadBytesPerSecond));
                if (!pingAt && total >= kAskAfter) {
                    peer->sendFrame(FrameType::ping, Bytes{1, 2, 3});
                    pingAt = Clock::now();
                }
                continue;
            }
            if (frame->type == FrameType::pong) {
                ASSERT_TRUE(pingAt);
                EXPECT_EQ(frame->payload, (Bytes{1, 2, 3}));
                pongTook = Clock::now() - *pingAt;
                pongBeforeLastChunk = total < std::size_t(3 << 20);
                peer->sendControl(ControlMessage::EchoRequest{EchoProbe{7, 1, {}}});
                echoAt = Clock::now();
                continue;
            }
            ASSERT_EQ(frame->type, FrameType::control);
            const auto message = ControlCoder::decode(frame->payload);
            if (const auto* offer = message.as<ControlMessage::FileOffer>()) {
                downloads[offer->payload.transferID].name = offer->payload.fileName;
            } else if (const auto* done = message.as<ControlMessage::FileDone>()) {
                downloads[done->payload.transferID].digest = done->payload.sha256;
            } else if (const auto* echo = message.as<ControlMessage::EchoReply>()) {
                ASSERT_TRUE(echoAt);
                EXPECT_EQ(echo->payload.seq, 7u);
                replyTook = Clock::now() - *echoAt;
                replyBeforeLastChunk = total < std::size_t(3 << 20);
            }
        }
        using std::chrono::duration_cast;
        using std::chrono::milliseconds;
        ASSERT_TRUE(pongTook && replyTook) << "no pong or no reply before the downloads ended";
        EXPECT_LE(*pongTook, kReplyBound)
            << "the pong took " << duration_cast<milliseconds>(*pongTook).count() << " ms";
        EXPECT_LE(*replyTook, kReplyBound)
            << "the reply took " << duration_cast<milliseconds>(*replyTook).count() << " ms";
        EXPECT_TRUE(pongBeforeLastChunk && replyBeforeLastChunk)
            << "the answers waited for every chunk";
        for (const auto& [id, d] : downloads) {
            SCOPED_TRACE(d.name);
            ASSERT_TRUE(files.count(d.name));
            EXPECT_TRUE(d.bytes == files[d.name]) << d.bytes.size() << " bytes arrived";
            EXPECT_EQ(*d.digest, Sha256::of(files[d.name]));
        }
    }
}

// A terminal printing without pause beside a download, to the same slow reader: the terminal's
// channel sends as its output does, waiting for half its window to be free before it goes on.
// While both run, each gets a fair part of what the client reads (a single queue served whoever
// refilled first: the download, always), and the download still arrives whole.
TEST_F(DownloadBesideRepliesTest, ATerminalPrintingBesideADownloadGetsItsShare) {
    auto peer = harness.connect();
    ASSERT_TRUE(harness.authenticate(peer));
    peer->setReceiveBuffer(kReceiveBuffer);
    const auto file = patterned(1 << 20, 9);
    std::ofstream(dir.path() / "log.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));

    // The terminal: on a queue of its own, as a producer of output is.
    test::ChannelFlood terminal(peer.connection->openChannel(SinkChannel::Kind::watched),
                                peer.connection->queue(), FrameType::terminal, 0x54);

    auto engine = std::make_shared<LocalFileTransfer>([this] { return dir.path(); });
    engine->sendFile((dir.path() / "log.bin").string(), peer.connection);

    Bytes got;
    std::size_t terminalBytes = 0; // while the download ran: from its first chunk to its end
    bool done = false;
    const auto deadline = Clock::now() + kWholeRun;
    while (!done) {
        ASSERT_LT(Clock::now(), deadline) << got.size() << " bytes of file arrived";
        auto frame = peer->readFrame(5s);
        ASSERT_TRUE(frame) << "the host stopped sending after " << got.size() << " bytes of file";
        std::this_thread::sleep_for(std::chrono::duration<double>(
            static_cast<double>(frame->payload.size()) / kReadBytesPerSecond));
        if (frame->type == FrameType::terminal) {
            if (!got.empty())
                terminalBytes += frame->payload.size();
            continue;
        }
        if (frame->type == FrameType::file) {
            auto chunk = FileChunk::decode(frame->payload);
            ASSERT_EQ(chunk.offset, got.size());
            got.insert(got.end(), chunk.data.begin(), chunk.data.end());
            continue;
        }
        ASSERT_EQ(frame->type, FrameType::control);
        const auto message = ControlCoder::decode(frame->payload);
        if (const auto* end = message.as<ControlMessage::FileDone>()) {
            EXPECT_EQ(got.size(), file.size()) << "the end overtook the chunks";
            EXPECT_EQ(end->payload.sha256, Sha256::of(file));
            done = true;
        }
    }
    terminal.stop();
    EXPECT_TRUE(got == file);
    // Alone, each would take all of the link; together each has at least a third of it.
    const double share =
        static_cast<double>(terminalBytes) / static_cast<double>(terminalBytes + got.size());
    EXPECT_GE(share, 0.35) << terminalBytes << " bytes of terminal beside " << got.size();
    EXPECT_LE(share, 0.65) << terminalBytes << " bytes of terminal beside " << got.size();
}

} // namespace
} // namespace zelto
