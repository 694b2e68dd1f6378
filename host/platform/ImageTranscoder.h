#pragma once
// Turns a picture file (PNG, JPEG and the other formats the decoder knows) into a PNG of a given
// size. Used for account pictures.
//
// Threads: synchronous, any thread, keeps no state.
#include <optional>

#include "kit/base/Bytes.h"

namespace zelto {

class ImageTranscoder {
public:
    struct Size {
        int width = 0;
        int height = 0;
    };

    virtual ~ImageTranscoder() = default;
    // The picture's size in pixels, or nothing when it does not decode.
    virtual std::optional<Size> size(ByteView image) = 0;
    // The picture redrawn at width × height and encoded as PNG, or nothing on failure.
    virtual std::optional<Bytes> png(ByteView image, Size size) = 0;
};

} // namespace zelto
