#pragma once
// The fuzz seeds that are made by the coder itself, from the samples of ControlSamples.h, by
// corpus folder (fuzz/corpus/<target>):
//   - ControlCoderFuzz: every sample encoded, as "sample-<case>-<n>" (n counts the samples of
//     one case from 1);
//   - ConnectionFuzz: every sample a client may send, as its control frame behind the byte that
//     picks the phase: 0 (handshake) for hello, pairRequest and bye, 1 (authenticated) for the
//     rest, under the same names.
// The corpus writer tool stores them; ControlCorpusTest checks the stored corpus against them.
#include <map>
#include <string>

#include "kit/protocol/ControlCoder.h"
#include "tests/kit/protocol/ControlSamples.h"

namespace zelto::controltest {

using Seeds = std::map<std::string, Bytes>;

// Seed name to bytes, by corpus folder.
inline std::map<std::string, Seeds> controlCorpusSeeds() {
    using M = ControlMessage;
    std::map<std::string, Seeds> corpora;
    std::map<std::string, int> counts;
    for (const auto& m : controlSamples()) {
        const std::string name(m.name());
        const std::string seed = "sample-" + name + "-" + std::to_string(++counts[name]);
        const Bytes encoded = ControlCoder::encode(m);
        corpora["ControlCoderFuzz"][seed] = encoded;
        if (!m.isForHost())
            continue;
        const bool handshake = m.is<M::Hello>() || m.is<M::PairRequest>() || m.is<M::Bye>();
        Bytes input{static_cast<std::uint8_t>(handshake ? 0 : 1)};
        const Bytes frame = encodeFrame(FrameType::control, encoded);
        input.insert(input.end(), frame.begin(), frame.end());
        corpora["ConnectionFuzz"][seed] = std::move(input);
    }
    return corpora;
}

} // namespace zelto::controltest
