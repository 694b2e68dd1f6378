#include "host/platform/wayland/DataControlPasteboard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

// Against the session's own sway: run inside scripts/with-own-sway.sh. Two pasteboards of this
// process, each on a Wayland connection of its own, are the host and the desktop's other program.
namespace zelto {
namespace {

bool insideSway() {
    return std::getenv("WAYLAND_DISPLAY") && std::getenv("SWAYSOCK");
}

// Waits for `condition` with a generous deadline; false when it never held.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class DataControlPasteboardOnSway : public ::testing::Test {
protected:
    void SetUp() override {
        if (!insideSway())
            GTEST_SKIP() << "not inside a sway session (scripts/with-own-sway.sh)";
        ASSERT_TRUE(DataControlPasteboard::offered());
        host_ = DataControlPasteboard::open();
        other_ = DataControlPasteboard::open();
    }

    std::shared_ptr<DataControlPasteboard> host_;
    std::shared_ptr<DataControlPasteboard> other_;
};

TEST_F(DataControlPasteboardOnSway, TextLargerThanAPipeGoesBothWaysAndEachCopyIsCounted) {
    // More than a pipe holds at once, with characters outside ASCII.
    std::string text;
    while (text.size() < 1024 * 1024)
        text += "caf\xc3\xa9 \xe2\x82\xac " + std::to_string(text.size()) + "\n";

    const auto before = other_->changeCount();
    const auto ours = host_->writeText(text);
    EXPECT_EQ(host_->text(text.size()), text); // from our own offer
    ASSERT_TRUE(eventually([&] { return other_->changeCount() > before; }));
    EXPECT_EQ(other_->text(text.size()), text);
    // Over the caller's limit: nothing, not a cut text.
    EXPECT_EQ(other_->text(text.size() - 1), std::nullopt);
    EXPECT_EQ(other_->image(Pasteboard::ImageType::png, 1 << 20).status,
              Pasteboard::ImageData::Status::absent);

    other_->writeText("from the other program");
    ASSERT_TRUE(eventually([&] { return host_->changeCount() > ours; }));
    EXPECT_EQ(host_->text(1024), "from the other program");
}

TEST_F(DataControlPasteboardOnSway, EveryCopyIsToldToTheChangeCallback) {
    std::atomic<std::int64_t> lastTold{-1};
    host_->onChange([&] { lastTold = host_->changeCount(); });
    const auto before = host_->changeCount();
    other_->writeText("told");
    ASSERT_TRUE(eventually([&] { return lastTold.load() > before; }));
    EXPECT_EQ(lastTold.load(), host_->changeCount());
    // Our own copy is told before the write returns.
    const auto ours = host_->writeText("ours");
    EXPECT_EQ(lastTold.load(), ours);
    host_->onChange(nullptr);
}

TEST_F(DataControlPasteboardOnSway, AnImageIsReadAsOfferedOrRefusedOverTheLimit) {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    for (int i = 0; i < 300 * 1024; ++i)
        png.push_back(static_cast<std::uint8_t>(i * 7));
    const auto before = host_->changeCount();
    other_->writePNG(png);
    ASSERT_TRUE(eventually([&] { return host_->changeCount() > before; }));
    const auto read = host_->image(Pasteboard::ImageType::png, png.size());
    EXPECT_EQ(read.status, Pasteboard::ImageData::Status::ok);
    EXPECT_EQ(read.bytes, png);
    EXPECT_EQ(host_->image(Pasteboard::ImageType::png, 1000).status,
              Pasteboard::ImageData::Status::tooLarge);
    EXPECT_EQ(host_->image(Pasteboard::ImageType::tiff, png.size()).status,
              Pasteboard::ImageData::Status::absent);
    EXPECT_EQ(host_->text(1024), std::nullopt);
}

} // namespace
} // namespace zelto
