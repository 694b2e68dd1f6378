/*
 * Gives each converter a process-wide source number, compares a picture's per-band change numbers
 * against an earlier picture's number, and hangs a PictureChanges on an FFmpeg frame through its
 * opaque_ref buffer, so the changes are deleted when the frame's last reference to that buffer
 * goes.
 */
#include "host/media/PictureChanges.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

#include <atomic>
#include <new>

namespace zelto {

std::uint64_t PictureChanges::newSource() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
}

std::vector<bool> PictureChanges::unchangedSince(std::uint64_t sourceOfSince,
                                                 std::uint64_t since) const {
    // Numbers of another source, or a `since` newer than this picture, cannot be compared; the
    // empty result reads as "every band may have changed".
    if (sourceOfSince != source || since > number)
        return {};
    std::vector<bool> unchanged(bandChangedAt.size());
    for (std::size_t band = 0; band < bandChangedAt.size(); ++band)
        unchanged[band] = bandChangedAt[band] <= since;
    return unchanged;
}

bool attachChanges(AVFrame& frame, PictureChanges changes) {
    av_buffer_unref(&frame.opaque_ref);
    auto* held = new (std::nothrow) PictureChanges(std::move(changes));
    if (!held)
        return false;
    frame.opaque_ref = av_buffer_create(
        reinterpret_cast<std::uint8_t*>(held), sizeof(PictureChanges),
        [](void*, std::uint8_t* data) { delete reinterpret_cast<PictureChanges*>(data); }, nullptr,
        AV_BUFFER_FLAG_READONLY);
    if (!frame.opaque_ref) {
        delete held;
        return false;
    }
    return true;
}

const PictureChanges* changesOf(const AVFrame& frame) {
    if (!frame.opaque_ref || frame.opaque_ref->size != sizeof(PictureChanges))
        return nullptr;
    return reinterpret_cast<const PictureChanges*>(frame.opaque_ref->data);
}

} // namespace zelto
