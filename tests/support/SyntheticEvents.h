#pragma once
// The client's input events as the posters' tests write them: a pointer event at a point in
// display points, a key going down or up by its virtual key code.
#include <cstdint>

#include "host/platform/EventPoster.h"

namespace zelto::test {

inline SyntheticEvent mouse(SyntheticEventType type, double x, double y, std::uint32_t button = 0,
                            std::uint64_t flags = 0) {
    SyntheticEvent e;
    e.type = type;
    e.x = x;
    e.y = y;
    e.button = button;
    e.flags = flags;
    return e;
}

inline SyntheticEvent keyEvent(bool down, std::uint16_t keyCode, std::uint64_t flags = 0) {
    SyntheticEvent e;
    e.type = down ? SyntheticEventType::keyDown : SyntheticEventType::keyUp;
    e.keyCode = keyCode;
    e.flags = flags;
    return e;
}

} // namespace zelto::test
