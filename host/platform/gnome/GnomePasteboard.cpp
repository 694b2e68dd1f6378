#include "host/platform/gnome/GnomePasteboard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "host/platform/gnome/GnomeClipboardFormats.h"
#include "host/platform/gnome/GnomeClipboardSession.h"

namespace zelto {

namespace gnomeclipboard {
namespace {

// Our own offer of `mimeType`, as a read of it would answer.
std::optional<Pasteboard::ImageData> fromOffer(const GnomeClipboardSession::Owner& owner,
                                               const std::string& mimeType, std::size_t maxBytes) {
    for (const auto& [type, bytes] : *owner.ours) {
        if (type != mimeType)
            continue;
        if (bytes->size() > maxBytes)
            return Pasteboard::ImageData{Pasteboard::ImageData::Status::tooLarge, {}};
        return Pasteboard::ImageData{Pasteboard::ImageData::Status::ok, *bytes};
    }
    return std::nullopt;
}

} // namespace
} // namespace gnomeclipboard

std::shared_ptr<GnomePasteboard> GnomePasteboard::open() {
    return std::shared_ptr<GnomePasteboard>(new GnomePasteboard(GnomeClipboardSession::open()));
}

GnomePasteboard::GnomePasteboard(std::unique_ptr<GnomeClipboardSession> session)
    : session_(std::move(session)) {}

GnomePasteboard::~GnomePasteboard() = default;

std::int64_t GnomePasteboard::changeCount() {
    return session_->changeCount();
}

Pasteboard::ImageData GnomePasteboard::readPipe(int fd, std::size_t maxBytes,
                                                std::chrono::milliseconds step) {
    ImageData out;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return out;
    std::uint8_t buffer[64 * 1024];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            if (out.bytes.size() + static_cast<std::size_t>(n) > maxBytes)
                return {ImageData::Status::tooLarge, {}};
            out.bytes.insert(out.bytes.end(), buffer, buffer + n);
            continue;
        }
        if (n == 0) {
            out.status = ImageData::Status::ok;
            return out;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return {};
        pollfd p{fd, POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&p, 1, static_cast<int>(step.count()));
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0)
            return {}; // the owner stopped writing
    }
}

Pasteboard::ImageData GnomePasteboard::readType(const std::string& mimeType, std::size_t maxBytes) {
    const auto owner = session_->owner();
    if (owner.ours) {
        if (auto answer = gnomeclipboard::fromOffer(owner, mimeType, maxBytes))
            return *answer;
        return {};
    }
    auto fd = session_->read(mimeType);
    if (!fd)
        return {};
    return readPipe(fd.get(), maxBytes, kConversionTimeout);
}

std::optional<std::string> GnomePasteboard::text(std::size_t maxBytes) {
    const auto owner = session_->owner();
    if (!owner.alive)
        return std::nullopt;
    // With the owner's types known only the best is read, as a failed read of it says the owner
    // will not answer; unknown types are tried in turn.
    for (const auto& type :
         gnomeclipboard::textTypesToRead(owner.ours ? std::nullopt : owner.types)) {
        auto read = readType(type, maxBytes);
        if (read.status == ImageData::Status::ok)
            return gnomeclipboard::textFromBytes(type, read.bytes);
        if (owner.types || owner.ours || read.status == ImageData::Status::tooLarge)
            break;
    }
    return std::nullopt;
}

Pasteboard::ImageData GnomePasteboard::image(ImageType type, std::size_t maxBytes) {
    const auto owner = session_->owner();
    if (!owner.alive)
        return {};
    const auto mimeType =
        gnomeclipboard::imageTypeToRead(type, owner.ours ? std::nullopt : owner.types);
    if (!mimeType)
        return {};
    return readType(*mimeType, maxBytes);
}

std::int64_t GnomePasteboard::writeText(const std::string& text) {
    return session_->own(gnomeclipboard::textOffer(text));
}

std::int64_t GnomePasteboard::writePNG(const Bytes& png) {
    return session_->own(gnomeclipboard::pngOffer(png));
}

} // namespace zelto
