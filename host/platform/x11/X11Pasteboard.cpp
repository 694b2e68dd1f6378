/*
 * Implements the Pasteboard calls for the X11 CLIPBOARD on top of the Impl event thread. open
 * connects with a few retries. Reads ask Impl for the owner's target list and then convert one
 * target from it. Writes build an Offer mapping each target to a (type, bytes) pair and hand it to
 * Impl::own. Every call except changeCount waits on the event thread; changeCount only loads the
 * counter that Impl keeps.
 */
#include "host/platform/x11/X11Pasteboard.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "host/platform/x11/X11PasteboardImpl.h"
#include "kit/base/Utf8.h"

namespace zelto {

// ---- the public face -------------------------------------------------------------------------

std::shared_ptr<X11Pasteboard> X11Pasteboard::open(const char* display) {
    // A server busy with a large transfer may drop a connection while it is being set up: a few
    // quick attempts before the clipboard is taken as unavailable.
    for (int attempt = 1;; ++attempt) {
        // Three attempts 100 ms apart. An X11Error from the connection is turned into a
        // PasteboardError, and only the third failure escapes.
        try {
            return std::shared_ptr<X11Pasteboard>(new X11Pasteboard(X11Connection::open(display)));
        } catch (const X11Error& e) {
            if (attempt == 3)
                throw PasteboardError(e.what());
        } catch (const PasteboardError&) {
            if (attempt == 3)
                throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

X11Pasteboard::X11Pasteboard(std::shared_ptr<X11Connection> connection)
    : impl_(std::make_unique<Impl>(std::move(connection), [this] { changed(); })) {}

X11Pasteboard::~X11Pasteboard() = default;

std::int64_t X11Pasteboard::changeCount() {
    return impl_->changes.load();
}

std::optional<std::string> X11Pasteboard::text(std::size_t maxBytes) {
    const auto listed = impl_->targets();
    if (!listed)
        return std::nullopt; // the owner does not answer
    const auto& offered = *listed;
    auto has = [&](xcb_atom_t a) {
        return std::find(offered.begin(), offered.end(), a) != offered.end();
    };
    using Status = ImageData::Status;
    // An owner that does not list its targets may still convert.
    if (offered.empty() || has(impl_->utf8)) {
        auto outcome = impl_->convert(impl_->utf8, maxBytes);
        if (outcome.status == Status::ok)
            return std::string(outcome.bytes.begin(), outcome.bytes.end());
        if (!offered.empty())
            return std::nullopt;
    }
    if (offered.empty() || has(XCB_ATOM_STRING)) {
        auto outcome = impl_->convert(XCB_ATOM_STRING, maxBytes);
        if (outcome.status == Status::ok)
            return latin1ToUtf8(std::string_view(
                reinterpret_cast<const char*>(outcome.bytes.data()), outcome.bytes.size()));
    }
    return std::nullopt;
}

Pasteboard::ImageData X11Pasteboard::image(ImageType type, std::size_t maxBytes) {
    const xcb_atom_t target = type == ImageType::png ? impl_->png : impl_->tiff;
    const auto offered = impl_->targets();
    if (!offered)
        return {}; // the owner does not answer
    // An empty list still lets the conversion be tried; a non-empty list that lacks the type gives
    // an empty ImageData.
    if (!offered->empty() && std::find(offered->begin(), offered->end(), target) == offered->end())
        return {};
    auto outcome = impl_->convert(target, maxBytes);
    return {outcome.status, std::move(outcome.bytes)};
}

std::int64_t X11Pasteboard::writeText(const std::string& text) {
    // One copy of the UTF-8 bytes is shared by the UTF8_STRING, TEXT and text/plain targets; TEXT
    // is answered with type UTF8_STRING.
    auto utf8Bytes = std::make_shared<const Bytes>(text.begin(), text.end());
    Impl::Offer offer;
    offer.targets[impl_->utf8] = {impl_->utf8, utf8Bytes};
    offer.targets[impl_->text] = {impl_->utf8, utf8Bytes};
    offer.targets[impl_->textPlain] = {impl_->textPlain, utf8Bytes};
    // STRING gets its own Latin-1 copy made from the same text.
    const auto latin1 = utf8ToLatin1(text);
    offer.targets[XCB_ATOM_STRING] = {XCB_ATOM_STRING,
                                      std::make_shared<const Bytes>(latin1.begin(), latin1.end())};
    // The returned count is read after taking ownership, so it already includes this write's own
    // change of owner.
    return impl_->own(std::move(offer));
}

std::int64_t X11Pasteboard::writePNG(const Bytes& pngBytes) {
    Impl::Offer offer;
    offer.targets[impl_->png] = {impl_->png, std::make_shared<const Bytes>(pngBytes)};
    return impl_->own(std::move(offer));
}

} // namespace zelto
