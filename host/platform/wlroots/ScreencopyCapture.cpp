#include "host/platform/wlroots/ScreencopyCapture.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "wlr-screencopy-unstable-v1-client.h"
#include "xdg-output-client.h"

namespace zelto {

namespace {

// The first picture of a new capture: the compositor renders for it at once, so this only
// guards against one that stopped answering.
constexpr int kFirstFrameTimeoutMs = 5000;
// How long a new capture waits for the compositor to describe the buffer it wants (one round
// trip, which a compositor answers at once); one slower to answer gets its copy with the next
// call instead.
constexpr int kDescribeTimeoutMs = 10;

std::uint64_t monotonicMicros() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

struct OutputEntry {
    wl_output* output = nullptr;
    zxdg_output_v1* xdg = nullptr;
    std::string name;
};

struct ShmBuffer {
    wl_buffer* buffer = nullptr;
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    int width = 0;
    int height = 0;
    int stride = 0;
    std::uint32_t format = 0;

    ~ShmBuffer() { release(); }
    void release() {
        if (buffer)
            wl_buffer_destroy(buffer);
        if (data)
            ::munmap(data, size);
        buffer = nullptr;
        data = nullptr;
    }
};

} // namespace

struct ScreencopyCapture::Wayland {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_shm* shm = nullptr;
    zwlr_screencopy_manager_v1* manager = nullptr;
    std::uint32_t managerVersion = 0;
    zxdg_output_manager_v1* xdgOutputs = nullptr;
    std::vector<std::unique_ptr<OutputEntry>> outputs;

    // The frame being asked for and what the compositor said of it.
    zwlr_screencopy_frame_v1* frame = nullptr;
    std::uint32_t bufferFormat = 0;
    int bufferWidth = 0;
    int bufferHeight = 0;
    int bufferStride = 0;
    bool haveShmBuffer = false;
    bool yInvert = false;
    bool ready = false;
    bool failed = false;
    bool copyAsked = false;

    ShmBuffer buffers[2];
    int filling = 0;        // the buffer the compositor copies into
    int shown = -1;         // the buffer last returned to the caller
    bool delivered = false; // a picture was returned since the stream opened

    ~Wayland() {
        if (frame)
            zwlr_screencopy_frame_v1_destroy(frame);
        for (auto& b : buffers)
            b.release();
        for (auto& o : outputs) {
            if (o->xdg)
                zxdg_output_v1_destroy(o->xdg);
            if (o->output)
                wl_output_destroy(o->output);
        }
        if (xdgOutputs)
            zxdg_output_manager_v1_destroy(xdgOutputs);
        if (manager)
            zwlr_screencopy_manager_v1_destroy(manager);
        if (shm)
            wl_shm_destroy(shm);
        if (registry)
            wl_registry_destroy(registry);
        if (display)
            wl_display_disconnect(display);
    }

    void checkConnection() const {
        if (const int error = wl_display_get_error(display))
            throw CaptureError(std::string("the compositor closed the capture connection: ") +
                               std::strerror(error));
    }

    // Reads and handles what has arrived, waiting up to `timeoutMs` for something to arrive.
    void dispatch(int timeoutMs) {
        while (wl_display_prepare_read(display) != 0)
            wl_display_dispatch_pending(display);
        wl_display_flush(display);
        pollfd p{wl_display_get_fd(display), POLLIN, 0};
        const int n = ::poll(&p, 1, timeoutMs);
        if (n > 0) {
            if (wl_display_read_events(display) < 0)
                checkConnection();
        } else {
            wl_display_cancel_read(display);
        }
        if (wl_display_dispatch_pending(display) < 0)
            checkConnection();
        // The copy is asked for from the handler of the buffer description that just arrived:
        // sent now, not with the next call a frame interval later, which would cost a frame.
        wl_display_flush(display);
    }

