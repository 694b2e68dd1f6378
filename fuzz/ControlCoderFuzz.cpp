// Decodes the input as a control message; whatever decodes must encode (a decoded number is
// always finite), read back as an equal message, and encode again to the very same bytes, so a
// message relayed or echoed by the host never changes on the second trip.
#include <cstdint>
#include <cstdlib>

#include "kit/protocol/ControlCoder.h"

using namespace zelto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ControlMessage message;
    try {
        message = ControlCoder::decode(ByteView(data, size));
    } catch (const DecodeError&) {
        return 0;
    }
    if (message.name().empty())
        std::abort();
    try {
        const Bytes first = ControlCoder::encode(message);
        const ControlMessage again = ControlCoder::decode(first);
        if (!(again == message) || again.index() != message.index())
            std::abort();
        if (ControlCoder::encode(again) != first)
            std::abort();
        const Frame frame = ControlCoder::frame(message);
        if (frame.type != FrameType::control || frame.payload != first)
            std::abort();
    } catch (const EncodeError&) {
        std::abort();
    } catch (const DecodeError&) {
        std::abort();
    }
    return 0;
}
