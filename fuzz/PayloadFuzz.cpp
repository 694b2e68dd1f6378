// The video, audio, terminal and file payload decoders (the first byte picks one): a payload
// that decodes must re-encode to exactly the same bytes.
#include <cstdint>
#include <cstdlib>

#include "kit/protocol/AudioPacket.h"
#include "kit/protocol/FileChunk.h"
#include "kit/protocol/TerminalPayload.h"
#include "kit/protocol/VideoPacket.h"

using namespace zelto;

namespace {
template <typename T> void roundTrip(ByteView payload) {
    try {
        const T decoded = T::decode(payload);
        const Bytes encoded = decoded.encoded();
        if (!std::equal(encoded.begin(), encoded.end(), payload.begin(), payload.end()))
            std::abort();
    } catch (const ByteReader::ReadError& e) {
        if (payload.size() >= T::kHeaderSize || e.kind() != ByteReader::ReadError::Kind::underflow)
            std::abort();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const ByteView payload(data + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        roundTrip<VideoPacket>(payload);
        break;
    case 1:
        roundTrip<AudioPacket>(payload);
        break;
    case 2:
        roundTrip<TerminalPayload>(payload);
        break;
    default:
        roundTrip<FileChunk>(payload);
        break;
    }
    return 0;
}
