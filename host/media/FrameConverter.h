#pragma once
// Turns captured B, G, R, X pictures into YUV 4:2:0 pictures of the encoded size (libyuv at the
// same size, libswscale when it must scale), into frames drawn from a small pool so that no
// picture is allocated per frame.
//
// It keeps the last picture it made. When a captured picture says which rows changed since the
// one before it (and no scaling mixes rows), only those rows are converted, into the kept picture
// itself when nobody else holds it any more (its encoder has read it), else into a copy of it: a
// typed character costs a few rows, not a whole conversion.
//
// Every picture carries which bands of it changed when (PictureChanges), for the encoders.
//
// Threads: `convert` from one thread at a time (the stream session's queue); the frames it returns
// may be released on any thread.
#include <memory>
#include <mutex>
#include <vector>

#include <cstdint>

#include "host/platform/CaptureStream.h"

struct AVFrame;
struct SwsContext;

namespace zelto {

class FrameConverter {
public:
    FrameConverter(int width, int height);
    ~FrameConverter();

    FrameConverter(const FrameConverter&) = delete;
    FrameConverter& operator=(const FrameConverter&) = delete;

    // The picture converted; nullptr when it cannot be (allocation or conversion failure).
    std::shared_ptr<AVFrame> convert(const CapturedImage& image);

    // Rows converted so far (for tests and benchmarks).
    std::int64_t rowsConverted() const { return rowsConverted_; }
    // Whole pictures copied before a band was converted into the copy (for tests and benchmarks).
    std::int64_t picturesCopied() const { return picturesCopied_; }

private:
    struct Pool;
    std::shared_ptr<AVFrame> acquire();
    // The changed rows of `image` into a copy of the kept picture; nullptr when it cannot.
    std::shared_ptr<AVFrame> convertRows(const CapturedImage& image, int first, int count);
    // Stamps the bands [top, bottom) (pixel rows) as changed by a new picture and attaches the
    // stamps to `frame`.
    void markChanged(AVFrame& frame, int top, int bottom);

    const int width_;
    const int height_;
    // The scaler, for pictures of another size than the encoded one, and the size it was made for.
    SwsContext* sws_ = nullptr;
    int swsWidth_ = 0;
    int swsHeight_ = 0;
    // The size of the last picture converted: only rows of a picture of that size may be
    // converted into the kept one.
    int srcWidth_ = 0;
    int srcHeight_ = 0;
    AVFrame* source_ = nullptr;
    std::shared_ptr<Pool> pool_;
    std::shared_ptr<AVFrame> kept_;
    // What the pictures carry (see PictureChanges): this converter's number, the last picture's,
    // and per band of rows the picture that last changed it.
    const std::uint64_t changesSource_;
    std::uint64_t pictures_ = 0;
    std::vector<std::uint64_t> bandChangedAt_;
    std::int64_t rowsConverted_ = 0;
    std::int64_t picturesCopied_ = 0;
};

} // namespace zelto
