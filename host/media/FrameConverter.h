#pragma once
// Turns captured B, G, R, X pictures into YUV 4:2:0 pictures of the encoded size with libswscale
// (scaling when the sizes differ), into frames drawn from a small pool so that no picture is
// allocated per frame.
//
// Threads: `convert` from one thread at a time (the stream session's queue); the frames it returns
// may be released on any thread.
#include <memory>
#include <mutex>
#include <vector>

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

private:
    struct Pool;
    std::shared_ptr<AVFrame> acquire();

    const int width_;
    const int height_;
    SwsContext* sws_ = nullptr;
    int srcWidth_ = 0;
    int srcHeight_ = 0;
    AVFrame* source_ = nullptr;
    std::shared_ptr<Pool> pool_;
};

} // namespace zelto
