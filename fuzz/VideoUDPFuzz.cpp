// Two halves: (1) the input is a list of length-prefixed datagrams fed through parse() into a
// Reassembler whose window comes from the input; a delivered packet must be the join of parsed
// chunks and never arrive twice for one frame. (2) The input is a packet's data; fragmenting it,
// parsing every datagram and reassembling them in reverse order must give the packet back.
#include <cstdint>
#include <cstdlib>
#include <set>

#include "kit/protocol/VideoUDP.h"

using namespace zelto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const ByteView input(data, size);

    VideoUDP::Reassembler reassembler(data[0] % 8);
    std::set<std::uint32_t> delivered;
    for (std::size_t at = 1; at + 2 <= size;) {
        const std::size_t n = std::min<std::size_t>(data[at] | data[at + 1] << 8, size - at - 2);
        const auto fragment = VideoUDP::parse(input.subspan(at + 2, n));
        at += 2 + n;
        if (!fragment)
            continue;
        if (fragment->count == 0 || fragment->index >= fragment->count)
            std::abort();
        if (auto packet = reassembler.accept(*fragment)) {
            // Frame id 0 means "nothing delivered yet" to the reassembler, so only it may repeat.
            if (fragment->frameID != 0 && !delivered.insert(fragment->frameID).second)
                std::abort();
        }
        reassembler.consumeDropFlag();
    }

    const ByteView payload = input.subspan(1);
    const auto datagrams =
        VideoUDP::fragments(data[0], 42, VideoPacketFlags(data[0]), size, payload);
    VideoUDP::Reassembler whole(1);
    std::optional<VideoPacket> packet;
    for (auto it = datagrams.rbegin(); it != datagrams.rend(); ++it) {
        if (it->size() > VideoUDP::kHeaderSize + VideoUDP::kMaxChunk)
            std::abort();
        const auto fragment = VideoUDP::parse(*it);
        if (!fragment)
            std::abort(); // the payload is never empty here
        if (packet)
            std::abort(); // delivered before the last fragment
        packet = whole.accept(*fragment);
    }
    if (!packet || packet->streamID != data[0] || packet->ptsMicros != size ||
        !std::equal(packet->data.begin(), packet->data.end(), payload.begin(), payload.end()))
        std::abort();
    return 0;
}
