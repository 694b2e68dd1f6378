#pragma once
// From the encoders' Annex B byte streams (start codes before every NAL unit) to what clients
// decode: the "avcC" / "hvcC" decoder configuration records built from the parameter sets, and
// access units whose NAL units carry 4-byte big-endian lengths instead of start codes.
//
// Only the few parameter-set fields a record repeats (profile, level, chroma format, bit depths,
// temporal layers) are read. Pure functions; any thread.
#include <vector>

#include "host/media/MediaError.h"
#include "kit/base/Bytes.h"

namespace zelto {

// The NAL units of an Annex B stream, without their start codes (empty units skipped).
std::vector<ByteView> splitAnnexB(ByteView stream);

// The same units, each preceded by its length as a 4-byte big-endian number.
Bytes lengthPrefixed(ByteView annexB);

// The AVC decoder configuration record of the SPS and PPS in `annexB` (4-byte lengths).
// Throws EncoderError without an SPS and a PPS.
Bytes avcDecoderConfigurationRecord(ByteView annexB);

// The HEVC decoder configuration record of the VPS, SPS and PPS in `annexB` (4-byte lengths).
// Throws EncoderError without all three.
Bytes hevcDecoderConfigurationRecord(ByteView annexB);

} // namespace zelto
