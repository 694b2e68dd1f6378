/*
 * Bridges control messages and control-frame bytes by running the envelope's writeJson and
 * readJson over a JsonDocument; frame() pairs the encoded bytes with the control type.
 */
#include "kit/protocol/ControlCoder.h"

#include <string>

#include "kit/json/Json.h"

namespace zelto {

Bytes ControlCoder::encode(const ControlMessage& message) {
    JsonDocument doc;
    JsonWriter w = doc.writer();
    writeJson(w, message);
    const std::string text = doc.compactText();
    // The text's bytes are copied as they stand, with no terminator.
    return Bytes(text.begin(), text.end());
}

ControlMessage ControlCoder::decode(ByteView bytes) {
    const JsonDocument doc = JsonDocument::parse(asStringView(bytes));
    ControlMessage message;
    readJson(doc.reader(), message);
    return message;
}

Frame ControlCoder::frame(const ControlMessage& message) {
    return Frame{FrameType::control, encode(message)};
}

} // namespace zelto
