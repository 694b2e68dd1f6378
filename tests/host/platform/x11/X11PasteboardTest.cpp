// The CLIPBOARD selection against a real X server (Xvfb under scripts/test.sh), with xclip as the
// other application: text and PNG both ways, large transfers in pieces, size limits, an owner
// that never answers, the change callback, and the whole clipboard sync over it (TIFF arriving as
// PNG, a copy reaching it through the callback alone). Skips without a display.
#include "host/platform/x11/X11Pasteboard.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "host/media/PasteboardClipboardSync.h"
#include "host/platform/linux/FfmpegImageTranscoder.h"
#include "tests/support/TempDir.h"

namespace zelto {
namespace {

// Asked once: the answer holds for the whole run.
bool displayAvailable() {
    static const bool available = [] {
        const char* d = std::getenv("DISPLAY");
        if (!d || !*d)
            return false;
        int screen = 0;
        xcb_connection_t* c = xcb_connect(nullptr, &screen);
        const bool ok = xcb_connection_has_error(c) == 0;
        xcb_disconnect(c);
        return ok && std::system("command -v xclip >/dev/null 2>&1") == 0;
    }();
    return available;
}

Bytes readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
void writeFile(const std::filesystem::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// xclip copies the file's bytes as `type` and stays in the background as the owner until someone
// else copies; its output must not be tied to ours.
void xclipCopy(const std::filesystem::path& file, const std::string& type) {
    const std::string cmd = "xclip -selection clipboard -t '" + type + "' -i '" + file.string() +
                            "' >/dev/null 2>&1 </dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}
Bytes xclipPaste(const std::filesystem::path& dir, const std::string& type) {
    const auto out = dir / "paste.out";
    const std::string cmd = "timeout 20 xclip -selection clipboard -t '" + type + "' -o > '" +
                            out.string() + "' 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return readFile(out);
}

// Waits (without a time assertion) until the count differs from `from`.
bool waitForChange(Pasteboard& p, std::int64_t from) {
    for (int i = 0; i < 2000 && p.changeCount() == from; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return p.changeCount() != from;
}

Bytes pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<std::uint8_t>(x >> 24);
    }
    return b;
}
// Printable text of n bytes, lines of 80.
std::string longText(std::size_t n) {
    std::string s(n, 'x');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = (i % 81 == 80) ? '\n' : static_cast<char>('a' + (i * 7 + i / 81) % 26);
    return s;
}

// An uncompressed RGB TIFF of the given size, made with libavcodec.
Bytes makeTiff(int width, int height) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_TIFF);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = width;
    ctx->height = height;
    ctx->pix_fmt = AV_PIX_FMT_RGB24;
    ctx->time_base = AVRational{1, 1};
    EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_RGB24;
    frame->width = width;
    frame->height = height;
    av_frame_get_buffer(frame, 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width * 3; ++x)
            frame->data[0][y * frame->linesize[0] + x] = static_cast<std::uint8_t>(x + y);
    avcodec_send_frame(ctx, frame);
    avcodec_send_frame(ctx, nullptr);
    AVPacket* packet = av_packet_alloc();
    Bytes out;
    if (avcodec_receive_packet(ctx, packet) == 0)
        out.assign(packet->data, packet->data + packet->size);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return out;
}

// Records each change callback: the count it saw and the thread it ran on.
struct ChangeLog {
    void attach(Pasteboard& p) {
        p.onChange([this, &p] {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            std::lock_guard lock(mutex);
            seen.push_back({p.changeCount(), name});
            changed.notify_all();
        });
    }
    // Waits (without a time assertion) until a callback saw a count beyond `from`.
    bool waitBeyond(std::int64_t from) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10),
                                [&] { return !seen.empty() && seen.back().first > from; });
    }
    std::vector<std::pair<std::int64_t, std::string>> taken() {
        std::lock_guard lock(mutex);
        return std::exchange(seen, {});
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::int64_t, std::string>> seen;
};