    void ensureBuffer(ShmBuffer& b) {
        if (b.buffer && b.width == bufferWidth && b.height == bufferHeight &&
            b.stride == bufferStride && b.format == bufferFormat)
            return;
        b.release();
        const std::size_t bytes =
            static_cast<std::size_t>(bufferStride) * static_cast<std::size_t>(bufferHeight);
        // The slack lies beyond the buffer the compositor writes, inside the same mapping.
        b.size = bytes + kCapturedImageSlack;
        const int fd = ::memfd_create("zelto-screencopy", MFD_CLOEXEC);
        if (fd < 0)
            throw CaptureError(std::string("cannot make a capture buffer: ") +
                               std::strerror(errno));
        if (::ftruncate(fd, static_cast<off_t>(b.size)) < 0) {
            ::close(fd);
            throw CaptureError(std::string("cannot size a capture buffer: ") +
                               std::strerror(errno));
        }
        void* data = ::mmap(nullptr, b.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (data == MAP_FAILED) {
            ::close(fd);
            throw CaptureError(std::string("cannot map a capture buffer: ") + std::strerror(errno));
        }
        b.data = static_cast<std::uint8_t*>(data);
        wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<std::int32_t>(b.size));
        b.buffer = wl_shm_pool_create_buffer(pool, 0, bufferWidth, bufferHeight, bufferStride,
                                             bufferFormat);
        wl_shm_pool_destroy(pool);
        ::close(fd);
        b.width = bufferWidth;
        b.height = bufferHeight;
        b.stride = bufferStride;
        b.format = bufferFormat;
    }

    // The compositor described the buffer it wants: make it and ask for the copy.
    void copy() {
        if (!haveShmBuffer) {
            failed = true;
            return;
        }
        ensureBuffer(buffers[filling]);
        // Only changed pictures after the first: the compositor then answers when something
        // on the captured area was redrawn.
        if (delivered && managerVersion >= 2)
            zwlr_screencopy_frame_v1_copy_with_damage(frame, buffers[filling].buffer);
        else
            zwlr_screencopy_frame_v1_copy(frame, buffers[filling].buffer);
        copyAsked = true;
    }
};

namespace {

using Wayland = ScreencopyCapture::Wayland;

void xdgName(void* data, zxdg_output_v1*, const char* name) {
    static_cast<OutputEntry*>(data)->name = name;
}
void xdgIgnorePosition(void*, zxdg_output_v1*, std::int32_t, std::int32_t) {}
void xdgIgnoreSize(void*, zxdg_output_v1*, std::int32_t, std::int32_t) {}
void xdgIgnoreDone(void*, zxdg_output_v1*) {}
void xdgIgnoreDescription(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener kXdgOutputListener = {xdgIgnorePosition, xdgIgnoreSize, xdgIgnoreDone,
                                                    xdgName, xdgIgnoreDescription};

void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
            std::uint32_t version) {
    auto* w = static_cast<Wayland*>(data);
    if (std::strcmp(interface, wl_shm_interface.name) == 0) {
        w->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    } else if (std::strcmp(interface, zwlr_screencopy_manager_v1_interface.name) == 0) {
        w->managerVersion = std::min<std::uint32_t>(version, 3);
        w->manager = static_cast<zwlr_screencopy_manager_v1*>(wl_registry_bind(
            registry, name, &zwlr_screencopy_manager_v1_interface, w->managerVersion));
    } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0 && version >= 2) {
        w->xdgOutputs = static_cast<zxdg_output_manager_v1*>(
            wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, 2));
    } else if (std::strcmp(interface, wl_output_interface.name) == 0) {
        auto entry = std::make_unique<OutputEntry>();
        entry->output =
            static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 1));
        w->outputs.push_back(std::move(entry));
    }
}
void globalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener = {global, globalRemove};

