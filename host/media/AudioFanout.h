#pragma once
// The system-audio streamer's subscribers and what each has been told, shared by the streamer's
// queue (who subscribes and leaves, which recording is current) and the recording's reader thread
// (which sends every packet the moment it is encoded, without a hop to the queue). Each subscriber
// hears `audioConfig` once per encoder before that encoder's first packet; a packet is sent only
// for the current recording, so a stopped one never speaks again.
//
// Threads: every method may be called from any thread; one lock guards everything and is held only
// to read or change the state and to queue sends (a send only queues work on the connection).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "host/base/Guarded.h"
#include "host/base/StreamOutputSink.h"
#include "kit/base/Bytes.h"
#include "kit/models/MediaRecords.h"

namespace zelto {

class AudioFanout {
public:
    // Adds the subscriber (again) and confirms it with `audioControl`, in one step: a block
    // recorded after the confirmation was sent reaches it.
    void add(std::uint64_t id, const std::weak_ptr<StreamOutputSink>& sink);
    // Removes the subscriber; whether it was subscribed. Its next subscription hears the format
    // again.
    bool remove(std::uint64_t id);
    // Forgets subscribers whose connection has gone; whether any is left.
    bool pruneAndCheckAny();
    bool any();

    // The recording numbered `generation` becomes the current one.
    void open(std::uint64_t generation);
    // No recording is current any more and nobody has been told a format.
    void close();
    // Whether a block of recording `generation` is wanted: it is current and somebody listens.
    bool wants(std::uint64_t generation);

    // Sends the packets of encoder number `encoder` (numbers from nextEncoder(); `config` is its
    // format) to every subscriber, unless `generation` is no longer current. `packets` are the
    // encoded audio frames, in order.
    void broadcast(std::uint64_t generation, std::uint64_t encoder, const AudioConfig& config,
                   const std::vector<Bytes>& packets);

    // A number for a newly built encoder, never 0 and never given before.
    std::uint64_t nextEncoder();

private:
    Mutex mutex_;
    std::map<std::uint64_t, std::weak_ptr<StreamOutputSink>> subscribers_ ZELTO_GUARDED_BY(mutex_);
    std::set<std::uint64_t> configSent_ ZELTO_GUARDED_BY(mutex_);
    // Whose format configSent_ refers to; 0: none.
    std::uint64_t announcedEncoder_ ZELTO_GUARDED_BY(mutex_) = 0;
    std::uint64_t encoders_ ZELTO_GUARDED_BY(mutex_) = 0;
    std::optional<std::uint64_t> generation_ ZELTO_GUARDED_BY(mutex_);
};

} // namespace zelto
