#pragma once
// The system-audio stream's format and the clipboard item that travels both ways. Plain values.
#include <cstdint>
#include <string>
#include <variant>

#include "kit/json/Json.h"

namespace zelto {

// Sent ahead of the audio packets it describes; `magicCookie` is the AAC decoder configuration.
struct AudioConfig {
    double sampleRate = 0;
    std::int64_t channels = 0;
    Bytes magicCookie;
};
ZELTO_RECORD(AudioConfig, sampleRate, channels, magicCookie)

// One clipboard item: text, or an image as PNG bytes. A text and an image are never equal.
struct ClipboardContent {
    struct Text {
        std::string text;
    };
    struct Image {
        Bytes png;
    };
    std::variant<Text, Image> value;
};
ZELTO_CASE_UNLABELLED(ClipboardContent::Text, "text", text)
ZELTO_CASE_UNLABELLED(ClipboardContent::Image, "image", png)
ZELTO_PAYLOAD_ENUM(ClipboardContent)

// The body of the `clipboard` control message.
struct ClipboardPayload {
    ClipboardContent content;
};
ZELTO_RECORD(ClipboardPayload, content)

} // namespace zelto
