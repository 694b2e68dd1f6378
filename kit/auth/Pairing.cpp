/*
 * Provides the pairing primitives: PINs drawn by rejection sampling from 32-bit random values,
 * random tokens and nonces, and HMAC-SHA256 proofs keyed by the SHA-256 of a PIN or by a token. A
 * verifier recomputes a proof from its own secret and the nonce, then compares it with
 * constantTimeEquals. Any OpenSSL failure aborts the process through cryptoFailed, so callers
 * never receive a partial or empty proof.
 */
#include "kit/auth/Pairing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>

#include "kit/base/SecureRandom.h"

namespace zelto::Pairing {

namespace {
constexpr std::uint64_t kPINRange = 1000000;
// (2^32 - range) mod range: below this the low half of the product would favour some PINs.
constexpr std::uint32_t kRejectBelow =
    static_cast<std::uint32_t>((0x100000000ull - kPINRange) % kPINRange);
// Worked: 2^32 is 4294967296; minus 1000000 that is 4293967296, whose remainder by 1000000 is
// 967296.
static_assert(kRejectBelow == 967296);

[[noreturn]] void cryptoFailed(const char* what) {
    std::fprintf(stderr, "zelto: %s failed\n", what);
    std::abort();
}

Bytes hmacSHA256(ByteView key, ByteView message) {
    // OpenSSL reads a null key as "no key given"; an empty key must still be a key.
    static const std::uint8_t kEmpty = 0;
    // Sized for the largest digest, then cut to the length HMAC reports, which is 32 bytes for
    // SHA-256.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
             message.empty() ? &kEmpty : message.data(), message.size(), out.data(),
             &length) == nullptr)
        cryptoFailed("HMAC-SHA256");
    out.resize(length);
    return out;
}
} // namespace

std::optional<std::string> pinFromDraw(std::uint32_t r) {
    const std::uint64_t m = std::uint64_t(r) * kPINRange;
    // After rejection, every PIN is the high half for the same number of accepted low halves.
    // Example: r = 0 gives m = 0 and is rejected; r = 4294967295 gives a high half of 999999.
    if (static_cast<std::uint32_t>(m) < kRejectBelow)
        return std::nullopt;
    char text[8];
    // The high half is below 1000000 because r < 2^32, so six digits plus the terminator fit in
    // text.
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(m >> 32));
    return std::string(text);
}

std::string randomPIN(const std::function<std::uint32_t()>& source) {
    // Each draw is rejected with chance 967296 / 2^32, about 0.02 percent, so one draw almost
    // always suffices.
    for (;;) {
        if (auto pin = pinFromDraw(source()))
            return *pin;
    }
}

std::string randomPIN() {
    return randomPIN(secureRandomUInt32);
}

Bytes randomToken() {
    return secureRandomBytes(kTokenSize);
}
Bytes randomNonce() {
    return secureRandomBytes(kNonceSize);
}

Bytes pinProof(std::string_view pin, ByteView nonce) {
    std::uint8_t key[SHA256_DIGEST_LENGTH];
    if (SHA256(reinterpret_cast<const unsigned char*>(pin.data()), pin.size(), key) == nullptr)
        cryptoFailed("SHA-256");
    Bytes proof = hmacSHA256(ByteView(key, sizeof key), nonce);
    // Wipes the PIN-derived key from the stack once the proof is made.
    OPENSSL_cleanse(key, sizeof key);
    return proof;
}

Bytes tokenProof(ByteView token, ByteView nonce) {
    return hmacSHA256(token, nonce);
}

bool constantTimeEquals(ByteView a, ByteView b) {
    if (a.size() != b.size())
        return false;
    // Returns before CRYPTO_memcmp, so empty views are never passed to it.
    if (a.empty())
        return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace zelto::Pairing
