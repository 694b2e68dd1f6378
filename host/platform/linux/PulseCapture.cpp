#include "host/platform/linux/PulseCapture.h"

#include <pthread.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "host/base/Guarded.h"
#include "host/base/Log.h"

namespace zelto {

namespace {

class PulseRecording final : public AudioRecording {
public:
    explicit PulseRecording(pa_mainloop* loop) : loop_(loop) {}

    void stop() override {
        LockGuard lock(mutex_);
        stopped_ = true;
        if (loop_)
            pa_mainloop_wakeup(loop_); // only writes to the loop's wake-up pipe
        stopping_.notify_all();
    }

    // Runs `deliver` unless stopped; holding the lock means stop() cannot return while a
    // delivery is under way.
    template <class F> bool deliverUnlessStopped(F&& deliver) {
        LockGuard lock(mutex_);
        if (stopped_)
            return false;
        deliver();
        return true;
    }

    bool stopped() {
        LockGuard lock(mutex_);
        return stopped_;
    }

    // Sleeps until `due` unless stopped first; whether it was stopped.
    bool sleepUntil(std::chrono::steady_clock::time_point due) {
        UniqueLock lock(mutex_);
        return stopping_.wait_until(lock, due, [&]() ZELTO_REQUIRES(mutex_) { return stopped_; });
    }

    // The reader is about to free its loop: a later stop() must not touch it.
    void loopEnded() {
        LockGuard lock(mutex_);
        loop_ = nullptr;
    }

private:
    Mutex mutex_;
    CondVar stopping_;
    bool stopped_ ZELTO_GUARDED_BY(mutex_) = false;
    pa_mainloop* loop_ ZELTO_GUARDED_BY(mutex_);
};

// The reader's whole state; lives on the reader thread's stack.
class Reader {
public:
    Reader(const std::string& source, const AudioCapture::SampleHandler& samples)
        : source_(source), samples_(samples) {}

    ~Reader() {
        if (stream_) {
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_)
            pa_mainloop_free(loop_);
    }

    // Connects and opens the record stream; the empty string, or why it could not.
    std::string open() {
        loop_ = pa_mainloop_new();
        if (!loop_)
            return "cannot make a PulseAudio main loop";
        context_ = pa_context_new(pa_mainloop_get_api(loop_), "zelto-host");
        if (!context_)
            return "cannot make a PulseAudio context";
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0)
            return pa_strerror(pa_context_errno(context_));
        for (;;) {
            const auto state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY)
                break;
            if (!PA_CONTEXT_IS_GOOD(state) || pa_mainloop_iterate(loop_, 1, nullptr) < 0)
                return pa_strerror(pa_context_errno(context_));
        }

        const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, PulseCapture::kSampleRate,
                                    static_cast<std::uint8_t>(PulseCapture::kChannels)};
        stream_ = pa_stream_new(context_, "system audio", &format, nullptr);
        if (!stream_)
            return pa_strerror(pa_context_errno(context_));
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = kBlockBytes;
        // Adjusting the latency makes the source itself run at about a fragment, so the server
        // does not wake more often than it hands over sound either.
        if (pa_stream_connect_record(stream_, source_.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
            return pa_strerror(pa_context_errno(context_));
        for (;;) {
            const auto state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY)
                return "";
            if (!PA_STREAM_IS_GOOD(state) || pa_mainloop_iterate(loop_, 1, nullptr) < 0)
                return pa_strerror(pa_context_errno(context_));
        }
    }

    // Hands on the sound in batches until `recording` is stopped or the stream fails. The server
    // passes on what its source renders as soon as it has it, in pieces as small as a few
    // milliseconds when a player keeps its latency low; waking for each piece cost four wakes per
    // block. So the reader sleeps, without looking at the server, on a steady beat of one batch's
    // playing time, then takes everything the server sent meanwhile in one go and hands on its
    // whole blocks. The beat does not follow what was left over: sound still on its way at one
    // wake comes with the next, where sleeping only for the rest of a batch woke early again for
    // it. A source that sends nothing for a whole beat (a suspended sink) is waited for in the
    // loop's poll, without timed wakes.
    void run(const std::shared_ptr<PulseRecording>& recording) {
        using Clock = std::chrono::steady_clock;
        constexpr auto kBeat = std::chrono::microseconds(PulseCapture::kFramesPerBatch *
                                                         1000000ull / PulseCapture::kSampleRate);
        recording_ = recording.get();
        auto due = Clock::now() + kBeat;
        while (!failed_) {
            if (recording->sleepUntil(due))
                break;
            const std::size_t before = received_;
            if (!takeWhatCame())
                break;
            due += kBeat;
            if (const auto now = Clock::now(); due <= now)
                due = now + kBeat; // a late wake does not crowd the next ones
            if (pending_.size() < kBlockValues) {
                if (received_ != before)
                    continue; // sound is coming; the rest of the block comes with the next beat
                if (!waitForSound(*recording))
                    break;
                due = Clock::now() + kBeat;
            }
            handOnWholeBlocks();
        }
        recording->loopEnded();
        recording_ = nullptr;
    }
    pa_mainloop* loop() const { return loop_; }

private:
    static constexpr std::size_t kFrameBytes = PulseCapture::kChannels * sizeof(float);
    static constexpr std::uint32_t kBlockBytes = PulseCapture::kFramesPerBlock * kFrameBytes;
    static constexpr std::size_t kBlockValues = kBlockBytes / sizeof(float);

