// Feeds the input to a Deframer in reads whose sizes come from the input itself, and checks that
// the frames equal those of a single whole read, that their encodings reproduce the stream's
// prefix, and that an error repeats on every later read.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "kit/protocol/Deframer.h"

using namespace zelto;

namespace {
struct Outcome {
    std::vector<Frame> frames;
    std::optional<FrameError> error;
};

Outcome run(ByteView stream, ByteView splits) {
    Deframer d;
    Outcome out;
    std::size_t at = 0, k = 0;
    while (at < stream.size() && !out.error) {
        std::size_t n = splits.empty() ? stream.size() : splits[k++ % splits.size()] + 1u;
        n = std::min(n, stream.size() - at);
        try {
            for (auto& f : d.feed(stream.subspan(at, n)))
                out.frames.push_back(std::move(f));
        } catch (const FrameError& e) {
            out.error = e;
            // No resynchronisation: the next read throws the same error.
            try {
                d.feed(stream.subspan(at, n));
                std::abort();
            } catch (const FrameError& again) {
                if (!(again == e))
                    std::abort();
            }
        }
        at += n;
    }
    return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::size_t splitCount = data[0] % 16;
    if (size < 1 + splitCount)
        return 0;
    const ByteView splits(data + 1, splitCount);
    const ByteView stream(data + 1 + splitCount, size - 1 - splitCount);

    const Outcome whole = run(stream, {});
    const Outcome chunked = run(stream, splits);

    // Frames cut before an error in the same read are discarded, so a chunked feed may return more
    // frames than one whole read; without an error both see exactly the same frames.
    if (!whole.error && !(chunked.error == whole.error && chunked.frames == whole.frames))
        std::abort();
    if (whole.error && !(chunked.error && *chunked.error == *whole.error))
        std::abort();

    Bytes reencoded;
    for (const auto& f : chunked.frames) {
        const Bytes e = f.encoded();
        reencoded.insert(reencoded.end(), e.begin(), e.end());
    }
    if (reencoded.size() > stream.size() ||
        !std::equal(reencoded.begin(), reencoded.end(), stream.begin()))
        std::abort();
    return 0;
}
