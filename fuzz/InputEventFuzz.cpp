// Decodes one input payload; a decoded event must re-encode at its case's fixed size, as a prefix
// of a payload that decodes to the same encoding again.
#include <cstdint>
#include <cstdlib>

#include "kit/protocol/InputEvent.h"

using namespace zelto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const InputEvent event = InputEvent::decode(ByteView(data, size));
        const Bytes encoded = event.encoded();
        const std::size_t sizes[] = {24, 27, 18, 8};
        if (encoded.size() != sizes[event.value().index()] || encoded.size() > size ||
            encoded[0] != data[0])
            std::abort();
        if (InputEvent::decode(encoded).encoded() != encoded)
            std::abort();
    } catch (const ByteReader::ReadError&) {
    }
    return 0;
}
