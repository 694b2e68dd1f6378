/*
 * Turns an encoder's Annex B output, units separated by 00 00 01 start codes, into length-prefixed
 * units and into AVC and HEVC decoder configuration records. splitAnnexB feeds every other
 * function. BitReader strips emulation-prevention bytes so the SPS fields the records repeat can
 * be read: chroma format, bit depths, and for HEVC the profile, tier and level. Missing parameter
 * sets, truncated ones and over-long ones throw EncoderError.
 */
#include "host/media/ParameterSets.h"

#include <cstdint>

namespace zelto {

namespace {

// Reads the bits of a NAL unit's payload with emulation-prevention bytes (00 00 03) removed.
class BitReader {
public:
    // The first headerBytes bytes are skipped. A 03 after two zero bytes is dropped and resets the
    // count, so 00 00 03 01 reads as 00 00 01.
    explicit BitReader(ByteView nal, std::size_t headerBytes) {
        int zeros = 0;
        for (std::size_t i = headerBytes; i < nal.size(); ++i) {
            const std::uint8_t b = nal[i];
            if (zeros >= 2 && b == 3) {
                zeros = 0;
                continue;
            }
            zeros = b == 0 ? zeros + 1 : 0;
            rbsp_.push_back(b);
        }
    }

    // Reads most significant bit first. Reading past the end throws instead of yielding zeros.
    std::uint64_t bits(int count) {
        std::uint64_t value = 0;
        for (int i = 0; i < count; ++i) {
            if (position_ >= rbsp_.size() * 8)
                throw EncoderError("parameter set is truncated");
            const auto byte = rbsp_[position_ / 8];
            value = (value << 1) | ((byte >> (7 - position_ % 8)) & 1u);
            ++position_;
        }
        return value;
    }
    void skip(int count) { bits(count); }
    // Unsigned Exp-Golomb.
    std::uint32_t ue() {
        // Counts n zero bits up to the first 1, then reads n bits: value = 2^n - 1 + suffix. For
        // example, 00101 has n = 2 and suffix 01, giving 4. More than 31 zeros would not fit 32
        // bits, so it throws.
        int leadingZeros = 0;
        while (bits(1) == 0) {
            if (++leadingZeros > 31)
                throw EncoderError("parameter set has a malformed number");
        }
        return static_cast<std::uint32_t>((1ull << leadingZeros) - 1 + bits(leadingZeros));
    }

private:
    Bytes rbsp_;
    std::size_t position_ = 0;
};

// Big-endian, low 16 bits only.
void put16(Bytes& out, std::size_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// Both records store each parameter set as a 16-bit length and its bytes, so a unit over 65535
// bytes cannot be written.
void putUnit(Bytes& out, ByteView nal) {
    if (nal.size() > 0xffff)
        throw EncoderError("parameter set is too long");
    put16(out, nal.size());
    out.insert(out.end(), nal.begin(), nal.end());
}

} // namespace

std::vector<ByteView> splitAnnexB(ByteView stream) {
    std::vector<ByteView> units;
    const std::size_t n = stream.size();
    std::size_t i = 0;
    std::size_t start = n; // start of the current unit; n while none
    while (i + 2 < n) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            if (start < n) {
                std::size_t end = i;
                // A 4-byte start code's leading zero (and trailing zero bytes) end the unit.
                while (end > start && stream[end - 1] == 0)
                    --end;
                // A unit made only of zero bytes is dropped.
                if (end > start)
                    units.push_back(stream.subspan(start, end - start));
            }
            // Bytes before the first start code never form a unit.
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    // The last unit runs to the end, trailing zeros included. A stream with no start code gives no
    // units.
    if (start < n)
        units.push_back(stream.subspan(start));
    return units;
}

Bytes lengthPrefixed(ByteView annexB) {
    Bytes out;
    out.reserve(annexB.size() + 16);
    for (auto unit : splitAnnexB(annexB)) {
        // Each start code is replaced by a 4-byte big-endian length. The 16 spare bytes reserved
        // are only a capacity hint.
        const auto size = static_cast<std::uint32_t>(unit.size());
        out.push_back(static_cast<std::uint8_t>(size >> 24));
        out.push_back(static_cast<std::uint8_t>(size >> 16));
        out.push_back(static_cast<std::uint8_t>(size >> 8));
        out.push_back(static_cast<std::uint8_t>(size));
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

Bytes avcDecoderConfigurationRecord(ByteView annexB) {
    std::vector<ByteView> sps, pps;
    for (auto unit : splitAnnexB(annexB)) {
        // Units are never empty. The low five bits are the H.264 NAL type. An SPS needs 4 bytes
        // because its bytes 1 to 3 are copied below.
        const int type = unit[0] & 0x1f;
        if (type == 7 && unit.size() >= 4)
            sps.push_back(unit);
        else if (type == 8)
            pps.push_back(unit);
    }
    if (sps.empty() || pps.empty())
        throw EncoderError("no H.264 SPS and PPS in the encoder's headers");
    const std::uint8_t profile = sps[0][1];
    Bytes out{1,
              profile,
              sps[0][2],
              sps[0][3],
              0xff /* 4-byte lengths */,
              static_cast<std::uint8_t>(0xe0 | sps.size())};
    for (auto unit : sps)
        putUnit(out, unit);
    out.push_back(static_cast<std::uint8_t>(pps.size()));
    for (auto unit : pps)
        putUnit(out, unit);
    // The high profiles append chroma format and bit depths.
    if (profile == 100 || profile == 110 || profile == 122 || profile == 144) {
        // Starts after the NAL header and the three copied bytes. Each bit depth is stored under
        // reserved 1 bits, and the profile-specific bytes follow every PPS.
        BitReader r(sps[0], 4);
        r.ue(); // seq_parameter_set_id
        const auto chroma = r.ue();
        if (chroma == 3)
            r.skip(1);
        const auto lumaDepth = r.ue();
        const auto chromaDepth = r.ue();
        out.push_back(static_cast<std::uint8_t>(0xfc | (chroma & 3)));
        out.push_back(static_cast<std::uint8_t>(0xf8 | (lumaDepth & 7)));
        out.push_back(static_cast<std::uint8_t>(0xf8 | (chromaDepth & 7)));
        out.push_back(0);
    }
    return out;
}

Bytes hevcDecoderConfigurationRecord(ByteView annexB) {
    std::vector<ByteView> vps, sps, pps;
    for (auto unit : splitAnnexB(annexB)) {
        if (unit.size() < 2)
            continue;
        // The HEVC type is the six bits after the first bit of a two-byte header, so shorter units
        // are skipped.
        const int type = (unit[0] >> 1) & 0x3f;
        if (type == 32)
            vps.push_back(unit);
        else if (type == 33)
            sps.push_back(unit);
        else if (type == 34)
            pps.push_back(unit);
    }
    if (vps.empty() || sps.empty() || pps.empty())
        throw EncoderError("no HEVC VPS, SPS and PPS in the encoder's headers");

    // Walks the first SPS only far enough to reach its chroma format and bit depths.
    BitReader r(sps[0], 2);
    r.skip(4); // sps_video_parameter_set_id
    const auto maxSubLayersMinus1 = static_cast<int>(r.bits(3));
    const auto temporalIdNesting = r.bits(1);
    // General profile, tier and level: 12 bytes the record repeats as they are.
    const auto profileSpaceTierIdc = static_cast<std::uint8_t>(r.bits(8));
    const auto compatibility = r.bits(32);
    const auto constraints = r.bits(48);
    const auto level = static_cast<std::uint8_t>(r.bits(8));
    // With sub-layers, 2-bit padding fills the flag pairs up to eight. For example,
    // maxSubLayersMinus1 = 1 gives one pair and seven padding skips.
    std::vector<bool> profilePresent(maxSubLayersMinus1), levelPresent(maxSubLayersMinus1);
    for (int i = 0; i < maxSubLayersMinus1; ++i) {
        profilePresent[i] = r.bits(1) != 0;
        levelPresent[i] = r.bits(1) != 0;
    }
    if (maxSubLayersMinus1 > 0)
        for (int i = maxSubLayersMinus1; i < 8; ++i)
            r.skip(2);
    // A present sub-layer profile is 88 bits and a level 8 bits; none of it enters the record.
    for (int i = 0; i < maxSubLayersMinus1; ++i) {
        if (profilePresent[i])
            r.skip(88);
        if (levelPresent[i])
            r.skip(8);
    }
    r.ue(); // sps_seq_parameter_set_id
    const auto chroma = r.ue();
    if (chroma == 3)
        r.skip(1);
    r.ue();          // pic_width_in_luma_samples
    r.ue();          // pic_height_in_luma_samples
    if (r.bits(1)) { // conformance window
        r.ue();
        r.ue();
        r.ue();
        r.ue();
    }
    const auto lumaDepth = r.ue();
    const auto chromaDepth = r.ue();

    Bytes out;
    out.push_back(1);
    out.push_back(profileSpaceTierIdc);
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(compatibility >> shift));
    for (int shift = 40; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(constraints >> shift));
    out.push_back(level);
    put16(out, 0xf000);  // min_spatial_segmentation_idc 0
    out.push_back(0xfc); // parallelismType 0
    out.push_back(static_cast<std::uint8_t>(0xfc | (chroma & 3)));
    out.push_back(static_cast<std::uint8_t>(0xf8 | (lumaDepth & 7)));
    out.push_back(static_cast<std::uint8_t>(0xf8 | (chromaDepth & 7)));
    put16(out, 0); // avgFrameRate unspecified
    // Temporal layer count in bits 3 to 5, the nesting flag in bit 2, and 3 in the low bits for
    // 4-byte lengths. For example, one layer with nesting gives 0x0f.
    out.push_back(static_cast<std::uint8_t>(((maxSubLayersMinus1 + 1) & 7) << 3 |
                                            (temporalIdNesting & 1) << 2 | 3));
    out.push_back(3); // arrays: VPS, SPS, PPS
    // Each array takes its type from its first unit, which the check above guarantees.
    for (auto* units : {&vps, &sps, &pps}) {
        const int type = ((*units)[0][0] >> 1) & 0x3f;
        out.push_back(static_cast<std::uint8_t>(0x80 | type)); // complete array
        put16(out, units->size());
        for (auto unit : *units)
            putUnit(out, unit);
    }
    return out;
}

} // namespace zelto
