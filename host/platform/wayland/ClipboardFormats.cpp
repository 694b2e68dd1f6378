/*
 * Decides which clipboard types to read and how their bytes become UTF-8 text. It answers reads
 * from an offer of ours and builds the offers this host publishes for text and PNG. Every list
 * follows kTextTypes' best-first order.
 */
#include "host/platform/wayland/ClipboardFormats.h"

#include <algorithm>
#include <array>

#include "kit/base/Utf8.h"

namespace zelto::waylandclipboard {
namespace {

// Every text type we read, best first. "UTF8_STRING" and "STRING" are Xwayland's X11 names.
constexpr std::array<std::string_view, 4> kTextTypes = {kUtf8Text, "UTF8_STRING", "text/plain",
                                                        "STRING"};

// STRING is the only type always read as Latin-1; text/plain is read as Latin-1 only when it fails
// UTF-8 validation.
bool isLatin1(std::string_view mimeType) {
    return mimeType == "STRING";
}

} // namespace

// The result follows kTextTypes, not the owner's order. With offered = {"STRING", "text/plain"}
// the result is {"text/plain", "STRING"}; with offered absent, all four types.
std::vector<std::string> textTypesToRead(const std::optional<std::vector<std::string>>& offered) {
    std::vector<std::string> types;
    for (const auto type : kTextTypes) {
        if (!offered || std::find(offered->begin(), offered->end(), type) != offered->end())
            types.emplace_back(type);
    }
    return types;
}

std::optional<std::string> imageTypeToRead(Pasteboard::ImageType type,
                                           const std::optional<std::vector<std::string>>& offered) {
    // Any image type other than png asks for TIFF.
    const std::string wanted(type == Pasteboard::ImageType::png ? kPng : kTiff);
    // An absent list counts as offering the wanted type.
    if (offered && std::find(offered->begin(), offered->end(), wanted) == offered->end())
        return std::nullopt;
    return wanted;
}

std::string textFromBytes(std::string_view mimeType, const Bytes& bytes) {
    const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // A text/plain payload with a lone byte above 0x7F is not valid UTF-8, so it is widened from
    // Latin-1 instead of passed through.
    if (isLatin1(mimeType) || (mimeType == "text/plain" && !isValidUtf8(raw)))
        return latin1ToUtf8(raw);
    return std::string(raw);
}

Pasteboard::ImageData readOffer(const Offer& offer, std::string_view mimeType,
                                std::size_t maxBytes) {
    using ImageData = Pasteboard::ImageData;
    // The first entry of the matching type answers; later duplicates are never seen.
    for (const auto& [type, bytes] : offer) {
        if (type != mimeType)
            continue;
        // Checked before the copy; exactly maxBytes still answers ok.
        if (bytes->size() > maxBytes)
            return {ImageData::Status::tooLarge, {}};
        return {ImageData::Status::ok, *bytes};
    }
    // Value-initialized ImageData, the "absent" answer the header describes.
    return {};
}

Offer textOffer(const std::string& text) {
    // The three UTF-8 types share this one buffer; only STRING gets bytes of its own, from
    // utf8ToLatin1.
    auto utf8 = std::make_shared<const Bytes>(text.begin(), text.end());
    const auto latin1 = utf8ToLatin1(text);
    return {{std::string(kUtf8Text), utf8},
            {"UTF8_STRING", utf8},
            {"text/plain", utf8},
            {"STRING", std::make_shared<const Bytes>(latin1.begin(), latin1.end())}};
}

Offer pngOffer(const Bytes& png) {
    return {{std::string(kPng), std::make_shared<const Bytes>(png)}};
}

} // namespace zelto::waylandclipboard
