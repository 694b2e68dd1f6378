#pragma once
// Decodes what a stream sent, as a client would: libavcodec's H.264 or HEVC decoder with the
// configuration record as extradata and the 4-byte length-prefixed access units as packets.
#include <optional>
#include <vector>

#include "kit/base/Bytes.h"

namespace zelto::test {

struct DecodedPicture {
    int width = 0;
    int height = 0;
    // The colour at the picture's centre.
    int red = 0, green = 0, blue = 0;
};

// The first picture the units decode to; nullopt when the decoder refuses them.
std::optional<DecodedPicture> decodeFirstPicture(bool hevc, const Bytes& record,
                                                 const std::vector<Bytes>& accessUnits);

} // namespace zelto::test
