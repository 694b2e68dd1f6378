/*
 * Receives a screen cast's PipeWire video stream and hands out its newest frame as tightly packed
 * BGRA bytes. On PipeWire's thread, onParamChanged accepts a 32-bit RGB format, and onProcess
 * copies the newest buffer into filling and swaps it with newest under mutex, numbering each
 * frame. take swaps a newer picture into front_ and returns each sequence number once unless
 * forced. Failures of the stream or the core are stored once in error; they wake waitForFirst and
 * are thrown by the next take.
 */
#include "host/platform/wayland/PipeWireFrames.h"

#include <pipewire/pipewire.h>
#include <spa/debug/types.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>

#include <cstring>
#include <mutex>

#include "host/base/Clock.h"
#include "host/base/Guarded.h"

namespace zelto {

// Maps a format to the byte offsets of blue, green and red within one source pixel, as copyPixels
// reads them: xRGB keeps blue in byte 3, so it gives {3, 2, 1}; formats other than these six give
// nullopt.
std::optional<PixelOrder> pixelOrderForSpaFormat(std::uint32_t format) {
    switch (format) {
    case SPA_VIDEO_FORMAT_BGRx:
    case SPA_VIDEO_FORMAT_BGRA:
        return PixelOrder{0, 1, 2};
    case SPA_VIDEO_FORMAT_xRGB:
    case SPA_VIDEO_FORMAT_ARGB:
        return PixelOrder{3, 2, 1};
    case SPA_VIDEO_FORMAT_RGBx:
    case SPA_VIDEO_FORMAT_RGBA:
        return PixelOrder{2, 1, 0};
    default:
        return std::nullopt;
    }
}

void copyPixels(const std::uint8_t* source, int sourceStride, int width, int height,
                PixelOrder order, std::uint8_t* target) {
    // Target rows are packed at width * 4 bytes while source rows advance by sourceStride; for
    // width 1920 each target row is 7680 bytes.
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    const bool same = order == PixelOrder{0, 1, 2};
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* s = source + static_cast<std::size_t>(y) * sourceStride;
        std::uint8_t* t = target + static_cast<std::size_t>(y) * row;
        if (same) {
            // BGRx and BGRA already have the target layout, so whole rows are copied and the
            // fourth byte is kept as the source has it.
            std::memcpy(t, s, row);
            continue;
        }
        for (int x = 0; x < width; ++x, s += 4, t += 4) {
            t[0] = s[order.b];
            t[1] = s[order.g];
            t[2] = s[order.r];
            // Reordered pixels get 0xff as their fourth byte, whatever the source held there.
            t[3] = 0xff;
        }
    }
}

struct PipeWireFrames::Impl {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook coreListener{};
    spa_hook streamListener{};

    // PipeWire's thread only.
    Picture filling;
    std::optional<PixelOrder> order;
    int width = 0;
    int height = 0;

    Mutex mutex;
    CondVar arrived;
    // Zero means no picture has been published yet; waitForFirst and take both rely on that.
    Picture newest ZELTO_GUARDED_BY(mutex);
    std::uint64_t sequence ZELTO_GUARDED_BY(mutex) = 0;
    std::string error ZELTO_GUARDED_BY(mutex);

    // Held while the owner's ready call runs, so replacing it waits for a call under way.
    Mutex readyMutex;
    std::function<void()> ready ZELTO_GUARDED_BY(readyMutex);

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    // Also what a constructor that failed half way leaves behind.
    ~Impl() {
        // The loop is stopped first so no callback runs on this Impl while the stream, core and
        // context are torn down.
        if (loop)
            pw_thread_loop_stop(loop);
        if (stream)
            pw_stream_destroy(stream);
        if (core)
            pw_core_disconnect(core);
        if (context)
            pw_context_destroy(context);
        if (loop)
            pw_thread_loop_destroy(loop);
    }

    void fail(const std::string& why) {
        LockGuard lock(mutex);
        // Only the first failure is kept; later ones do not replace it.
        if (error.empty())
            error = why;
        // Waking waiters lets waitForFirst return early on failure.
        arrived.notify_all();
    }

