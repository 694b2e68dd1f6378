#pragma once
// Recording of the machine's output mix through PulseAudio: a record stream on the monitor of the
// default sink ("@DEFAULT_MONITOR@"), float 48 kHz stereo, handed on in blocks of whole AAC frames
// (1,024 frames, 21.3 ms). The server is asked for fragments of that size with its latency fitted
// to them, so the recording wakes once per encoder packet and not more often: a sound reaches the
// encoder one fragment after it is played, and each wake carries a packet's worth of work.
//
// Threads: each recording has its own reader thread ("zelto.pulse"), which runs a PulseAudio main
// loop of its own (no second library thread), connects, reports the outcome and then sleeps in
// poll until the server hands over a fragment or it is stopped; `samples` runs there. stop() only
// raises a flag under the callback lock (so it waits for a block being handed on) and wakes that
// loop: the reader closes the stream and ends by itself, so a stalled sound server never holds up
// the caller.
#include <string>

#include "host/platform/AudioCapture.h"

namespace zelto {

class PulseCapture final : public AudioCapture {
public:
    static constexpr std::uint32_t kSampleRate = 48000;
    static constexpr std::uint32_t kChannels = 2;
    // One AAC frame: blocks are handed on in whole multiples of it.
    static constexpr std::uint32_t kFramesPerBlock = 1024;

    // `source`: the PulseAudio source to record; the default sink's monitor unless a test names
    // another.
    explicit PulseCapture(std::string source = "@DEFAULT_MONITOR@");

    void start(SampleHandler samples, StartHandler started) override;

private:
    const std::string source_;
};

} // namespace zelto
