/*
 * Fills buffers from OpenSSL's RAND_bytes and aborts the process on any failure; the byte and
 * integer helpers build on secureRandomFill.
 */
#include "kit/base/SecureRandom.h"

#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace zelto {

void secureRandomFill(std::uint8_t* out, std::size_t count) {
    while (count > 0) {
        // RAND_bytes takes an int length, so a larger request is split into chunks of at most
        // INT_MAX bytes.
        const int chunk = count > INT_MAX ? INT_MAX : static_cast<int>(count);
        if (RAND_bytes(out, chunk) != 1) {
            std::fputs("zelto: the secure random source failed\n", stderr);
            std::abort();
        }
        out += chunk;
        count -= static_cast<std::size_t>(chunk);
    }
}

Bytes secureRandomBytes(std::size_t count) {
    Bytes out(count);
    secureRandomFill(out.data(), out.size());
    return out;
}

std::uint32_t secureRandomUInt32() {
    std::uint8_t b[4];
    secureRandomFill(b, sizeof b);
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
           std::uint32_t(b[3]) << 24;
}

} // namespace zelto