// A pasteboard that passes everything to the real one and counts how often the count is read.
class CountedReads final : public Pasteboard {
public:
    explicit CountedReads(std::shared_ptr<Pasteboard> inner) : inner_(std::move(inner)) {
        inner_->onChange([this] { changed(); });
    }
    ~CountedReads() override { inner_->onChange(nullptr); }
    std::int64_t changeCount() override {
        ++reads;
        return inner_->changeCount();
    }
    std::optional<std::string> text(std::size_t maxBytes) override {
        return inner_->text(maxBytes);
    }
    ImageData image(ImageType type, std::size_t maxBytes) override {
        return inner_->image(type, maxBytes);
    }
    std::int64_t writeText(const std::string& t) override { return inner_->writeText(t); }
    std::int64_t writePNG(const Bytes& png) override { return inner_->writePNG(png); }

    std::atomic<int> reads{0};

private:
    std::shared_ptr<Pasteboard> inner_;
};

class X11PasteboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!displayAvailable())
            GTEST_SKIP() << "no X display with xclip (scripts/test.sh starts Xvfb)";
        pasteboard = X11Pasteboard::open();
    }
    void TearDown() override {
        // Taking the selection ends any xclip still holding it.
        if (pasteboard)
            pasteboard->writeText("done");
    }

    test::TempDir dir;
    std::shared_ptr<X11Pasteboard> pasteboard;
};

