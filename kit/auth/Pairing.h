#pragma once
// The cryptographic core of the handshake, shared by host and client: the pairing PIN, device
// tokens and handshake nonces, and the two proofs by which a client shows that it knows the PIN
// (to pair) or holds a token the host issued (to reconnect) without sending the secret itself.
// Both sides must compute the proofs bit for bit alike.
//
// Stateless; every function may be called from any thread. Random values come from the secure
// random source, which aborts the process rather than fall back to a predictable one.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kit/base/Bytes.h"

namespace zelto::Pairing {

inline constexpr std::size_t kTokenSize = 32;
inline constexpr std::size_t kNonceSize = 16;
inline constexpr std::size_t kProofSize = 32;

// Six decimal digits, zero-padded ("000000" to "999999"), drawn uniformly.
std::string randomPIN();
// The same draw from another 32-bit source, so the draw can be tested. The source is asked again
// for as long as it yields rejected values (see pinFromDraw).
std::string randomPIN(const std::function<std::uint32_t()>& source);
// One step of the unbiased bounded draw: with m = r * 1000000 (64-bit), values whose low 32 bits
// fall below 967296 are rejected (nullopt); otherwise the PIN is the high 32 bits of m.
std::optional<std::string> pinFromDraw(std::uint32_t r);

Bytes randomToken(); // 32 random bytes
Bytes randomNonce(); // 16 random bytes

// HMAC-SHA256 keyed by SHA-256 of the PIN's UTF-8 bytes (exactly as given: no trimming or
// normalisation), over the nonce. 32 bytes.
Bytes pinProof(std::string_view pin, ByteView nonce);
// HMAC-SHA256 keyed by the token bytes themselves, over the nonce. 32 bytes.
Bytes tokenProof(ByteView token, ByteView nonce);

// Equality whose time depends only on the lengths, not on where the inputs differ. Inputs of
// different lengths are unequal; two empty inputs are equal.
bool constantTimeEquals(ByteView a, ByteView b);

} // namespace zelto::Pairing
