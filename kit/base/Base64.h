#pragma once
// Standard, padded Base64 (RFC 4648 alphabet), as bytes travel in JSON.
#include <optional>
#include <string>
#include <string_view>

#include "kit/base/Bytes.h"

namespace zelto {

std::string base64Encode(ByteView data);
// Strict: the length must be a multiple of four, padding only at the end, no whitespace.
std::optional<Bytes> base64Decode(std::string_view text);

} // namespace zelto
