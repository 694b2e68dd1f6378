// Display streaming against the ffmpeg command line on the same X screen in the same run.
//
// A painter process changes the whole 1920x1080 screen continuously (moving colour bands), so
// every capture tick has a new picture. Measured for 5 s each:
//   ours:   a display stream (libx264 ultrafast/zerolatency, up to 120 frames per second) from
//           capture to encoded packet at the sink: frames per second, CPU per frame of this
//           process, capture-to-packet latency;
//   ffmpeg: `ffmpeg -f x11grab -framerate 120 ... -c:v libx264 -preset ultrafast
//           -tune zerolatency -f null -`: frames per second and CPU per frame of the child.
// Then the painter stops and a new stream watches the unchanged screen for 5 s: the encoded
// frames it sends after its first key frame.
//
// Then, on an X server of its own at 1280x720, one 1280x720 window covering the screen is painted
// the same way, and two streams of the same size are measured for 5 s each in the same run: the
// display, and the window through XComposite (a window stream).
//
// The process runs with the host's allocator setting, as the host does. The stream through the
// real host to a client, with the targets, is bench/display_stream.py; this one times the
// pipeline alone (for profiling it) and compares window and display streams.
// Needs $DISPLAY (scripts/bench.sh starts Xvfb), Xvfb and ffmpeg on PATH.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchTable.h"
#include "host/base/AllocatorTuning.h"
#include "host/base/Clock.h"
#include "host/media/ScreenStreamSession.h"
#include "host/platform/x11/X11ScreenContent.h"
#include "kit/protocol/ControlMessage.h"
#include "tests/support/XTestWindow.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kRun = 5s;

double cpuSeconds(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double selfCpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return cpuSeconds(u);
}

// Fills the root (or, with `windowFd`, a window of the screen's size whose number it writes
// there) with eight vertical bands whose colours move on every step, forever.
[[noreturn]] void paintForever(const char* display = nullptr, int windowFd = -1) {
    xcb_connection_t* c = xcb_connect(display, nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const std::uint16_t width = screen->width_in_pixels;
    const std::uint16_t height = screen->height_in_pixels;
    xcb_drawable_t target = screen->root;
    if (windowFd >= 0) {
        target = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, target, screen->root, 0, 0, width, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        const char wmClass[] = "painter\0ZeltoBenchPainter\0";
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, target, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            sizeof wmClass - 1, wmClass);
        xcb_map_window(c, target);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        const std::string id = std::to_string(target) + "\n";
        if (write(windowFd, id.data(), id.size()) < 0)
            _exit(1);
        close(windowFd);
    }
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, target, 0, nullptr);
    for (std::uint32_t step = 0;; ++step) {
        for (std::uint32_t band = 0; band < 8; ++band) {
            const std::uint32_t colour = ((step * 37 + band * 91) & 0xff) << 16 |
                                         ((step * 13 + band * 53) & 0xff) << 8 |
                                         ((step * 7 + band * 29) & 0xff);
            xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
            const xcb_rectangle_t rect{static_cast<std::int16_t>(band * width / 8), 0,
                                       static_cast<std::uint16_t>(width / 8 + 1), height};
            xcb_poly_fill_rectangle(c, target, gc, 1, &rect);
        }
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        usleep(2000);
    }
}

pid_t startPainter() {
    const pid_t pid = fork();
    if (pid == 0)
        paintForever();
    return pid;
}