    // Takes everything the server has handed over so far (it only collects; the batch is handed
    // on by run()). Called once after the loop has run rather than from the stream's read
    // callback, which comes once for each piece the server sent.
    void drain() {
        pa_stream* stream = stream_;
        for (;;) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0) {
                failed_ = true;
                Log::audio.error("audio capture ended: %s",
                                 pa_strerror(pa_context_errno(context_)));
                return;
            }
            if (bytes == 0)
                break; // nothing more (data is null and nothing needs dropping)
            const std::size_t old = pending_.size();
            received_ += bytes;
            pending_.resize(old + bytes / sizeof(float));
            if (data)
                std::memcpy(pending_.data() + old, data, bytes / sizeof(float) * sizeof(float));
            else
                std::fill(pending_.begin() + static_cast<std::ptrdiff_t>(old), pending_.end(),
                          0.0f); // a hole in the recording is silence
            pa_stream_drop(stream);
        }
    }

    // Runs the loop without waiting until everything the server sent so far has been taken;
    // false when the stream failed.
    bool takeWhatCame() {
        // Each round handles what one look at the server's channels found; a handful of rounds
        // takes a batch, the bound only guards against a server that never stops talking.
        for (int round = 0; round < 64; ++round) {
            const int handled = pa_mainloop_iterate(loop_, 0, nullptr);
            if (handled < 0 || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
                Log::audio.error("audio capture ended: %s",
                                 pa_strerror(pa_context_errno(context_)));
                return false;
            }
            if (handled == 0)
                break;
        }
        drain();
        return !failed_;
    }

    // Waits in the loop's poll until at least a block has come; false when stopped or failed.
    bool waitForSound(PulseRecording& recording) {
        while (pending_.size() < kBlockValues) {
            if (recording.stopped())
                return false;
            if (pa_mainloop_iterate(loop_, 1, nullptr) < 0 ||
                !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
                Log::audio.error("audio capture ended: %s",
                                 pa_strerror(pa_context_errno(context_)));
                return false;
            }
            drain();
            if (failed_)
                return false;
        }
        return true;
    }

    // Passes on the whole blocks collected; the rest waits for the next batch.
    void handOnWholeBlocks() {
        const std::size_t whole = pending_.size() / kBlockValues * kBlockValues;
        if (whole == 0 || !recording_)
            return;
        PcmBuffer block{{PulseCapture::kSampleRate, PulseCapture::kChannels}, {}};
        if (whole == pending_.size()) {
            block.samples.swap(pending_); // a batch of exactly whole blocks: no copy
        } else {
            const auto end = pending_.begin() + static_cast<std::ptrdiff_t>(whole);
            block.samples.assign(pending_.begin(), end);
            pending_.erase(pending_.begin(), end);
        }
        if (!recording_->deliverUnlessStopped([&] { samples_(std::move(block)); }))
            failed_ = true; // stopped: run() ends at once
        // The handed-on vector went with the block; the next batch is collected into room of
        // the same size rather than one grown piece by piece.
        pending_.reserve(PulseCapture::kFramesPerBatch * PulseCapture::kChannels * 2);
    }

    const std::string& source_;
    const AudioCapture::SampleHandler& samples_;
    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    PulseRecording* recording_ = nullptr;
    std::vector<float> pending_;
    std::size_t received_ = 0; // bytes taken from the server so far
    bool failed_ = false;
};

void readLoop(const std::string& source, const AudioCapture::SampleHandler& samples,
              const AudioCapture::StartHandler& started) {
    pthread_setname_np(pthread_self(), "zelto.pulse");
    Reader reader(source, samples);
    if (auto error = reader.open(); !error.empty()) {
        started(nullptr, error);
        return;
    }
    auto recording = std::make_shared<PulseRecording>(reader.loop());
    started(recording, "");
    reader.run(recording);
}

} // namespace

PulseCapture::PulseCapture(std::string source) : source_(std::move(source)) {}

void PulseCapture::start(SampleHandler samples, StartHandler started) {
    // Detached: the reader owns its stream and ends itself once stopped (see the header).
    std::thread([source = source_, samples = std::move(samples), started = std::move(started)] {
        readLoop(source, samples, started);
    }).detach();
}

} // namespace zelto
