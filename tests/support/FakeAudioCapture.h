#pragma once
// A sound recording the test drives: each start() is held until the test answers it with a
// recording or an error, and blocks are delivered when the test pushes them, from the test's
// thread as a reader thread would. Records "start<n>" and "recording<n>.stop".
#include <cmath>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/platform/AudioCapture.h"
#include "tests/support/CallRecorder.h"

namespace zelto::test {

class FakeAudioCapture final : public AudioCapture {
public:
    class Recording final : public AudioRecording {
    public:
        Recording(int number, std::shared_ptr<CallRecorder> calls)
            : number_(number), calls_(std::move(calls)) {}
        void stop() override {
            {
                std::lock_guard lock(mutex_);
                if (stopped_)
                    return;
                stopped_ = true;
            }
            calls_->record("recording" + std::to_string(number_) + ".stop");
        }
        bool stopped() const {
            std::lock_guard lock(mutex_);
            return stopped_;
        }

    private:
        const int number_;
        const std::shared_ptr<CallRecorder> calls_;
        mutable std::mutex mutex_;
        bool stopped_ = false;
    };

    void start(SampleHandler samples, StartHandler started) override {
        int n;
        {
            std::lock_guard lock(mutex_);
            pending_.push_back({std::move(samples), std::move(started), nullptr});
            n = static_cast<int>(pending_.size());
        }
        calls_->record("start" + std::to_string(n));
    }

    // Answers start number `n` (1-based) with a running recording.
    void succeed(int n) {
        Start* s;
        {
            std::lock_guard lock(mutex_);
            s = &pending_.at(static_cast<std::size_t>(n - 1));
            s->recording = std::make_shared<Recording>(n, calls_);
        }
        s->started(s->recording, "");
    }
    // Answers start number `n` with an error.
    void fail(int n, const std::string& error) {
        Start* s;
        {
            std::lock_guard lock(mutex_);
            s = &pending_.at(static_cast<std::size_t>(n - 1));
        }
        s->started(nullptr, error);
    }
    // Delivers one block through recording `n` unless it was stopped. Returns whether it went.
    bool push(int n, PcmBuffer block) {
        Start* s;
        {
            std::lock_guard lock(mutex_);
            s = &pending_.at(static_cast<std::size_t>(n - 1));
        }
        if (!s->recording || s->recording->stopped())
            return false;
        s->samples(std::move(block));
        return true;
    }

    CallRecorder& calls() { return *calls_; }

    // `frames` frames of a 440 Hz tone in the given format, continuing from `offset` frames.
    static PcmBuffer tone(PcmFormat format, std::size_t frames, std::size_t offset = 0) {
        PcmBuffer b{format, std::vector<float>(frames * format.channels)};
        for (std::size_t i = 0; i < frames; ++i) {
            const double t = static_cast<double>(offset + i) / format.sampleRate;
            const auto v = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t));
            for (std::uint32_t c = 0; c < format.channels; ++c)
                b.samples[i * format.channels + c] = v;
        }
        return b;
    }

private:
    struct Start {
        SampleHandler samples;
        StartHandler started;
        std::shared_ptr<Recording> recording;
    };
    std::mutex mutex_;
    std::deque<Start> pending_; // a deque keeps references stable as starts are added
    const std::shared_ptr<CallRecorder> calls_ = std::make_shared<CallRecorder>();
};

} // namespace zelto::test
