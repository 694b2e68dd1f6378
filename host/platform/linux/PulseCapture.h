#pragma once
// Recording of the machine's output mix through PulseAudio: a record stream on the monitor of the
// default sink ("@DEFAULT_MONITOR@"), float 48 kHz stereo, handed on in blocks of whole AAC frames
// (1,024 frames, 21.3 ms). The server is asked for fragments of one such frame with its latency
// fitted to them, so the sound reaches the host a fragment after it is played. The reader hands it
// on in batches of about two AAC frames: it sleeps while a batch is being played and then takes
// what the server sent meanwhile in one go, so each wake carries two packets' worth of work
// however small the pieces the server sends (a player with a low latency makes the source render
// every few milliseconds). A sound thus waits at most a batch (42.7 ms) in the reader.
//
// Threads: each recording has its own reader thread ("zelto.pulse"), which runs a PulseAudio main
// loop of its own (no second library thread), connects, reports the outcome and then alternates
// between sleeping for the rest of a batch and taking what came, until it is stopped; `samples`
// runs there. stop() only raises a flag under the callback lock (so it waits for a block being
// handed on) and wakes the reader: the reader closes the stream and ends by itself, so a stalled
// sound server never holds up the caller.
#include <string>

#include "host/platform/AudioCapture.h"

namespace zelto {

class PulseCapture final : public AudioCapture {
public:
    static constexpr std::uint32_t kSampleRate = 48000;
    static constexpr std::uint32_t kChannels = 2;
    // One AAC frame: blocks are handed on in whole multiples of it.
    static constexpr std::uint32_t kFramesPerBlock = 1024;
    // What one wake of the reader collects before it hands on the whole blocks of it.
    static constexpr std::uint32_t kFramesPerBatch = 2 * kFramesPerBlock;

    // `source`: the PulseAudio source to record; the default sink's monitor unless a test names
    // another.
    explicit PulseCapture(std::string source = "@DEFAULT_MONITOR@");

    void start(SampleHandler samples, StartHandler started) override;

private:
    const std::string source_;
};

} // namespace zelto
