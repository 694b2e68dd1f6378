#pragma once
// Video packets over the UDP side channel. A packet's data is cut into fragments of at most
// kMaxChunk bytes, each sent as one datagram with a 22-byte little-endian header that replaces
// the VideoPacket header:
//
//   magic 0xBD | streamID u32 | frameID u32 | index u16 | count u16 | flags u8 | ptsMicros u64 |
//   chunk (0...1100 bytes)
//
// The host only fragments (fragments()); parse() and Reassembler undo it on the receiving side
// (clients, tests). fragments() and parse() are pure functions, callable from any thread.
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "kit/base/Bytes.h"
#include "kit/protocol/VideoPacket.h"

namespace zelto::VideoUDP {

inline constexpr std::uint8_t kMagic = 0xBD;
inline constexpr std::size_t kHeaderSize = 22;
inline constexpr std::size_t kMaxChunk = 1100;
// A packet needing more fragments than a 16-bit count can say is not sent over UDP at all.
inline constexpr std::size_t kMaxFragments = 65535;

// One parsed datagram.
struct Fragment {
    std::uint32_t streamID = 0;
    std::uint32_t frameID = 0;
    std::uint16_t index = 0;
    std::uint16_t count = 0;
    VideoPacketFlags flags;
    std::uint64_t ptsMicros = 0;
    Bytes payload; // this fragment's chunk of the packet's data

    friend bool operator==(const Fragment&, const Fragment&) = default;
};

// The datagrams of one packet, in index order. An empty packet gives one bare 22-byte header
// (which parse() refuses); a packet needing more than kMaxFragments gives none.
std::vector<Bytes> fragments(std::uint32_t streamID, std::uint32_t frameID, VideoPacketFlags flags,
                             std::uint64_t ptsMicros, ByteView payload);

// The fragment in one datagram, or nullopt when it is shorter than 23 bytes, has another first
// byte than kMagic, a count of 0 or an index not below its count. Never throws.
std::optional<Fragment> parse(ByteView datagram);

// Joins the fragments of each frame back into a VideoPacket. Holds at most `window` incomplete
// frames older than the newest fragment's frame; older ones are dropped and the drop is flagged.
// Frame ids are plain 32-bit numbers (no wrap-around handling). No lock: one owner thread.
class Reassembler {
public:
    explicit Reassembler(std::size_t window) : window_(window) {}

    // The completed packet, or nullopt while its frame is incomplete or when the fragment belongs
    // to a frame already delivered or dropped. The first fragment seen of a frame fixes its flags,
    // timestamp and count; a repeated index replaces the earlier chunk.
    std::optional<VideoPacket> accept(const Fragment& fragment);

    // Whether an incomplete frame was dropped since the last call; clears the flag.
    bool consumeDropFlag();
    bool didDropFrame() const { return didDropFrame_; }

    std::size_t window() const { return window_; }
    std::size_t pendingCount() const { return pending_.size(); }

private:
    struct Entry {
        VideoPacketFlags flags;
        std::uint64_t pts = 0;
        std::uint16_t count = 0;
        std::map<std::uint16_t, Bytes> parts;
    };

    void evictStale(std::uint32_t newerThan);

    std::size_t window_;
    std::map<std::uint32_t, Entry> pending_;
    std::uint32_t newestDelivered_ = 0; // 0: nothing delivered yet
    bool didDropFrame_ = false;
};

} // namespace zelto::VideoUDP
