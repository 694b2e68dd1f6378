#pragma once
// The clipboard's formats as the compositor names them (MIME types, with the X11 names Xwayland
// clients add): which one to read for text or an image, how its bytes become UTF-8 text, and
// what this host offers when it writes. Pure decisions, no bus and no thread.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/platform/Pasteboard.h"
#include "kit/base/Bytes.h"

namespace zelto::waylandclipboard {

inline constexpr std::string_view kUtf8Text = "text/plain;charset=utf-8";
inline constexpr std::string_view kPng = "image/png";
inline constexpr std::string_view kTiff = "image/tiff";

// One offered type and its bytes, in the order offered (the most faithful first).
using Offer = std::vector<std::pair<std::string, std::shared_ptr<const Bytes>>>;

// The text types to try, best first: those of `offered` we can read; when the owner's types are
// unknown (`offered` absent), every text type we read.
std::vector<std::string> textTypesToRead(const std::optional<std::vector<std::string>>& offered);
// The image type to read for `type`, when `offered` has it or is unknown.
std::optional<std::string> imageTypeToRead(Pasteboard::ImageType type,
                                           const std::optional<std::vector<std::string>>& offered);
// The bytes of a text type as UTF-8: the UTF-8 types as they are, STRING as Latin-1, and plain
// text as UTF-8 when it is valid UTF-8, else as Latin-1.
std::string textFromBytes(std::string_view mimeType, const Bytes& bytes);

// What a read of `mimeType` answers while `offer` (ours) is the clipboard: ok with its bytes,
// tooLarge past `maxBytes`, absent when it is not offered.
Pasteboard::ImageData readOffer(const Offer& offer, std::string_view mimeType,
                                std::size_t maxBytes);

// What this host offers for a text: the UTF-8 types, and STRING in Latin-1 for old X11 clients.
Offer textOffer(const std::string& text);
Offer pngOffer(const Bytes& png);

} // namespace zelto::waylandclipboard
