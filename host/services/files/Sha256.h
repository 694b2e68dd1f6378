#pragma once
// An incremental SHA-256 over OpenSSL, for digests of files fed piece by piece, and the digest of
// a whole file read in 1 MiB pieces. A digest is the 32 raw bytes.
//
// Threads: no lock; never shared between threads: each transfer's digest thread owns its
// hasher, and the whole-file digest keeps one of its own.
#include <memory>
#include <optional>
#include <string>

#include "kit/base/Bytes.h"

namespace zelto {

class Sha256 {
public:
    static constexpr std::size_t kDigestSize = 32;

    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(ByteView bytes);
    // The digest of everything fed so far; the hasher is spent afterwards.
    Bytes finish();

    static Bytes of(ByteView bytes);
    // The digest of the file's content, or nothing when the file cannot be opened for reading. A
    // read that fails part way ends the reading: the digest covers what was read.
    static std::optional<Bytes> ofFile(const std::string& path);

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

} // namespace zelto
