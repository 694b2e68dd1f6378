#pragma once
// Picture decoding, scaling and PNG encoding with libavcodec and libswscale. Knows PNG, JPEG,
// GIF, BMP, WebP and TIFF by their first bytes; anything else does not decode.
//
// Threads: synchronous, any thread; each call makes and frees its own codec contexts.
#include "host/platform/ImageTranscoder.h"

namespace zelto {

class FfmpegImageTranscoder final : public ImageTranscoder {
public:
    std::optional<Size> size(ByteView image) override;
    std::optional<Bytes> png(ByteView image, Size size) override;
};

} // namespace zelto
