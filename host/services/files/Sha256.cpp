/*
 * Wraps an OpenSSL EVP digest context set to SHA-256. The context lives in a private struct whose
 * destructor frees it, so the defaulted moves just transfer the pointer. `of` and `ofFile` are
 * one-shot helpers: each builds a hasher, feeds it and finishes.
 */
#include "host/services/files/Sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace zelto {

struct Sha256::Context {
    EVP_MD_CTX* ctx = nullptr;
    ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    context_->ctx = EVP_MD_CTX_new();
    // Only allocation can fail here; a host without memory for a digest context cannot go on.
    if (!context_->ctx || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1)
        std::abort();
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(ByteView bytes) {
    if (!bytes.empty())
        EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size());
}

Bytes Sha256::finish() {
    // Sized for the largest digest OpenSSL can produce, then trimmed to the size it reports
    // writing, which is 32 for SHA-256.
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    EVP_DigestFinal_ex(context_->ctx, digest.data(), &size);
    digest.resize(size);
    return digest;
}

Bytes Sha256::of(ByteView bytes) {
    Sha256 hasher;
    hasher.update(bytes);
    return hasher.finish();
}

std::optional<Bytes> Sha256::ofFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    Sha256 hasher;
    std::vector<std::uint8_t> buffer(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // An interrupted read is retried. End of file (0) or any other error ends the loop.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        hasher.update(ByteView(buffer.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return hasher.finish();
}

} // namespace zelto
