#pragma once
// Recording of what the machine plays (the mix of every application's sound), as blocks of
// interleaved 32-bit float samples. The audio streamer starts one recording when its first client
// subscribes and stops it when the last one leaves.
//
// Threads: start() returns at once; the connection to the sound system is made on the capture's
// own reader thread, which then reports the outcome once through `started` and afterwards calls
// `samples` for every block it reads, in order. `started` must only hop to its owner's queue;
// `samples` may do the block's own work there (the streamer encodes and queues the sends) as long
// as that stays well within a block's duration, and must not wait on anything that calls stop().
// stop() may be called from any thread except inside `samples`; it waits at most for a `samples`
// call under way, never for the sound server, and no callback starts after it returns.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zelto {

struct PcmFormat {
    std::uint32_t sampleRate = 0;
    std::uint32_t channels = 0;

    friend bool operator==(const PcmFormat&, const PcmFormat&) = default;
};

// One block of recorded sound: `samples` holds frames × channels values, interleaved.
struct PcmBuffer {
    PcmFormat format;
    std::vector<float> samples;

    std::size_t frames() const {
        return format.channels == 0 ? 0 : samples.size() / format.channels;
    }
};

// One running recording.
class AudioRecording {
public:
    virtual ~AudioRecording() = default;
    // Ends the recording; see the header comment for the threads. Stopping twice does nothing.
    virtual void stop() = 0;
};

class AudioCapture {
public:
    using SampleHandler = std::function<void(PcmBuffer)>;
    // The running recording, or nullptr and the reason it could not start (for a log line).
    using StartHandler =
        std::function<void(std::shared_ptr<AudioRecording> recording, const std::string& error)>;

    virtual ~AudioCapture() = default;

    // Starts recording the machine's output mix, asking for 48 kHz stereo. `started` is called
    // exactly once; `samples` only after a successful start and until the recording is stopped.
    virtual void start(SampleHandler samples, StartHandler started) = 0;
};

} // namespace zelto
