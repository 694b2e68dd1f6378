/*
 * Serves the clipboard through a DataControlSession. Reads first ask the session who owns the
 * selection. When our own offer owns it, readType answers from that offer through
 * gnomeclipboard::readOffer. Otherwise it asks the session for a pipe carrying the type and reads
 * at most maxBytes through readSelectionPipe, with kConversionTimeout per step. text and image
 * choose the type from the owner's list with the gnomeclipboard helpers, and writes hand the
 * session an offer and return its count.
 */
#include "host/platform/wlroots/DataControlPasteboard.h"

#include "host/platform/gnome/GnomeClipboardFormats.h"
#include "host/platform/linux/SelectionPipes.h"
#include "host/platform/wlroots/DataControlSession.h"

namespace zelto {

std::shared_ptr<DataControlPasteboard> DataControlPasteboard::open() {
    // The constructor is private, so std::make_shared cannot call it, and the object is built with
    // new.
    return std::shared_ptr<DataControlPasteboard>(
        new DataControlPasteboard(DataControlSession::open()));
}

bool DataControlPasteboard::offered() {
    return DataControlSession::offered();
}

DataControlPasteboard::DataControlPasteboard(std::unique_ptr<DataControlSession> session)
    : session_(std::move(session)) {}

DataControlPasteboard::~DataControlPasteboard() = default;

std::int64_t DataControlPasteboard::changeCount() {
    return session_->changeCount();
}

Pasteboard::ImageData DataControlPasteboard::readType(const std::string& mimeType,
                                                      std::size_t maxBytes) {
    const auto owner = session_->owner();
    if (owner.ours)
        return gnomeclipboard::readOffer(*owner.ours, mimeType, maxBytes);
    auto fd = session_->read(mimeType);
    // The session gave no pipe for this type, so the result is an empty ImageData.
    if (!fd)
        return {};
    return readSelectionPipe(fd.get(), maxBytes, kConversionTimeout);
}

std::optional<std::string> DataControlPasteboard::text(std::size_t maxBytes) {
    const auto owner = session_->owner();
    if (!owner.alive)
        return std::nullopt;
    // The owner's types are always known here: only the best is read, as a failed read of it
    // says the owner will not answer.
    const auto candidates = gnomeclipboard::textTypesToRead(owner.types);
    if (candidates.empty())
        return std::nullopt;
    auto read = readType(candidates.front(), maxBytes);
    if (read.status != ImageData::Status::ok)
        return std::nullopt;
    // The bytes are decoded according to the type actually read, candidates.front().
    return gnomeclipboard::textFromBytes(candidates.front(), read.bytes);
}

Pasteboard::ImageData DataControlPasteboard::image(ImageType type, std::size_t maxBytes) {
    const auto owner = session_->owner();
    if (!owner.alive)
        return {};
    const auto mimeType = gnomeclipboard::imageTypeToRead(type, owner.types);
    // The owner offers no type that gnomeclipboard maps to the requested image type, so nothing is
    // read.
    if (!mimeType)
        return {};
    return readType(*mimeType, maxBytes);
}

std::int64_t DataControlPasteboard::writeText(const std::string& text) {
    return session_->own(gnomeclipboard::textOffer(text));
}

std::int64_t DataControlPasteboard::writePNG(const Bytes& png) {
    return session_->own(gnomeclipboard::pngOffer(png));
}

} // namespace zelto
