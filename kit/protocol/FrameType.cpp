/*
 * Names each frame type for log lines.
 */
#include "kit/protocol/FrameType.h"

namespace zelto {

std::string_view frameTypeName(FrameType type) {
    switch (type) {
    case FrameType::control:
        return "control";
    case FrameType::ping:
        return "ping";
    case FrameType::pong:
        return "pong";
    case FrameType::video:
        return "video";
    case FrameType::audio:
        return "audio";
    case FrameType::input:
        return "input";
    case FrameType::terminal:
        return "terminal";
    case FrameType::file:
        return "file";
    }
    // Reached only for a value outside the enumerators, such as one cast from an unchecked byte;
    // every listed case returns above.
    return "unknown";
}

} // namespace zelto