void frameBuffer(void* data, zwlr_screencopy_frame_v1*, std::uint32_t format, std::uint32_t width,
                 std::uint32_t height, std::uint32_t stride) {
    auto* w = static_cast<Wayland*>(data);
    w->bufferFormat = format;
    w->bufferWidth = static_cast<int>(width);
    w->bufferHeight = static_cast<int>(height);
    w->bufferStride = static_cast<int>(stride);
    w->haveShmBuffer = format == WL_SHM_FORMAT_XRGB8888 || format == WL_SHM_FORMAT_ARGB8888;
    // Before version 3 the shared-memory buffer is the only one offered: copy at once.
    if (w->managerVersion < 3)
        w->copy();
}
void frameFlags(void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
    static_cast<Wayland*>(data)->yInvert = (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
}
void frameReady(void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                std::uint32_t) {
    static_cast<Wayland*>(data)->ready = true;
}
void frameFailed(void* data, zwlr_screencopy_frame_v1*) {
    static_cast<Wayland*>(data)->failed = true;
}
void frameDamage(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t,
                 std::uint32_t) {}
void frameDmabuf(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {}
void frameBufferDone(void* data, zwlr_screencopy_frame_v1*) {
    static_cast<Wayland*>(data)->copy();
}
const zwlr_screencopy_frame_v1_listener kFrameListener = {
    frameBuffer, frameFlags, frameReady, frameFailed, frameDamage, frameDmabuf, frameBufferDone};

void flipRows(std::uint8_t* pixels, int height, int stride) {
    std::vector<std::uint8_t> row(static_cast<std::size_t>(stride));
    for (int top = 0, bottom = height - 1; top < bottom; ++top, --bottom) {
        auto* a = pixels + static_cast<std::size_t>(top) * stride;
        auto* b = pixels + static_cast<std::size_t>(bottom) * stride;
        std::memcpy(row.data(), a, row.size());
        std::memcpy(a, b, row.size());
        std::memcpy(b, row.data(), row.size());
    }
}

} // namespace

ScreencopyCapture::ScreencopyCapture(Locate locate, const CaptureOptions& options)
    : locate_(std::move(locate)), showsCursor_(options.showsCursor),
      wayland_(std::make_unique<Wayland>()) {
    auto area = locate_();
    if (!area)
        throw CaptureError("the captured area is gone");
    area_ = std::move(*area);
    auto& w = *wayland_;
    w.display = wl_display_connect(nullptr);
    if (!w.display)
        throw CaptureError("cannot connect to the Wayland compositor");
    w.registry = wl_display_get_registry(w.display);
    wl_registry_add_listener(w.registry, &kRegistryListener, &w);
    if (wl_display_roundtrip(w.display) < 0)
        throw CaptureError("the Wayland compositor did not answer");
    if (!w.manager)
        throw CaptureError("the compositor offers no screen capture (zwlr_screencopy_manager_v1)");
    if (!w.shm || !w.xdgOutputs)
        throw CaptureError("the compositor offers no shared memory or output names");
    for (auto& o : w.outputs) {
        o->xdg = zxdg_output_manager_v1_get_xdg_output(w.xdgOutputs, o->output);
        zxdg_output_v1_add_listener(o->xdg, &kXdgOutputListener, o.get());
    }
    if (wl_display_roundtrip(w.display) < 0)
        throw CaptureError("the Wayland compositor did not answer");
    request();
}

ScreencopyCapture::~ScreencopyCapture() {
    watcher_.stop();
}

bool ScreencopyCapture::setPictureReady(std::function<void()> ready) {
    if (!ready) {
        watcher_.stop();
        return true;
    }
    return watcher_.start(std::move(ready),
                          [this, socket = wl_display_get_fd(wayland_->display)] { watch(socket); });
}

// Runs on the watcher's thread. It only polls the socket: after telling once it waits to be
// rearmed by the end of a look, or it would tell again and again of bytes nobody has read yet.
// Bytes that come during a look are read by it, or found readable when its end rearms.
void ScreencopyCapture::watch(int socket) {
    bool armed = true;
    while (true) {
        const auto woke = watcher_.wait(socket, armed);
        if (woke.end)
            return;
        if (woke.woken) {
            armed = true;
            continue;
        }
        // A lost connection is told too: the next look finds it and ends the capture.
        if (!armed || !woke.socket)
            continue;
        armed = false;
        if (!looking_)
            watcher_.tell();
    }
}

void ScreencopyCapture::request() {
    auto& w = *wayland_;
    wl_output* output = nullptr;
    for (auto& o : w.outputs)
        if (o->name == area_.connector)
            output = o->output;
    if (!output)
        throw CaptureError("display " + area_.connector + " is gone");
    if (w.frame)
        zwlr_screencopy_frame_v1_destroy(w.frame);
    w.ready = false;
    w.failed = false;
    w.copyAsked = false;
    const int cursor = showsCursor_ ? 1 : 0;
    if (area_.wholeOutput) {
        w.frame = zwlr_screencopy_manager_v1_capture_output(w.manager, cursor, output);
    } else {
        const auto& r = area_.onOutput;
        w.frame = zwlr_screencopy_manager_v1_capture_output_region(
            w.manager, cursor, output, static_cast<std::int32_t>(std::lround(r.x)),
            static_cast<std::int32_t>(std::lround(r.y)),
            static_cast<std::int32_t>(std::lround(r.width)),
            static_cast<std::int32_t>(std::lround(r.height)));
    }
    zwlr_screencopy_frame_v1_add_listener(w.frame, &kFrameListener, &w);
    wl_display_flush(w.display);
    // The copy can be asked for only once the compositor has described the buffer it wants.
    // Asked for now, the compositor's next redraw fills it; left to the next call, the picture
    // would come a frame interval later.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kDescribeTimeoutMs);
    while (!w.copyAsked && !w.failed && !w.ready) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            break;
        w.dispatch(static_cast<int>(left));
        w.checkConnection();
    }
}

