// Runs a program of reads taken from the input over the rest of the input, checking that every
// read either consumes exactly its item or throws without passing the end of the buffer.
#include <cstdint>
#include <cstdlib>

#include "kit/base/ByteReader.h"
#include "kit/base/Utf8.h"

using namespace zelto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::size_t opCount = data[0] % 32;
    if (size < 1 + opCount)
        return 0;
    ByteReader r(ByteView(data + 1 + opCount, size - 1 - opCount));
    for (std::size_t i = 0; i < opCount; ++i) {
        const std::size_t before = r.offset();
        std::size_t width = 0;
        try {
            switch (data[1 + i] % 12) {
            case 0:
                r.u8();
                width = 1;
                break;
            case 1:
                r.u16();
                width = 2;
                break;
            case 2:
                r.u32();
                width = 4;
                break;
            case 3:
                r.i32();
                width = 4;
                break;
            case 4:
                r.u64();
                width = 8;
                break;
            case 5:
                r.f32();
                width = 4;
                break;
            case 6:
                r.f64();
                width = 8;
                break;
            case 7:
                r.boolean();
                width = 1;
                break;
            case 8:
                r.uuid();
                width = 16;
                break;
            case 9:
                width = 4 + r.blob().size();
                break;
            case 10: {
                const std::string s = r.string();
                if (!isValidUtf8(s))
                    std::abort();
                width = 4 + s.size();
                break;
            }
            default:
                width = r.rest().size();
                break;
            }
        } catch (const ByteReader::ReadError& e) {
            if (e.kind() == ByteReader::ReadError::Kind::underflow) {
                // Nothing of the item is consumed, except the count of a blob or string.
                if (r.offset() != before && r.offset() != before + 4)
                    std::abort();
            } else if (data[1 + i] % 12 != 10 || r.offset() < before + 4) {
                std::abort(); // only a string can be a bad value, and its bytes are consumed
            }
            return 0;
        }
        if (r.offset() != before + width)
            std::abort();
    }
    return 0;
}
