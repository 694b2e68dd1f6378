// What a download costs the host while its client reads slowly, over a real connection with the
// real file engine: a download that waits for its client must sleep while it waits, so the CPU
// it takes grows with the bytes it moves, not with the time the client takes to read them. A
// download step that wakes itself at once (a resume mark it is already under, a wait that never
// waits) spins a core for as long as the download lasts: many times the bound below.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "host/runtime/ClientConnection.h"
#include "host/services/files/LocalFileTransfer.h"
#include "host/services/files/Sha256.h"
#include "kit/protocol/ControlCoder.h"
#include "kit/protocol/FileChunk.h"
#include "tests/host/runtime/ConnectionHarness.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace zelto {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The client takes this many bytes of file a second, through a small receive buffer.
constexpr double kSlowReaderBytesPerSecond = 250'000;
constexpr int kSlowReaderBuffer = 16 * 1024;
constexpr std::size_t kSlowDownloadSize = 512 << 10;
// CPU time of the whole process (host and this client) per MiB moved. The sanitized build takes
// about a quarter of a second; a step that spins takes about a second for every second of the
// download: four per MiB at this pace (2.6 to 5.7 measured at twice this pace).
constexpr double kCpuSecondsPerMiB = 1.5;

double processCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

class DownloadCpuTest : public ::testing::Test {
protected:
    test::LogCapture log;
    test::FakeServiceBundle bundle;
    test::ConnectionHarness harness{bundle};
    test::TempDir dir{"zelto-download-cpu"};
};

TEST_F(DownloadCpuTest, ADownloadToASlowReaderSleepsWhileItWaits) {
    Bytes content(kSlowDownloadSize);
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
    const auto path = dir.path() / "slow.bin";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));

    auto peer = harness.connect();
    ASSERT_TRUE(harness.authenticate(peer));
    peer->setReceiveBuffer(kSlowReaderBuffer);
    auto engine = std::make_shared<LocalFileTransfer>([this] { return dir.path(); });

    const double cpuBefore = processCpuSeconds();
    const auto started = Clock::now();
    engine->sendFile(path.string(), peer.connection);
    Bytes received;
    std::optional<Bytes> digest;
    while (!digest) {
        auto frame = peer->readFrame(10s);
        ASSERT_TRUE(frame) << "the host stopped sending after " << received.size() << " bytes";
        if (frame->type == FrameType::file) {
            auto chunk = FileChunk::decode(frame->payload);
            ASSERT_EQ(chunk.offset, received.size());
            received.insert(received.end(), chunk.data.begin(), chunk.data.end());
            std::this_thread::sleep_for(std::chrono::duration<double>(
                static_cast<double>(chunk.data.size()) / kSlowReaderBytesPerSecond));
            continue;
        }
        ASSERT_EQ(frame->type, FrameType::control);
        const auto message = ControlCoder::decode(frame->payload);
        if (const auto* done = message.as<ControlMessage::FileDone>())
            digest = done->payload.sha256;
    }
    const double cpu = processCpuSeconds() - cpuBefore;
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    EXPECT_TRUE(received == content);
    EXPECT_EQ(*digest, Sha256::of(content));
    const double mib = static_cast<double>(received.size()) / (1 << 20);
    EXPECT_LE(cpu / mib, kCpuSecondsPerMiB)
        << cpu << " s of CPU for " << mib << " MiB in " << took << " s";
}

} // namespace
} // namespace zelto
