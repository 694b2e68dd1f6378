/*
 * Checks the pairing helpers: HMAC proofs for a PIN or a token over a nonce against fixed hex
 * vectors, and the mapping of a 32-bit random draw to a six-digit PIN, with some draws rejected.
 * It also checks the sizes of random PINs, tokens and nonces, and byte-string equality across
 * differing lengths. The fixed inputs are counting sequences, so each vector depends only on the
 * code under test.
 */
#include <gtest/gtest.h>

#include <openssl/hmac.h>

#include <deque>
#include <string>

#include "kit/auth/Pairing.h"

namespace zelto {
namespace {

// Reads two hex digits at a time. A lone last digit is dropped, and std::stoi throws on a pair
// that is not hex.
Bytes fromHex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

Bytes counting(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(i);
    return b;
}

const Bytes kNonce = counting(16); // 00 01 ... 0F
const Bytes kToken = counting(32); // 00 01 ... 1F

TEST(Pairing, ProofVectors) {
    struct Case {
        const char* name;
        Bytes proof;
        const char* expectedHex;
    };
    // The trailing-space vector shows the PIN text is used as given, without trimming.
    const Case cases[] = {
        {"pinProof 123456", Pairing::pinProof("123456", kNonce),
         "510f505fe0d3fd8f15284ea98583ba6b7835e971c794bcb89263e391e88125f4"},
        {"pinProof with trailing space", Pairing::pinProof("123456 ", kNonce),
         "3fb22728c489ee6c58f0d1e878320a4563cc5dc81b3a345358a9dcc97c569852"},
        {"tokenProof", Pairing::tokenProof(kToken, kNonce),
         "d8b99f2709a3ca74172cbe93824c1f29b23a0c1e9c21bd851ff2d2c39dbef14e"},
        {"tokenProof, empty nonce", Pairing::tokenProof(kToken, Bytes{}),
         "d38b42096d80f45f826b44a9d5607de72496a415d3f4a1a8c88e3bb9da8dc1cb"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.proof, fromHex(c.expectedHex)) << c.name;
}

TEST(Pairing, PinProofIsKeyedByTheDigestOfThePinNotThePinItself) {
    // The PIN proof differs from the token proof keyed with the PIN's bytes and changes with the
    // nonce. It keeps kProofSize even for an empty nonce.
    const Bytes keyedByPin = Pairing::tokenProof(bytesFrom("123456"), kNonce);
    EXPECT_NE(Pairing::pinProof("123456", kNonce), keyedByPin);
    EXPECT_NE(Pairing::pinProof("123456", kNonce), Pairing::pinProof("123456", counting(15)));
    EXPECT_EQ(Pairing::pinProof("000000", Bytes{}).size(), Pairing::kProofSize);
}

TEST(Pairing, EmptyKeyIsAKeyNotAnError) {
    // HMAC with an empty key: the RFC 4231-style value computed independently.
    unsigned char expected[32];
    unsigned int len = 0;
    // zero gives HMAC a non-null key pointer, while the key length passed is 0.
    const unsigned char zero = 0;
    HMAC(EVP_sha256(), &zero, 0, kNonce.data(), kNonce.size(), expected, &len);
    EXPECT_EQ(Pairing::tokenProof(Bytes{}, kNonce), Bytes(expected, expected + len));
}

TEST(Pairing, BoundedDrawVectors) {
    // Draws 0 and 0x80000000 are rejected. Accepted draws give six digits, with leading zeros
    // kept.
    EXPECT_EQ(Pairing::pinFromDraw(1), "000000");
    EXPECT_EQ(Pairing::pinFromDraw(0xFFFFFFFF), "999999");
    EXPECT_EQ(Pairing::pinFromDraw(12345678), "002874");
    EXPECT_EQ(Pairing::pinFromDraw(0), std::nullopt);
    EXPECT_EQ(Pairing::pinFromDraw(0x80000000), std::nullopt);
}

TEST(Pairing, RandomPinDrawsAgainAfterARejectedValue) {
    // The first two draws are rejected and the third is accepted, so the fourth, 1, is never asked
    // for.
    std::deque<std::uint32_t> draws{0, 0x80000000, 12345678, 1};
    int asked = 0;
    const std::string pin = Pairing::randomPIN([&] {
        ++asked;
        const auto v = draws.front();
        draws.pop_front();
        return v;
    });
    EXPECT_EQ(pin, "002874");
    EXPECT_EQ(asked, 3);
}

TEST(Pairing, RandomValuesHaveTheirSizes) {
    for (int i = 0; i < 200; ++i) {
        const std::string pin = Pairing::randomPIN();
        ASSERT_EQ(pin.size(), 6u);
        for (char c : pin)
            ASSERT_TRUE(c >= '0' && c <= '9') << pin;
    }
    EXPECT_EQ(Pairing::randomToken().size(), 32u);
    EXPECT_EQ(Pairing::randomNonce().size(), 16u);
    // Two calls in a row give different tokens and different nonces.
    EXPECT_NE(Pairing::randomToken(), Pairing::randomToken());
    EXPECT_NE(Pairing::randomNonce(), Pairing::randomNonce());
}

TEST(Pairing, ConstantTimeEquals) {
    Bytes a = counting(32), lastDiffers = counting(32);
    lastDiffers[31] ^= 1;
    struct Case {
        const char* name;
        Bytes x, y;
        bool equal;
    };
    // Strings of different lengths, such as 31 and 32 bytes or empty and one byte, are unequal. A
    // difference in the first or the last byte is caught.
    const Case cases[] = {
        {"both empty", {}, {}, true},
        {"31 and 32 bytes", counting(31), a, false},
        {"empty and one byte", {}, {0}, false},
        {"equal", a, counting(32), true},
        {"last byte differs", a, lastDiffers, false},
        {"first byte differs", {1, 2}, {0, 2}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Pairing::constantTimeEquals(c.x, c.y), c.equal) << c.name;
        EXPECT_EQ(Pairing::constantTimeEquals(c.y, c.x), c.equal) << c.name; // symmetric
    }
}

} // namespace
} // namespace zelto
