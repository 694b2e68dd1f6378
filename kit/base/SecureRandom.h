#pragma once
// The operating system's cryptographically secure random source. There is no fallback: if the
// source fails the process aborts rather than hand out predictable tokens.
#include <cstddef>
#include <cstdint>

#include "kit/base/Bytes.h"

namespace zelto {

void secureRandomFill(std::uint8_t* out, std::size_t count);
Bytes secureRandomBytes(std::size_t count);
std::uint32_t secureRandomUInt32();

} // namespace zelto
