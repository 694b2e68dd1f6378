#include "host/runtime/PreAuthLimits.h"

#include <algorithm>

namespace zelto {

std::size_t PreAuthLimits::readSize(bool authenticated, std::size_t bufferRoom) {
    return authenticated ? bufferRoom : std::min(bufferRoom, kMaxRead);
}

bool PreAuthLimits::readsWait(bool authenticated, bool backpressured,
                              std::int64_t outstandingBytes) {
    // Authenticated: while the client is backpressured, which includes being over its share of
    // what the whole host may hold unsent; whatever it asks for would only pile up behind it.
    if (authenticated)
        return backpressured;
    return outstandingBytes > kMaxBacklog;
}

bool PreAuthLimits::refuses(bool authenticated, std::size_t payloadLength) {
    return !authenticated && payloadLength > kMaxPayload;
}

bool PreAuthLimits::actsOn(bool authenticated, FrameType type) {
    switch (type) {
    case FrameType::control:
    case FrameType::ping:
        return true;
    case FrameType::input:
    case FrameType::file:
        return authenticated;
    case FrameType::pong:
    case FrameType::video:
    case FrameType::audio:
    case FrameType::terminal:
        return false; // these travel host to client
    }
    return false;
}

} // namespace zelto
