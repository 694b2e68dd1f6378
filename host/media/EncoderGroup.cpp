/*
 * Shares one encoder among the watchers that ask for the same settings. join finds or makes the
 * group in a process-wide registry keyed by those settings, and files each member under a ticket
 * in the Fanout. The encoder's callbacks reach only the Fanout, which copies the member list under
 * its lock and sends outside it. Submits are deduplicated by the capture's sequence number before
 * they reach the EncodePipeline, and retune rekeys a group whose only member asks for a new rate.
 */
#include "host/media/EncoderGroup.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <algorithm>

#include "host/base/Guarded.h"
#include "kit/protocol/VideoPacket.h"

namespace zelto {

void EncoderGroup::Member::send(VideoPacket packet, bool droppable) const {
    // The sink is held while its channel is used: a channel does not outlive its sink.
    auto client = sink.lock();
    if (!client)
        return;
    // The stream's own channel is used while it exists; otherwise the packet goes to the sink
    // itself.
    if (auto own = channel.lock())
        own->sendVideo(std::move(packet), droppable);
    else
        client->sendVideo(std::move(packet), droppable);
}

namespace {

// Never destroyed: groups may be let go of while the process exits.
std::map<EncoderGroup::Key, std::weak_ptr<EncoderGroup>>& registry() {
    static auto* map = new std::map<EncoderGroup::Key, std::weak_ptr<EncoderGroup>>();
    return *map;
}

} // namespace

Mutex EncoderGroup::registryMutex_;

EncoderGroup::EncoderGroup(Key key)
    : key_(key), epoch_(std::make_shared<std::atomic<std::int64_t>>(0)),
      fanout_(std::make_shared<Fanout>()) {}

EncoderGroup::~EncoderGroup() {
    // The pipeline first: no fan-out runs once the members go.
    pipeline_.reset();
    LockGuard lock(registryMutex_);
    // Only an expired entry is erased: a newer group made for the same key after this one's last
    // owner let go is live and keeps its slot.
    auto it = registry().find(key_);
    if (it != registry().end() && it->second.expired())
        registry().erase(it);
}

void EncoderGroup::open() {
    const auto& [capture, codec, fps, quality, width, height] = key_;
    VideoEncoder::Callbacks fanOut{
        .onCodecConfig = [fanout = fanout_](const Bytes& record) { fanout->codecConfig(record); },
        .onEncodedChunk =
            [fanout = fanout_](const VideoEncoder::EncodedChunk& chunk) { fanout->chunk(chunk); },
    };
    auto encoder = std::make_unique<VideoEncoder>(static_cast<int>(width), static_cast<int>(height),
                                                  codec, fps, quality, std::move(fanOut));
    // Stream ID 0 only names the pipeline's queue. submit passes epoch 0, and epoch_ starts at 0
    // and is not changed in this file, so the pipeline's epoch check passes.
    pipeline_ = std::make_shared<EncodePipeline>(0, std::move(encoder), epoch_);
}

std::shared_ptr<EncoderGroup> EncoderGroup::join(const Key& key, const Member& member,
                                                 std::uint64_t& ticket) {
    std::shared_ptr<EncoderGroup> group;
    {
        LockGuard lock(registryMutex_);
        // operator[] inserts an empty slot for a new key; an empty or expired slot means no live
        // group, so one is made.
        auto& slot = registry()[key];
        group = slot.lock();
        if (!group) {
            group.reset(new EncoderGroup(key));
            // self_ lets retune put the group back into the registry under a new key without
            // owning it.
            group->self_ = group;
            group->open(); // throws EncoderError: the slot stays empty
            slot = group;
        }
    }
    std::optional<Bytes> record;
    {
        LockGuard lock(group->mutex_);
        // Tickets count up from 1 in each group, so each member's ticket is its own.
        ticket = group->nextTicket_++;
    }
    {
        LockGuard lock(group->fanout_->mutex);
        // awaitingKey keeps access units from this member until the next key frame, which the
        // request below asks for.
        group->fanout_->members[ticket] = Joined{member, true};
        record = group->fanout_->record;
    }
    // The record the group's stream runs on, at once; a newer one comes through the fan-out.
    if (record)
        member.send(
            VideoPacket{member.streamID, VideoPacketFlags::codecConfig, 0, std::move(*record)},
            false);
    // Every member receives that key frame, not only the one joining.
    group->pipeline_->requestKeyframe();
    return group;
}

void EncoderGroup::leave(std::uint64_t ticket) {
    LockGuard lock(fanout_->mutex);
    fanout_->members.erase(ticket);
}

bool EncoderGroup::retune(std::uint64_t ticket, const Key& key) {
    {
        LockGuard lock(fanout_->mutex);
        // Only a group whose sole member is this ticket may change its rate in place; with others
        // in it, their stream would change too.
        if (fanout_->members.size() != 1 || !fanout_->members.contains(ticket))
            return false;
    }
    LockGuard lock(registryMutex_);
    if (key == key_)
        return true;
    // Only the rate may differ: the capture, codec and size make another encoder.
    if (std::get<0>(key) != std::get<0>(key_) || std::get<1>(key) != std::get<1>(key_) ||
        std::get<4>(key) != std::get<4>(key_) || std::get<5>(key) != std::get<5>(key_))
        return false;
    if (auto it = registry().find(key); it != registry().end() && !it->second.expired())
        return false; // watchers with those settings already share an encoder: join them
    // Example: a key at 30 fps and quality 0.8 moves to 15 fps, same capture, codec and size.
    // Later joins at 15 fps find this group, and joins at 30 fps make a new one.
    if (auto old = registry().find(key_); old != registry().end())
        registry().erase(old);
    key_ = key;
    registry()[key_] = self_;
    // Queued on the pipeline's queue, so it takes effect after the encodes already queued there.
    pipeline_->applyRateControl(std::get<2>(key), std::get<3>(key));
    return true;
}

std::size_t EncoderGroup::openGroups() {
    LockGuard lock(registryMutex_);
    std::size_t open = 0;
    // Slots left by groups already gone, or by an open that threw, are not counted.
    for (const auto& [key, group] : registry())
        open += group.expired() ? 0 : 1;
    return open;
}

std::vector<std::vector<std::uint32_t>> EncoderGroup::memberStreams() {
    std::vector<std::shared_ptr<EncoderGroup>> groups;
    {
        // Strong references are taken under the registry lock, then each Fanout is read under its
        // own lock alone, so the two are never held together here.
        LockGuard lock(registryMutex_);
        for (const auto& [key, weak] : registry())
            if (auto group = weak.lock())
                groups.push_back(std::move(group));
    }
    std::vector<std::vector<std::uint32_t>> streams;
    for (const auto& group : groups) {
        std::vector<std::uint32_t> ids;
        {
            LockGuard lock(group->fanout_->mutex);
            for (const auto& [ticket, joined] : group->fanout_->members)
                ids.push_back(joined.member.streamID);
        }
        std::sort(ids.begin(), ids.end());
        streams.push_back(std::move(ids));
    }
    return streams;
}

void EncoderGroup::submit(std::shared_ptr<AVFrame> picture, std::uint64_t ptsMicros,
                          std::uint64_t sequence, bool force) {
    {
        LockGuard lock(mutex_);
        // Example: two members both submit sequence 7. The first raises submitted_ to 7 and is
        // encoded; the second returns. A forced submit is encoded even at 7, and max keeps
        // submitted_ from going back.
        if (!force && sequence <= submitted_)
            return;
        submitted_ = std::max(submitted_, sequence);
    }
    pipeline_->submit(std::move(picture), ptsMicros, 0);
}

void EncoderGroup::Fanout::codecConfig(const Bytes& record) {
    std::vector<Member> to;
    {
        LockGuard lock(mutex);
        // Kept so that members joining later get it at once.
        this->record = record;
        for (const auto& [ticket, joined] : members)
            to.push_back(joined.member);
    }
    // Sent outside the lock, so join and leave, which take the same mutex, do not wait on a sink.
    for (const auto& member : to)
        member.send(VideoPacket{member.streamID, VideoPacketFlags::codecConfig, 0, record}, false);
}

void EncoderGroup::Fanout::chunk(const VideoEncoder::EncodedChunk& chunk) {
    const bool key = chunk.isKeyframe;
    std::vector<Member> to;
    {
        LockGuard lock(mutex);
        for (auto& [ticket, joined] : members) {
            // A member that joined since the last key frame could decode nothing before the next.
            if (joined.awaitingKey && !key)
                continue;
            // Once a key frame has reached a member, every later chunk does.
            joined.awaitingKey = false;
            to.push_back(joined.member);
        }
    }
    // Only non-key chunks are marked droppable; key frames are always kept.
    for (const auto& member : to)
        member.send(VideoPacket{member.streamID,
                                key ? VideoPacketFlags::keyframe : VideoPacketFlags{},
                                chunk.ptsMicros, chunk.data},
                    !key);
}

} // namespace zelto
