#pragma once
// The host's system-audio streamer: one recording of what the machine plays, encoded once to AAC
// and sent to every subscribed client. The recording runs while at least one client is subscribed.
// Each subscriber is told `audioControl` when it subscribes (and, when it asks, when it leaves),
// receives `audioConfig` once before its first audio frame, and then every packet as a droppable
// audio frame whose timestamp counts the audio sent since the encoder was built (1024 frames at
// 48 kHz per packet), not the recording's clock.
//
//   idle --subscribe--> starting --recording started--> running --last one leaves--> idle
//                           \--no recording / nobody left--> idle
//
// Subscribers are kept weakly, keyed by their sink's unique id.
//
// Threads: subscribe and unsubscribe return at once (they are called on connection queues); who
// subscribes, and starting and stopping the recording, happen on the streamer's queue
// "zelto.audio". The recording's blocks are encoded and sent on the capture's reader thread as
// they arrive (a batch of about two packets per wake, encoded back to back), so a batch of sound
// costs one wake there and one hand-over to each connection; the subscribers are shared with it
// through an AudioFanout. Sends only queue work on each connection, so a slow client holds up
// nobody.
#include <cstdint>
#include <memory>
#include <string>

#include "host/base/SerialQueue.h"
#include "host/media/AacEncoder.h"
#include "host/media/AudioFanout.h"
#include "host/media/AudioStreamer.h"
#include "host/platform/AudioCapture.h"
#include "kit/models/MediaRecords.h"
#include "kit/protocol/AudioPacket.h"

namespace zelto {

class SystemAudioStreamer final : public AudioStreamer,
                                  public std::enable_shared_from_this<SystemAudioStreamer> {
public:
    static std::shared_ptr<SystemAudioStreamer> create(std::shared_ptr<AudioCapture> capture);
    explicit SystemAudioStreamer(std::shared_ptr<AudioCapture> capture);
    ~SystemAudioStreamer() override;

    void subscribe(std::weak_ptr<StreamOutputSink> sink) override;
    void unsubscribe(std::weak_ptr<StreamOutputSink> sink, bool ack) override;

    // The 2-byte MPEG-4 AudioSpecificConfig of AAC-LC for that rate and channel count; a rate
    // outside the standard table is taken as 48 kHz.
    static Bytes audioSpecificConfig(double sampleRate, std::int64_t channels);
    // The format message for the encoder's output: rate and channels (48000 and 2 when unset) and
    // the AudioSpecificConfig as the decoder configuration.
    static AudioConfig makeAudioConfig(double sampleRate, std::int64_t channels);

private:
    // Queue only.
    void startIfNeeded();
    void stopIfIdle();
    void recordingStarted(std::shared_ptr<AudioRecording> recording, const std::string& error);

    const std::shared_ptr<SerialQueue> queue_;
    const std::shared_ptr<AudioCapture> capture_;
    // Shared with the recording's reader, which outlives the streamer by a block at most.
    const std::shared_ptr<AudioFanout> fanout_ = std::make_shared<AudioFanout>();

    // Everything below: queue only.
    std::shared_ptr<AudioRecording> recording_;
    bool starting_ = false;
    // Numbers the recordings, so the blocks of one already stopped are never sent.
    std::uint64_t generation_ = 0;
};

} // namespace zelto
