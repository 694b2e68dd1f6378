#pragma once
// The one coder between control messages and the bytes of a control frame: compact JSON (no
// spaces or line breaks, keys not sorted), dates as seconds since 1970, bytes as Base64.
//
// Every call is reentrant and may run on any queue at the same time as others: nothing is shared
// between calls, so no coder object is built or locked per message.
#include "kit/base/Bytes.h"
#include "kit/json/DecodeError.h"
#include "kit/protocol/ControlMessage.h"
#include "kit/protocol/Frame.h"

namespace zelto {

class ControlCoder {
public:
    ControlCoder() = delete;

    // The UTF-8 JSON text of the message's envelope. Throws EncodeError, producing nothing, when a
    // floating-point value anywhere in the message is NaN or infinite; senders then drop the
    // message without a word. Invalid UTF-8 in a text is written as U+FFFD.
    static Bytes encode(const ControlMessage& message);

    // Reads one message from the whole payload of a control frame. Throws DecodeError for text
    // that is not JSON (or is empty, or nests deeper than 512 levels), for an envelope that does
    // not name exactly one case ("Invalid number of keys found, expected one.", empty path), and
    // for a payload that fails its own rules (path beginning with the case name).
    static ControlMessage decode(ByteView bytes);

    // The control frame carrying the message: its payload is exactly the encoded bytes. Throws
    // EncodeError as encode() does.
    static Frame frame(const ControlMessage& message);
};

} // namespace zelto