void stopChild(pid_t pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

class CountingSink final : public zelto::StreamOutputSink {
public:
    void send(const zelto::ControlMessage&) override {}
    void sendFrame(zelto::FrameType, zelto::Bytes, bool) override {}
    void sendVideo(zelto::VideoPacket packet, bool) override {
        if (packet.flags.contains(zelto::VideoPacketFlags::codecConfig))
            return;
        const auto now = zelto::monotonicMicros();
        std::lock_guard lock(mutex);
        if (!counting)
            return;
        ++frames;
        latencies.push_back(static_cast<double>(now - packet.ptsMicros) / 1000.0);
    }
    bool isBackpressured() override { return false; }

    std::mutex mutex;
    bool counting = false;
    std::uint64_t frames = 0;
    std::vector<double> latencies;
};

struct Result {
    double fps = 0;
    double cpuMsPerFrame = 0;
    double latencyMeanMs = 0;
    double latencyP95Ms = 0;
};

zelto::StartStream request(std::uint32_t id,
                           zelto::StreamTarget target = {zelto::StreamTarget::Unified{}}) {
    return zelto::StartStream{id, std::move(target),
                              zelto::StreamConfig{1920, 120, zelto::VideoCodec::h264, 0.5, false}};
}

Result runOurs(const std::shared_ptr<zelto::X11ScreenContent>& content,
               const zelto::StartStream& startStream) {
    auto sink = std::make_shared<CountingSink>();
    auto session = zelto::ScreenStreamSession::create(startStream, sink, content);
    session->start();
    std::this_thread::sleep_for(1s); // warm-up: first key frame, encoder ramp
    const double cpuBefore = selfCpu();
    const auto start = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(sink->mutex);
        sink->counting = true;
    }
    std::this_thread::sleep_for(kRun);
    {
        std::lock_guard lock(sink->mutex);
        sink->counting = false;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = selfCpu() - cpuBefore;
    session->stop();
    std::this_thread::sleep_for(200ms);

    Result r;
    std::lock_guard lock(sink->mutex);
    r.fps = static_cast<double>(sink->frames) / seconds;
    r.cpuMsPerFrame = sink->frames ? cpu * 1000.0 / static_cast<double>(sink->frames) : 0;
    auto& l = sink->latencies;
    if (!l.empty()) {
        double sum = 0;
        for (double v : l)
            sum += v;
        r.latencyMeanMs = sum / static_cast<double>(l.size());
        std::sort(l.begin(), l.end());
        r.latencyP95Ms = l[l.size() * 95 / 100];
    }
    return r;
}

Result runFfmpeg(int width, int height) {
    const std::string display = std::getenv("DISPLAY");
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const std::string seconds = std::to_string(std::chrono::seconds(kRun).count());
    int out[2];
    if (pipe(out) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-v", "error", "-progress", "pipe:1", "-f",
               "x11grab", "-framerate", "120", "-video_size", size.c_str(), "-i", display.c_str(),
               "-t", seconds.c_str(), "-c:v", "libx264", "-preset", "ultrafast", "-tune",
               "zerolatency", "-pix_fmt", "yuv420p", "-fps_mode", "passthrough", "-f", "null", "-",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string progress;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        progress.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    // The last "frame=N" of the progress report.
    std::uint64_t frames = 0;
    for (auto at = progress.find("frame="); at != std::string::npos;
         at = progress.find("frame=", at + 6))
        frames = std::strtoull(progress.c_str() + at + 6, nullptr, 10);
    Result r;
    r.fps = static_cast<double>(frames) / static_cast<double>(std::chrono::seconds(kRun).count());
    r.cpuMsPerFrame = frames ? cpuSeconds(usage) * 1000.0 / static_cast<double>(frames) : 0;
    return r;
}

std::uint64_t idleFrames(const std::shared_ptr<zelto::X11ScreenContent>& content) {
    auto sink = std::make_shared<CountingSink>();
    auto session = zelto::ScreenStreamSession::create(request(2), sink, content);
    session->start();
    std::this_thread::sleep_for(1s); // the first key frame comes and is not counted
    {
        std::lock_guard lock(sink->mutex);
        sink->counting = true;
    }
    std::this_thread::sleep_for(kRun);
    session->stop();
    std::lock_guard lock(sink->mutex);
    return sink->frames;
}

// An Xvfb of the benchmark's own (so the main screen's painter does not touch it).
using zelto::test::PrivateXServer;

struct WindowVersusDisplay {
    Result display;
    Result window;
    bool ran = false;
};

// A 1280x720 display and a 1280x720 window painted on it, streamed one after the other.
WindowVersusDisplay runWindowVersusDisplay() {
    WindowVersusDisplay r;
    PrivateXServer server(1280, 720);
    if (!server.ready())
        return r;
    int ids[2];
    if (pipe(ids) != 0)
        return r;
    const pid_t painter = fork();
    if (painter == 0) {
        close(ids[0]);
        paintForever(server.display().c_str(), ids[1]);
    }
    close(ids[1]);
    char buffer[32] = {};
    const ssize_t n = read(ids[0], buffer, sizeof buffer - 1);
    close(ids[0]);
    const auto windowID = n > 0 ? static_cast<std::uint32_t>(std::strtoul(buffer, nullptr, 10)) : 0;
    if (windowID != 0) {
        auto content = std::make_shared<zelto::X11ScreenContent>(server.display());
        std::this_thread::sleep_for(300ms);
        r.display = runOurs(content, request(3));
        r.window = runOurs(content, request(4, {zelto::StreamTarget::Window{windowID}}));
        r.ran = true;
    }
    stopChild(painter);
    return r;
}

} // namespace

int main() {
    if (!std::getenv("DISPLAY")) {
        std::printf("DisplayStreamBench: skipped (no DISPLAY)\n");
        return 0;
    }
    zelto::tuneAllocatorForStreaming();
    auto content = std::make_shared<zelto::X11ScreenContent>();
    const auto displays = content->readContent().displays;
    const auto main =
        *std::find_if(displays.begin(), displays.end(), [](const auto& d) { return d.isMain; });
    const int width = static_cast<int>(main.pixelWidth);
    const int height = static_cast<int>(main.pixelHeight);

    const pid_t painter = startPainter();
    std::this_thread::sleep_for(300ms);
    const Result ffmpeg = runFfmpeg(width, height);
    const Result ours = runOurs(content, request(1));
    stopChild(painter);
    std::this_thread::sleep_for(300ms);
    const auto idle = idleFrames(content);
    const auto sized = runWindowVersusDisplay();

    std::printf("screen %dx%d changing every frame, libx264 ultrafast/zerolatency, 5 s each\n",
                width, height);
    std::printf("  ours:   %7.1f fps  %6.2f ms CPU/frame  latency capture->packet mean %.1f ms, "
                "p95 %.1f ms\n",
                ours.fps, ours.cpuMsPerFrame, ours.latencyMeanMs, ours.latencyP95Ms);
    std::printf("  ffmpeg: %7.1f fps  %6.2f ms CPU/frame  (x11grab -framerate 120)\n", ffmpeg.fps,
                ffmpeg.cpuMsPerFrame);
    std::printf("  fps ratio ours/ffmpeg: %.2f\n", ffmpeg.fps > 0 ? ours.fps / ffmpeg.fps : 0.0);
    std::printf("  CPU per frame ratio ours/ffmpeg: %.2f\n",
                ffmpeg.cpuMsPerFrame > 0 ? ours.cpuMsPerFrame / ffmpeg.cpuMsPerFrame : 0.0);
    std::printf("  unchanged screen: %llu encoded frames sent in 5 s (target 0)\n",
                static_cast<unsigned long long>(idle));
    using zelto::bench::Table;
    using zelto::bench::value;
    Table::row("pipeline", "capture->packet in-process: " + value(ours.fps, "fps"),
               "ffmpeg " + value(ffmpeg.fps, "fps"), ffmpeg.fps > 0 ? ours.fps / ffmpeg.fps : 0,
               "-", true);
    if (!sized.ran) {
        std::printf("window stream: skipped (no private Xvfb)\n");
        return 0;
    }
    std::printf("1280x720 changing every frame, same server, same painter, 5 s each\n");
    std::printf("  display stream: %7.1f fps  %6.2f ms CPU/frame  latency mean %.1f ms\n",
                sized.display.fps, sized.display.cpuMsPerFrame, sized.display.latencyMeanMs);
    std::printf("  window stream:  %7.1f fps  %6.2f ms CPU/frame  latency mean %.1f ms\n",
                sized.window.fps, sized.window.cpuMsPerFrame, sized.window.latencyMeanMs);
    std::printf("  fps ratio window/display: %.2f\n",
                sized.display.fps > 0 ? sized.window.fps / sized.display.fps : 0.0);
    Table::row("window", "1280x720 window stream: " + value(sized.window.fps, "fps"),
               "display stream " + value(sized.display.fps, "fps"),
               sized.display.fps > 0 ? sized.window.fps / sized.display.fps : 0, "-", true);
    return 0;
}
