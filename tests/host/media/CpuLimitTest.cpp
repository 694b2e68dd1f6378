#include "host/media/FrameConverter.h"
#include "host/media/VideoEncoder.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <map>
#include <vector>

#include "tests/support/NarrowedThread.h"

namespace zelto {
namespace {

std::size_t threadsOfThisProcess() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// The threads a scaling converter and an H.264 encoder start between them, made and used on a
// thread narrowed to `cpus` CPUs.
std::size_t threadsStartedOn(std::size_t cpus) {
    std::size_t started = 0;
    test::onNarrowedThread(cpus, [&] {
        const std::size_t before = threadsOfThisProcess();
        // A picture twice the stream's size: the scaler, not the straight copy, converts it.
        std::vector<std::uint8_t> pixels(640 * 480 * 4 + kCapturedImageSlack, 0x80);
        FrameConverter converter(320, 240);
        VideoEncoder encoder(320, 240, VideoCodec::h264, 30, 0.5, {});
        const auto picture = converter.convert(CapturedImage{pixels.data(), 640, 480, 640 * 4, 0});
        ASSERT_TRUE(picture);
        encoder.encode(picture.get(), 1'000'000);
        started = threadsOfThisProcess() - before;
    });
    return started;
}

// A host limited to a few CPUs scales and encodes with threads for those CPUs, not the machine's:
// on one CPU each works on its caller's thread alone, and the more CPUs it may use (up to the
// four it takes at most), the more threads it starts.
TEST(CpuLimit, TheConverterAndTheEncoderStartThreadsForTheCpusTheHostMayUse) {
    const std::size_t allowed = test::allowedCpus().size();
    std::map<std::size_t, std::size_t> started;
    for (const std::size_t cpus : {std::size_t{1}, std::size_t{2}, std::size_t{4}})
        if (cpus <= allowed)
            started[cpus] = threadsStartedOn(cpus);
    EXPECT_EQ(started.at(1), 0u);
    for (auto fewer = started.begin(), more = std::next(fewer); more != started.end();
         ++fewer, ++more)
        EXPECT_LT(fewer->second, more->second)
            << "on " << fewer->first << " and on " << more->first << " CPUs";
}

} // namespace
} // namespace zelto
