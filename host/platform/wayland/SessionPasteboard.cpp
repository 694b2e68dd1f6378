#include "host/platform/wayland/SessionPasteboard.h"

#include "host/platform/linux/SelectionPipes.h"
#include "host/platform/wayland/ClipboardFormats.h"
#include "host/platform/wayland/ClipboardSession.h"

namespace zelto {

SessionPasteboard::SessionPasteboard(std::unique_ptr<ClipboardSession> session)
    : session_(std::move(session)) {
    session_->onChange([this] { changed(); });
}

SessionPasteboard::~SessionPasteboard() {
    session_->onChange(nullptr);
}

std::int64_t SessionPasteboard::changeCount() {
    return session_->changeCount();
}

Pasteboard::ImageData SessionPasteboard::readType(const std::string& mimeType,
                                                  std::size_t maxBytes) {
    const auto owner = session_->owner();
    if (owner.ours)
        return waylandclipboard::readOffer(*owner.ours, mimeType, maxBytes);
    auto fd = session_->read(mimeType);
    if (!fd)
        return {};
    return readSelectionPipe(fd.get(), maxBytes, kConversionTimeout);
}

std::optional<std::string> SessionPasteboard::text(std::size_t maxBytes) {
    const auto owner = session_->owner();
    if (!owner.alive)
        return std::nullopt;
    // With the owner's types known only the best is read, as a failed read of it says the owner
    // will not answer; unknown types are tried in turn.
    for (const auto& type :
         waylandclipboard::textTypesToRead(owner.ours ? std::nullopt : owner.types)) {
        auto read = readType(type, maxBytes);
        if (read.status == ImageData::Status::ok)
            return waylandclipboard::textFromBytes(type, read.bytes);
        if (owner.types || owner.ours || read.status == ImageData::Status::tooLarge)
            break;
    }
    return std::nullopt;
}

Pasteboard::ImageData SessionPasteboard::image(ImageType type, std::size_t maxBytes) {
    const auto owner = session_->owner();
    if (!owner.alive)
        return {};
    const auto mimeType =
        waylandclipboard::imageTypeToRead(type, owner.ours ? std::nullopt : owner.types);
    if (!mimeType)
        return {};
    return readType(*mimeType, maxBytes);
}

std::int64_t SessionPasteboard::writeText(const std::string& text) {
    return session_->own(waylandclipboard::textOffer(text));
}

std::int64_t SessionPasteboard::writePNG(const Bytes& png) {
    return session_->own(waylandclipboard::pngOffer(png));
}

} // namespace zelto