    void onParamChanged(std::uint32_t id, const spa_pod* param) {
        if (id != SPA_PARAM_Format || !param)
            return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) {
            fail("the screen cast offered a picture format it could not describe");
            return;
        }
        order = pixelOrderForSpaFormat(info.format);
        width = static_cast<int>(info.size.width);
        height = static_cast<int>(info.size.height);
        if (!order) {
            fail("the screen cast offered no 32-bit RGB picture format");
            return;
        }
        // Shared memory the consumer maps; never GPU buffers it could not read.
        std::uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[2];
        // Asks for 4 buffers (2 to 8) in memfd or plain memory, plus a header meta of
        // spa_meta_header's size.
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
        params[1] = static_cast<const spa_pod*>(
            spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                                       SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
                                       SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
        pw_stream_update_params(stream, params, 2);
    }

    void onProcess() {
        // Only the newest buffer matters; older ones go straight back.
        pw_buffer* newestBuffer = nullptr;
        // Drains the queue, giving each older buffer back at once so only the last one dequeued is
        // copied.
        while (pw_buffer* b = pw_stream_dequeue_buffer(stream)) {
            if (newestBuffer)
                pw_stream_queue_buffer(stream, newestBuffer);
            newestBuffer = b;
        }
        if (!newestBuffer)
            return;
        spa_buffer* buffer = newestBuffer->buffer;
        const spa_data& data = buffer->datas[0];
        // A buffer without mapped data, with an empty or corrupted chunk, or arriving before a
        // format was accepted, is given back without publishing anything.
        const bool usable = order && width > 0 && height > 0 && data.data != nullptr &&
                            data.chunk != nullptr && data.chunk->size > 0 &&
                            !(data.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED);
        if (usable) {
            const int stride = data.chunk->stride > 0 ? data.chunk->stride : width * 4;
            // The last row needs only width * 4 bytes, not a full stride: offset 0, stride 7680,
            // width 1920 and height 1080 give 7680 * 1079 + 7680 = 8,294,400 bytes, which maxsize
            // must cover.
            const std::size_t needed =
                static_cast<std::size_t>(data.chunk->offset) +
                static_cast<std::size_t>(stride) * static_cast<std::size_t>(height - 1) +
                static_cast<std::size_t>(width) * 4;
            if (needed <= data.maxsize) {
                const std::size_t size = static_cast<std::size_t>(width) * 4 * height;
                // Sized to the packed picture plus kCapturedImageSlack extra bytes.
                filling.bytes.resize(size + kCapturedImageSlack);
                copyPixels(static_cast<const std::uint8_t*>(data.data) + data.chunk->offset, stride,
                           width, height, *order, filling.bytes.data());
                filling.width = width;
                filling.height = height;
                filling.stride = width * 4;
                filling.ptsMicros = monotonicMicros();
                {
                    LockGuard lock(mutex);
                    filling.sequence = ++sequence;
                    // The swap publishes filling and leaves the previous newest storage to be
                    // refilled next time.
                    std::swap(filling, newest);
                    arrived.notify_all();
                }
                // Called once mutex is released, so the callback may call take, which locks mutex.
                LockGuard lock(readyMutex);
                if (ready)
                    ready();
            }
        }
        // Every dequeued buffer goes back to the stream, whether or not it was published.
        pw_stream_queue_buffer(stream, newestBuffer);
    }
};

namespace {

// pw_init runs once per process, however many streams are opened.
void initPipeWireOnce() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

const pw_stream_events kStreamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = [](void* data, pw_stream_state, pw_stream_state state,
                              const char* error) {
        auto* impl = static_cast<PipeWireFrames::Impl*>(data);
        // An error state or an unconnected stream ends the frames; the text is kept for take to
        // throw.
        if (state == PW_STREAM_STATE_ERROR)
            impl->fail(std::string("the screen cast's PipeWire stream failed: ") +
                       (error ? error : "unknown error"));
        else if (state == PW_STREAM_STATE_UNCONNECTED)
            impl->fail("the screen cast's PipeWire stream was disconnected");
    };
    events.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
        static_cast<PipeWireFrames::Impl*>(data)->onParamChanged(id, param);
    };
    events.process = [](void* data) { static_cast<PipeWireFrames::Impl*>(data)->onProcess(); };
    return events;
}();

const pw_core_events kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = [](void* data, std::uint32_t id, int, int res, const char* message) {
        // Only errors on the core object itself end the stream; res is a negative errno, hence
        // strerror(-res) when no message is given.
        if (id == PW_ID_CORE)
            static_cast<PipeWireFrames::Impl*>(data)->fail(
                std::string("PipeWire went away: ") + (message ? message : std::strerror(-res)));
    };
    return events;
}();

} // namespace

