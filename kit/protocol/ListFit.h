#pragma once
// A list that grows with the machine (agents found on it, sessions on its disk) travels whole in
// one control message, and a receiver refuses a frame whose payload is above
// WireProtocol::kMaxFrameLength, dropping the session with it. The sender keeps the front of such
// a list that fits, and says so itself.
#include <cstddef>
#include <vector>

#include "kit/json/Json.h"
#include "kit/protocol/ControlCoder.h"
#include "kit/protocol/WireProtocol.h"

namespace zelto {

// How many of `items`, from the front, the control message `Message{items}` carries within
// `limit` bytes of payload: all of them when the whole list fits. Each item is encoded once, on
// its own: the compact array is its items joined by commas. Throws EncodeError as the coder does.
template <class Message, class T>
std::size_t itemsThatFit(const std::vector<T>& items,
                         std::size_t limit = WireProtocol::kMaxFrameLength) {
    std::size_t size = ControlCoder::encode(Message{std::vector<T>{}}).size();
    if (size > limit)
        return 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        size += toCompactJson(items[i]).size() + (i > 0 ? 1 : 0);
        if (size > limit)
            return i;
    }
    return items.size();
}

} // namespace zelto