TEST_F(X11PasteboardTest, ContentCopiedByAnotherApplicationIsCountedAndReadExactly) {
    using Status = Pasteboard::ImageData::Status;
    const Bytes png = pattern(70000, 1); // the reader takes it as it comes: no PNG check
    struct Case {
        const char* what;
        std::string type;
        Bytes bytes;
    } cases[] = {
        {"short UTF-8 text", "UTF8_STRING", bytesFrom("h\xC3\xA9llo \xF0\x9F\x98\x80 clipboard")},
        {"3 MiB of text, in pieces", "UTF8_STRING", bytesFrom(longText(3 * 1024 * 1024))},
        {"a PNG", "image/png", png},
        {"a PNG of exactly 5 MiB", "image/png", pattern(5242880, 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = pasteboard->changeCount();
        writeFile(dir.path() / "in", c.bytes);
        xclipCopy(dir.path() / "in", c.type);
        ASSERT_TRUE(waitForChange(*pasteboard, before));
        if (c.type == "UTF8_STRING") {
            const auto got = pasteboard->text(16 * 1024 * 1024);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->size(), c.bytes.size());
            EXPECT_TRUE(*got == std::string(c.bytes.begin(), c.bytes.end()));
            EXPECT_EQ(pasteboard->image(Pasteboard::ImageType::png, 1 << 20).status,
                      Status::absent);
        } else {
            const auto got = pasteboard->image(Pasteboard::ImageType::png, 5242880);
            EXPECT_EQ(got.status, Status::ok);
            EXPECT_TRUE(got.bytes == c.bytes) << got.bytes.size() << " bytes";
            EXPECT_EQ(pasteboard->text(1 << 20), std::nullopt);
        }
    }
}

TEST_F(X11PasteboardTest, AnImageOverTheLimitIsTooLargeWithoutReadingItAll) {
    using Status = Pasteboard::ImageData::Status;
    struct Case {
        std::size_t size;
        std::size_t limit;
        Status expected;
    } cases[] = {
        {5242881, 5242880, Status::tooLarge}, // in pieces
        {100000, 99999, Status::tooLarge},    // in one property
        {100000, 100000, Status::ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const auto before = pasteboard->changeCount();
        writeFile(dir.path() / "in", pattern(c.size, 3));
        xclipCopy(dir.path() / "in", "image/png");
        ASSERT_TRUE(waitForChange(*pasteboard, before));
        EXPECT_EQ(pasteboard->image(Pasteboard::ImageType::png, c.limit).status, c.expected);
    }
    // An abandoned transfer does not spoil the next read.
    const auto before = pasteboard->changeCount();
    writeFile(dir.path() / "in", bytesFrom("after"));
    xclipCopy(dir.path() / "in", "UTF8_STRING");
    ASSERT_TRUE(waitForChange(*pasteboard, before));
    EXPECT_EQ(pasteboard->text(100), "after");
}

TEST_F(X11PasteboardTest, WhatWeWriteIsWhatOtherApplicationsPaste) {
    struct Case {
        const char* what;
        bool image;
        Bytes bytes;
        std::string pasteType;
    } cases[] = {
        {"UTF-8 text", false, bytesFrom("caf\xC3\xA9 \xE2\x82\xAC 1"), "UTF8_STRING"},
        {"3 MiB of text, in pieces", false, bytesFrom(longText(3 * 1024 * 1024)), "UTF8_STRING"},
        {"a PNG", true, pattern(300000, 4), "image/png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto count = c.image
                               ? pasteboard->writePNG(c.bytes)
                               : pasteboard->writeText(std::string(c.bytes.begin(), c.bytes.end()));
        // Our own write is already counted: nothing looks new afterwards.
        EXPECT_EQ(pasteboard->changeCount(), count);
        EXPECT_TRUE(xclipPaste(dir.path(), c.pasteType) == c.bytes);
        // And we read our own content back without asking the server.
        if (!c.image) {
            EXPECT_TRUE(pasteboard->text(16 << 20) == std::string(c.bytes.begin(), c.bytes.end()));
        }
    }
    pasteboard->writeText("caf\xC3\xA9");
    EXPECT_EQ(xclipPaste(dir.path(), "STRING"), (Bytes{'c', 'a', 'f', 0xE9}));
    const auto targets = xclipPaste(dir.path(), "TARGETS");
    const std::string listed(targets.begin(), targets.end());
    EXPECT_NE(listed.find("UTF8_STRING"), std::string::npos) << listed;
    EXPECT_NE(listed.find("TARGETS"), std::string::npos) << listed;
}

TEST_F(X11PasteboardTest, AnOwnerThatNeverAnswersCostsAReadOnlyItsTimeout) {
    // A client that takes the selection and then never looks at its events.
    int screen = 0;
    xcb_connection_t* silent = xcb_connect(nullptr, &screen);
    ASSERT_EQ(xcb_connection_has_error(silent), 0);
    const xcb_setup_t* setup = xcb_get_setup(silent);
    const xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
    const xcb_window_t w = xcb_generate_id(silent);
    xcb_create_window(silent, XCB_COPY_FROM_PARENT, w, root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    auto atomReply =
        xcb_intern_atom_reply(silent, xcb_intern_atom(silent, 0, 9, "CLIPBOARD"), nullptr);
    const auto before = pasteboard->changeCount();
    xcb_set_selection_owner(silent, w, atomReply->atom, XCB_CURRENT_TIME);
    free(atomReply);
    xcb_flush(silent);
    ASSERT_TRUE(waitForChange(*pasteboard, before));

    // Two readers at once: both come back empty, neither hangs.
    std::optional<std::string> a, b;
    std::thread other([&] { b = pasteboard->text(100); });
    a = pasteboard->text(100);
    other.join();
    EXPECT_EQ(a, std::nullopt);
    EXPECT_EQ(b, std::nullopt);
    EXPECT_EQ(pasteboard->image(Pasteboard::ImageType::png, 100).status,
              Pasteboard::ImageData::Status::absent);

    // The event thread kept working: a write still takes the selection and is served.
    pasteboard->writeText("mine");
    EXPECT_EQ(xclipPaste(dir.path(), "UTF8_STRING"), bytesFrom("mine"));
    xcb_disconnect(silent);
}

TEST_F(X11PasteboardTest, TheClipboardSyncPushesLocalCopiesAndServesClientContent) {
    std::mutex mutex;
    std::vector<ClipboardPayload> pushed;
    auto sync = std::make_shared<PasteboardClipboardSync>(
        pasteboard, std::make_shared<FfmpegImageTranscoder>(), [&](const ClipboardPayload& p) {
            std::lock_guard lock(mutex);
            pushed.push_back(p);
        });
    auto take = [&] {
        std::lock_guard lock(mutex);
        return std::exchange(pushed, {});
    };

    // A TIFF copied on the desktop goes out as a PNG of the same picture.
    auto before = pasteboard->changeCount();
    writeFile(dir.path() / "in.tiff", makeTiff(32, 20));
    xclipCopy(dir.path() / "in.tiff", "image/tiff");
    ASSERT_TRUE(waitForChange(*pasteboard, before));
    sync->pollNow();
    auto got = take();
    ASSERT_EQ(got.size(), 1u);
    const auto* image = std::get_if<ClipboardContent::Image>(&got[0].content.value);
    ASSERT_NE(image, nullptr);
    FfmpegImageTranscoder transcoder;
    const auto size = transcoder.size(image->png);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 32);
    EXPECT_EQ(size->height, 20);
    EXPECT_EQ(Bytes(image->png.begin(), image->png.begin() + 4), (Bytes{0x89, 'P', 'N', 'G'}));

    // A client's text is what the desktop pastes, and it is not pushed back.
    sync->apply(ClipboardPayload{ClipboardContent{ClipboardContent::Text{"from the phone"}}});
    sync->pollNow();
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(xclipPaste(dir.path(), "UTF8_STRING"), bytesFrom("from the phone"));

    // The next local copy is pushed.
    before = pasteboard->changeCount();
    writeFile(dir.path() / "in.txt", bytesFrom("from the desktop"));
    xclipCopy(dir.path() / "in.txt", "UTF8_STRING");
    ASSERT_TRUE(waitForChange(*pasteboard, before));
    sync->pollNow();
    EXPECT_EQ(take(), (std::vector<ClipboardPayload>{ClipboardPayload{
                          ClipboardContent{ClipboardContent::Text{"from the desktop"}}}}));
}

// Every change is told on the event thread once counted: another application's copy, and our own
// write before the write returns; a cleared callback hears nothing more.
TEST_F(X11PasteboardTest, EveryCountedChangeIsToldOnTheEventThread) {
    ChangeLog changes;
    changes.attach(*pasteboard);
    const auto before = pasteboard->changeCount();
    writeFile(dir.path() / "in", bytesFrom("copied"));
    xclipCopy(dir.path() / "in", "UTF8_STRING");
    ASSERT_TRUE(changes.waitBeyond(before));
    auto seen = changes.taken();
    EXPECT_EQ(seen.back().first, pasteboard->changeCount());
    EXPECT_EQ(seen.back().second, "zelto.clipx11");

    const auto written = pasteboard->writeText("ours");
    seen = changes.taken();
    ASSERT_FALSE(seen.empty()) << "our own write was not told before it returned";
    EXPECT_EQ(seen.back().first, written);

    pasteboard->onChange(nullptr);
    const auto quiet = pasteboard->changeCount();
    xclipCopy(dir.path() / "in", "UTF8_STRING");
    ASSERT_TRUE(waitForChange(*pasteboard, quiet));
    EXPECT_TRUE(changes.taken().empty());
}

// Started over the real clipboard, the sync reads nothing while nobody copies, and a copy made by
// another application reaches it through the change callback alone.
TEST_F(X11PasteboardTest, TheClipboardSyncHearsOfACopyWithoutLookingForIt) {
    auto counted = std::make_shared<CountedReads>(pasteboard);
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<ClipboardPayload> pushed;
    auto sync = std::make_shared<PasteboardClipboardSync>(
        counted, std::make_shared<FfmpegImageTranscoder>(),
        [&](const ClipboardPayload& p) {
            std::lock_guard lock(mutex);
            pushed.push_back(p);
            arrived.notify_all();
        },
        std::chrono::milliseconds(20));
    sync->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The one look start() arms, then nothing, though fifteen periods passed.
    const int readsAtRest = counted->reads.load();
    EXPECT_LE(readsAtRest, 2);

    writeFile(dir.path() / "in.txt", bytesFrom("copied elsewhere"));
    xclipCopy(dir.path() / "in.txt", "UTF8_STRING");
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(
            arrived.wait_for(lock, std::chrono::seconds(10), [&] { return !pushed.empty(); }));
        EXPECT_EQ(pushed, (std::vector<ClipboardPayload>{ClipboardPayload{
                              ClipboardContent{ClipboardContent::Text{"copied elsewhere"}}}}));
    }
    EXPECT_LE(counted->reads.load() - readsAtRest, 2);
    sync->stop();
}

} // namespace
} // namespace zelto