PipeWireFrames::PipeWireFrames(std::uint32_t node) : impl_(std::make_unique<Impl>()) {
    initPipeWireOnce();
    Impl& s = *impl_;
    s.loop = pw_thread_loop_new("zelto.pipewire", nullptr);
    if (!s.loop)
        throw CaptureError("cannot start a PipeWire thread");
    // The loop is locked while objects are created on it; each failing step unlocks before
    // throwing, and the Impl destructor then releases whatever was made.
    pw_thread_loop_lock(s.loop);
    s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
    if (s.context)
        s.core = pw_context_connect(s.context, nullptr, 0);
    if (!s.core) {
        pw_thread_loop_unlock(s.loop);
        throw CaptureError("cannot connect to PipeWire");
    }
    // Listeners get the Impl's address, which stays put because it lives behind impl_.
    pw_core_add_listener(s.core, &s.coreListener, &kCoreEvents, &s);
    s.stream = pw_stream_new(s.core, "zelto-screen",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                               "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!s.stream) {
        pw_thread_loop_unlock(s.loop);
        throw CaptureError("cannot create a PipeWire stream");
    }
    pw_stream_add_listener(s.stream, &s.streamListener, &kStreamEvents, &s);

    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_rectangle defaultSize{1920, 1080};
    spa_rectangle minSize{1, 1};
    spa_rectangle maxSize{16384, 16384};
    spa_fraction anyRate{0, 1};
    spa_fraction defaultMax{60, 1};
    spa_fraction minMax{0, 1};
    spa_fraction maxMax{1000, 1};
    const spa_pod* params[1];
    // Offers the six formats pixelOrderForSpaFormat knows, with BGRx as the enum's default (hence
    // 7 values), any size from 1x1 to 16384x16384 defaulting to 1920x1080, a 0/1 framerate, and a
    // maximum framerate of 0 to 1000 defaulting to 60.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(7, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                               SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_xRGB, SPA_VIDEO_FORMAT_ARGB,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &minSize, &maxSize),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&anyRate), SPA_FORMAT_VIDEO_maxFramerate,
        SPA_POD_CHOICE_RANGE_Fraction(&defaultMax, &minMax, &maxMax)));
    // AUTOCONNECT links to the given node; MAP_BUFFERS maps buffer memory so onProcess can read
    // data.data.
    const int rc = pw_stream_connect(
        s.stream, PW_DIRECTION_INPUT, node,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
        params, 1);
    pw_thread_loop_unlock(s.loop);
    if (rc < 0)
        throw CaptureError("cannot connect to the screen cast's PipeWire stream: " +
                           std::string(std::strerror(-rc)));
    // The thread starts only after everything is connected, so no callback runs before setup is
    // done.
    if (pw_thread_loop_start(s.loop) < 0)
        throw CaptureError("cannot start a PipeWire thread");
}

PipeWireFrames::~PipeWireFrames() = default;

bool PipeWireFrames::waitForFirst(std::chrono::milliseconds deadline) {
    UniqueLock lock(impl_->mutex);
    // True only if a picture arrived; a failure or the deadline passing before any picture gives
    // false.
    return impl_->arrived.wait_for(lock, deadline, [&]() ZELTO_REQUIRES(impl_->mutex) {
        return impl_->sequence > 0 || !impl_->error.empty();
    }) && impl_->sequence > 0;
}

void PipeWireFrames::setReady(std::function<void()> ready) {
    LockGuard lock(impl_->readyMutex);
    impl_->ready = std::move(ready);
}

std::optional<CapturedImage> PipeWireFrames::take(bool force) {
    {
        LockGuard lock(impl_->mutex);
        if (!impl_->error.empty())
            throw CaptureError(impl_->error);
        // Only a newer picture is swapped in; front_'s old storage goes to newest for PipeWire to
        // refill, so the returned bytes stay unchanged until a later take finds a newer picture.
        if (impl_->newest.sequence > front_.sequence)
            std::swap(impl_->newest, front_);
    }
    // Nothing is returned before the first picture, or for a picture already taken unless force
    // asks for it again.
    if (front_.sequence == 0 || (front_.sequence == taken_ && !force))
        return std::nullopt;
    taken_ = front_.sequence;
    return CapturedImage{front_.bytes.data(), front_.width, front_.height, front_.stride,
                         front_.ptsMicros};
}

} // namespace zelto