std::optional<CapturedImage> ScreencopyCapture::nextFrame(bool force) {
    // Whatever the look does (a picture, nothing, or the end of the capture), the watcher goes
    // back to watching once it has read what was there.
    struct Looking {
        ScreencopyCapture& capture;
        explicit Looking(ScreencopyCapture& c) : capture(c) { capture.looking_ = true; }
        ~Looking() {
            capture.looking_ = false;
            capture.watcher_.wake();
        }
        Looking(const Looking&) = delete;
        Looking& operator=(const Looking&) = delete;
    } looking(*this);
    return look(force);
}

std::optional<CapturedImage> ScreencopyCapture::look(bool force) {
    auto& w = *wayland_;
    if (!w.delivered) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kFirstFrameTimeoutMs);
        while (!w.ready && !w.failed && std::chrono::steady_clock::now() < deadline)
            w.dispatch(100);
        if (!w.ready && !w.failed)
            throw CaptureError("the compositor sent no picture of display " + area_.connector);
    } else {
        w.dispatch(0);
    }
    w.checkConnection();
    if (w.failed)
        throw CaptureError("the compositor ended the capture of display " + area_.connector);
    if (w.ready) {
        auto& b = w.buffers[w.filling];
        if (w.yInvert)
            flipRows(b.data, b.height, b.stride);
        w.shown = w.filling;
        w.filling = 1 - w.filling;
        w.delivered = true;
        // The area may have moved (a window) or gone: the next picture follows it.
        if (auto area = locate_())
            area_ = std::move(*area);
        else
            throw CaptureError("the captured window is gone");
        request();
        return CapturedImage{b.data, b.width, b.height, b.stride, monotonicMicros()};
    }
    if (force && w.shown >= 0) {
        const auto& b = w.buffers[w.shown];
        return CapturedImage{b.data, b.width, b.height, b.stride, monotonicMicros()};
    }
    return std::nullopt;
}

void ScreencopyCapture::setShowsCursor(bool shows) {
    showsCursor_ = shows;
}

Rect ScreencopyCapture::sourceRect() const {
    return area_.global;
}

} // namespace zelto
