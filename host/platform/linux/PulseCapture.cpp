#include "host/platform/linux/PulseCapture.h"

#include <pthread.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "host/base/Log.h"

namespace zelto {

namespace {

class PulseRecording final : public AudioRecording {
public:
    void stop() override {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }

    // Runs `deliver` unless stopped; holding the lock means stop() cannot return while a
    // delivery is under way.
    template <class F> bool deliverUnlessStopped(F&& deliver) {
        std::lock_guard lock(mutex_);
        if (stopped_)
            return false;
        deliver();
        return true;
    }

    bool stopped() {
        std::lock_guard lock(mutex_);
        return stopped_;
    }

private:
    std::mutex mutex_;
    bool stopped_ = false;
};

void readLoop(const std::string& source, const AudioCapture::SampleHandler& samples,
              const AudioCapture::StartHandler& started) {
    pthread_setname_np(pthread_self(), "zelto.pulse");
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, PulseCapture::kSampleRate,
                                static_cast<std::uint8_t>(PulseCapture::kChannels)};
    const std::uint32_t blockBytes =
        PulseCapture::kFramesPerBlock * PulseCapture::kChannels * sizeof(float);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = blockBytes; // small fragments: the server hands over sound every 10 ms
    int error = 0;
    pa_simple* stream = pa_simple_new(nullptr, "zelto-host", PA_STREAM_RECORD, source.c_str(),
                                      "system audio", &format, nullptr, &attr, &error);
    if (!stream) {
        started(nullptr, pa_strerror(error));
        return;
    }
    auto recording = std::make_shared<PulseRecording>();
    started(recording, "");
    std::vector<float> block(PulseCapture::kFramesPerBlock * PulseCapture::kChannels);
    while (!recording->stopped()) {
        if (pa_simple_read(stream, block.data(), blockBytes, &error) < 0) {
            Log::audio.error("audio capture ended: %s", pa_strerror(error));
            break;
        }
        const bool delivered = recording->deliverUnlessStopped([&] {
            samples(PcmBuffer{{PulseCapture::kSampleRate, PulseCapture::kChannels}, block});
        });
        if (!delivered)
            break;
    }
    pa_simple_free(stream);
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
