/*
 * Splits a packet's bytes into header-prefixed datagrams and joins them back. fragments() writes
 * each chunk behind the header, parse() reads one datagram into a Fragment, and
 * Reassembler::accept collects Fragments per frame id until indices 0 to count-1 are all present,
 * then concatenates them. Each delivered frame raises newestDelivered_, so later fragments of it
 * or older ids are refused. evictStale keeps pending frames near the window and sets a drop flag
 * that consumeDropFlag reads and clears.
 */
#include "kit/protocol/VideoUDP.h"

#include <algorithm>

#include "kit/base/ByteReader.h"
#include "kit/base/ByteWriter.h"

namespace zelto::VideoUDP {

std::vector<Bytes> fragments(std::uint32_t streamID, std::uint32_t frameID, VideoPacketFlags flags,
                             std::uint64_t ptsMicros, ByteView payload) {
    const std::size_t n = payload.size();
    // Ceiling division: n=2500 gives (2500+1099)/1100 = 3 chunks of 1100, 1100 and 300 bytes. n=0
    // still gives one header-only datagram.
    const std::size_t count = n == 0 ? 1 : (n + kMaxChunk - 1) / kMaxChunk;
    if (count > kMaxFragments)
        return {};
    std::vector<Bytes> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t begin = i * kMaxChunk;
        const std::size_t end = std::min(begin + kMaxChunk, n);
        ByteWriter w;
        w.reserve(kHeaderSize + (end - begin));
        // Written in the order parse() reads them: 1+4+4+2+2+1+8 = 22 bytes, matching kHeaderSize.
        w.put(kMagic);
        w.put(streamID);
        w.put(frameID);
        w.put(static_cast<std::uint16_t>(i));
        w.put(static_cast<std::uint16_t>(count));
        w.put(flags.rawValue);
        w.put(ptsMicros);
        w.putBytes(payload.subspan(begin, end - begin));
        out.push_back(std::move(w).data());
    }
    return out;
}

std::optional<Fragment> parse(ByteView datagram) {
    // `<=` refuses a header-only datagram, so at least one chunk byte is required.
    if (datagram.size() <= kHeaderSize || datagram[0] != kMagic)
        return std::nullopt;
    ByteReader r(datagram.subspan(1));
    Fragment f;
    f.streamID = r.u32();
    f.frameID = r.u32();
    f.index = r.u16();
    f.count = r.u16();
    f.flags = VideoPacketFlags(r.u8());
    f.ptsMicros = r.u64();
    if (f.count == 0 || f.index >= f.count)
        return std::nullopt;
    f.payload = r.rest();
    return f;
}

std::optional<VideoPacket> Reassembler::accept(const Fragment& fragment) {
    const std::uint32_t f = fragment.frameID;
    auto it = pending_.find(f);
    if (it == pending_.end()) {
        // A late or repeated fragment of a frame already delivered or dropped.
        if (newestDelivered_ != 0 && f <= newestDelivered_)
            return std::nullopt;
        it = pending_.emplace(f, Entry{fragment.flags, fragment.ptsMicros, fragment.count, {}})
                 .first;
    }
    Entry& entry = it->second;
    // A repeated index overwrites its chunk and leaves the distinct-index count unchanged.
    entry.parts[fragment.index] = fragment.payload;

    if (entry.parts.size() != entry.count) {
        evictStale(f);
        return std::nullopt;
    }

    std::size_t total = 0;
    for (std::uint16_t i = 0; i < entry.count; ++i) {
        const auto part = entry.parts.find(i);
        if (part == entry.parts.end())
            return std::nullopt; // fragments disagreed on the count; wait for the missing index
        total += part->second.size();
    }
    VideoPacket packet;
    packet.streamID = fragment.streamID;
    packet.flags = entry.flags;
    packet.ptsMicros = entry.pts;
    packet.data.reserve(total);
    // std::map iterates keys in ascending order, so chunks join in index order.
    for (auto& [index, bytes] : entry.parts)
        packet.data.insert(packet.data.end(), bytes.begin(), bytes.end());

    pending_.erase(it);
    // max keeps the high-water mark when an older frame completes after a newer one.
    newestDelivered_ = std::max(newestDelivered_, f);
    evictStale(f);
    return packet;
}

void Reassembler::evictStale(std::uint32_t newerThan) {
    if (pending_.size() <= window_)
        return;
    std::size_t excess = pending_.size() - window_;
    bool dropped = false;
    // The map is ordered by frame id: walk the ids below newerThan from the oldest.
    for (auto it = pending_.begin(); excess > 0 && it != pending_.end() && it->first < newerThan;
         --excess) {
        it = pending_.erase(it);
        dropped = true;
    }
    if (dropped)
        didDropFrame_ = true;
}

bool Reassembler::consumeDropFlag() {
    const bool dropped = didDropFrame_;
    didDropFrame_ = false;
    return dropped;
}

} // namespace zelto::VideoUDP
