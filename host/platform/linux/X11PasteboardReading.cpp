// Reading the clipboard of another owner: conversions one at a time, whole or in pieces (INCR),
// each step under a deadline; our own offer is answered without asking the server.
#include <xcb/xcb.h>

#include <algorithm>
#include <cstring>

#include "host/platform/linux/X11PasteboardImpl.h"

namespace zelto {

using namespace x11pasteboard;

ReadOutcome X11Pasteboard::Impl::convert(xcb_atom_t target, std::size_t maxBytes) {
    if (broken || target == XCB_ATOM_NONE)
        return {};
    auto promise = std::make_shared<std::promise<ReadOutcome>>();
    auto answer = promise->get_future();
    const bool posted = post([this, target, maxBytes, promise] {
        if (offer) {
            // Ours: answered without asking the server.
            ReadOutcome outcome;
            if (target == targetsAtom) {
                std::vector<xcb_atom_t> list{targetsAtom};
                for (const auto& [t, _] : offer->targets)
                    list.push_back(t);
                const auto* p = reinterpret_cast<const std::uint8_t*>(list.data());
                outcome = {Pasteboard::ImageData::Status::ok,
                           Bytes(p, p + list.size() * sizeof(xcb_atom_t)), XCB_ATOM_ATOM};
            } else if (auto it = offer->targets.find(target); it != offer->targets.end()) {
                const auto& bytes = *it->second.second;
                if (bytes.size() > maxBytes)
                    outcome.status = Pasteboard::ImageData::Status::tooLarge;
                else
                    outcome = {Pasteboard::ImageData::Status::ok, bytes, it->second.first};
            }
            promise->set_value(std::move(outcome));
            return;
        }
        Read read;
        read.target = target;
        read.maxBytes = maxBytes;
        read.promise = std::move(*promise);
        reads.push_back(std::move(read));
        if (reads.size() == 1)
            startRead();
    });
    if (!posted)
        return {};
    // The event thread answers every read within its deadlines, or at once when it stops.
    return answer.get();
}

std::optional<std::vector<xcb_atom_t>> X11Pasteboard::Impl::targets() {
    const auto count = changes.load();
    {
        std::lock_guard lock(targetsMutex);
        if (targetsCount == count)
            return cachedTargets;
    }
    auto outcome = convert(targetsAtom, kTargetsLimit);
    std::optional<std::vector<xcb_atom_t>> list;
    if (!outcome.timedOut) {
        list.emplace();
        if (outcome.status == Pasteboard::ImageData::Status::ok && outcome.type == XCB_ATOM_ATOM) {
            list->resize(outcome.bytes.size() / sizeof(xcb_atom_t));
            std::memcpy(list->data(), outcome.bytes.data(), list->size() * sizeof(xcb_atom_t));
        }
    }
    // Kept for this change: an owner that did not answer is not asked again until the next copy.
    std::lock_guard lock(targetsMutex);
    targetsCount = count;
    cachedTargets = list;
    return list;
}

void X11Pasteboard::Impl::startRead() {
    auto& read = reads.front();
    xcb_delete_property(c, window, property);
    xcb_convert_selection(c, window, clipboard, read.target, property, XCB_CURRENT_TIME);
    read.deadline = Clock::now() + kConversionTimeout;
}

void X11Pasteboard::Impl::onSelectionNotify(const xcb_selection_notify_event_t& notify) {
    if (reads.empty() || reads.front().incremental || notify.requestor != window ||
        notify.selection != clipboard || notify.target != reads.front().target ||
        (notify.property != XCB_ATOM_NONE && notify.property != property))
        return;
    auto& read = reads.front();
    if (notify.property == XCB_ATOM_NONE) {
        finishRead({}); // refused
        return;
    }
    // Asks for one byte more than allowed, so a larger value shows as too large.
    const auto longs =
        static_cast<std::uint32_t>(std::min<std::size_t>(read.maxBytes / 4 + 1, UINT32_MAX / 4));
    auto reply = xreply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, notify.property, XCB_GET_PROPERTY_TYPE_ANY, 0, longs),
        nullptr));
    if (!reply) {
        finishRead({});
        return;
    }
    if (reply->type == incr) {
        // Deleting the announcement asks the owner for the first piece.
        read.incremental = true;
        read.deadline = Clock::now() + kConversionTimeout;
        xcb_delete_property(c, window, notify.property);
        return;
    }
    const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
    xcb_delete_property(c, window, notify.property);
    if (reply->bytes_after > 0 || length > read.maxBytes) {
        finishRead({Pasteboard::ImageData::Status::tooLarge, {}, reply->type});
        return;
    }
    const auto* value = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get()));
    finishRead({Pasteboard::ImageData::Status::ok, Bytes(value, value + length), reply->type});
}

void X11Pasteboard::Impl::finishRead(ReadOutcome outcome) {
    reads.front().promise.set_value(std::move(outcome));
    reads.pop_front();
    if (!reads.empty() && !broken)
        startRead();
}

void X11Pasteboard::Impl::abandonProperty() {
    // A late answer of the owner we stopped waiting for must not land in the next read.
    property = x->atom("ZELTO_CLIPBOARD_" + std::to_string(++propertySerial));
}

void X11Pasteboard::Impl::onReadPiece(const xcb_property_notify_event_t& notify) {
    // A piece for our read.
    if (reads.empty() || !reads.front().incremental || notify.atom != property ||
        notify.state != XCB_PROPERTY_NEW_VALUE)
        return;
    auto& read = reads.front();
    // A piece is as large as its owner chose; ask for one byte more than the limit allows.
    const std::size_t room = read.maxBytes - std::min(read.maxBytes, read.data.size());
    const auto longs =
        static_cast<std::uint32_t>(std::min<std::size_t>(room / 4 + 1, UINT32_MAX / 4));
    auto reply = xreply(xcb_get_property_reply(
        c, xcb_get_property(c, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, longs), nullptr));
    if (!reply) {
        finishRead({});
        return;
    }
    const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
    if (length == 0) {
        finishRead({Pasteboard::ImageData::Status::ok, std::move(read.data), read.type});
        return;
    }
    const auto* value = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get()));
    if (read.data.size() + length > read.maxBytes || reply->bytes_after > 0) {
        abandonProperty();
        finishRead({Pasteboard::ImageData::Status::tooLarge, {}, read.type});
        return;
    }
    read.data.insert(read.data.end(), value, value + length);
    read.deadline = Clock::now() + kConversionTimeout;
}

} // namespace zelto
