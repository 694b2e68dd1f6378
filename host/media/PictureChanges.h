#pragma once
// Which bands of a converted picture changed, and when. Every picture a FrameConverter makes
// carries, for each band of 16 pixel rows (one row of macroblocks), the number of the last
// picture of that converter that changed the band. An encoder that remembers the number of the
// picture it encoded last then knows exactly which bands are still as it encoded them, however
// many pictures it skipped in between (replaced while it was busy, dropped for an old capture,
// taken by another watcher).
//
// Threads: attached once by the converter before the picture is handed out; read-only after.
#include <cstdint>
#include <vector>

struct AVFrame;

namespace zelto {

struct PictureChanges {
    static constexpr int kBandRows = 16;
    std::uint64_t source = 0; // the converter that made the picture, unique in the process
    std::uint64_t number = 0; // the picture's own, growing with every picture of the source
    std::vector<std::uint64_t> bandChangedAt;

    // A number no other converter of this process has.
    static std::uint64_t newSource();
    // Per band, whether it is unchanged since picture `since` of `sourceOfSince`; empty when
    // that cannot be known (another source, an older picture than `since`).
    std::vector<bool> unchangedSince(std::uint64_t sourceOfSince, std::uint64_t since) const;
};

// Attaches `changes` to the frame (replacing any before); false when memory ran out (the frame
// then carries none, which reads as "anything may have changed").
bool attachChanges(AVFrame& frame, PictureChanges changes);
// What is attached to the frame; nullptr when nothing is.
const PictureChanges* changesOf(const AVFrame& frame);

} // namespace zelto
