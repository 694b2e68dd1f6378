#pragma once
// Recording of the machine's output mix through PulseAudio: a record stream on the monitor of the
// default sink ("@DEFAULT_MONITOR@"), float 48 kHz stereo, read in blocks of 10 ms so a sound
// reaches the encoder soon after it is played.
//
// Threads: each recording has its own reader thread ("zelto.pulse") that connects with the simple
// API (which blocks), reports the outcome and then reads until stopped. stop() only raises a flag
// under the callback lock and returns: the reader notices it after its current read (at most one
// block), closes the stream and ends by itself, so a stalled sound server never holds up the
// caller.
#include <string>

#include "host/platform/AudioCapture.h"

namespace zelto {

class PulseCapture final : public AudioCapture {
public:
    static constexpr std::uint32_t kSampleRate = 48000;
    static constexpr std::uint32_t kChannels = 2;
    static constexpr std::uint32_t kFramesPerBlock = 480;

    // `source`: the PulseAudio source to record; the default sink's monitor unless a test names
    // another.
    explicit PulseCapture(std::string source = "@DEFAULT_MONITOR@");

    void start(SampleHandler samples, StartHandler started) override;

private:
    const std::string source_;
};

} // namespace zelto
