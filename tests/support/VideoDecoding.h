#pragma once
// Decodes what a stream sent, as a client would: libavcodec's H.264 or HEVC decoder with the
// configuration record as extradata and the 4-byte length-prefixed access units as packets.
#include <cstdint>
#include <optional>
#include <vector>

#include "kit/base/Bytes.h"

struct AVFrame;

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

// One picture as YUV 4:2:0 planes without padding (Y: width × height, U and V halved, rounded up).
struct YuvPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> planes[3];
};

// The picture's planes as they are (copied out of the frame's padded rows).
YuvPicture copyYuv(const AVFrame& frame);

// Every picture the units decode to, in order; fewer than the units when the decoder refused some.
std::vector<YuvPicture> decodeAllPictures(bool hevc, const Bytes& record,
                                          const std::vector<Bytes>& accessUnits);

// The peak signal-to-noise ratio of `decoded` against `source` over all three planes, in dB
// (infinity when they are equal; 0 when their sizes differ).
double psnr(const YuvPicture& source, const YuvPicture& decoded);
// The same over the luma rows [top, top + rows) and their chroma rows alone.
double psnr(const YuvPicture& source, const YuvPicture& decoded, int top, int rows);
// The lowest of the ratios of the bands of 16 rows: a small part of the picture gone wrong, which
// the ratio of the whole picture dilutes, shows here.
double worstBandPsnr(const YuvPicture& source, const YuvPicture& decoded);

} // namespace zelto::test
