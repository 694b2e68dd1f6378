// Serving what we offer while we own the clipboard: taking ownership, answering requests for
// TARGETS and each target, whole or in pieces (INCR) paced by the requestor.
#include <xcb/xcb.h>

#include <algorithm>
#include <cstring>

#include "host/platform/linux/X11PasteboardImpl.h"

namespace zelto {

using namespace x11pasteboard;

// Runs on the event thread: stores the offer, claims the clipboard, then asks the server who owns
// it. If the claim did not take (no reply, or another window is owner), the offer is dropped
// again. The change count is read only after the queued events are drained, so the returned number
// already includes our own change of owner. When the pasteboard is broken or the task cannot be
// posted, nothing is claimed and the current count comes back.
std::int64_t X11Pasteboard::Impl::own(Offer newOffer) {
    if (broken)
        return changes;
    auto promise = std::make_shared<std::promise<std::int64_t>>();
    auto answer = promise->get_future();
    auto shared = std::make_shared<Offer>(std::move(newOffer));
    const bool posted = post([this, shared, promise] {
        offer = shared;
        xcb_set_selection_owner(c, window, clipboard, XCB_CURRENT_TIME);
        auto reply = xreply(
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr));
        // A claim made with XCB_CURRENT_TIME can lose to another client, so ownership is confirmed
        // from the reply rather than assumed.
        if (!reply || reply->owner != window)
            offer.reset();
        // Our own change of owner was reported before that reply: count it now.
        drainQueuedEvents();
        promise->set_value(changes.load());
    });
    if (!posted)
        return changes;
    return answer.get();
}

void X11Pasteboard::Impl::onSelectionRequest(const xcb_selection_request_event_t& request) {
    // A requestor that names no property gets the answer in the property named after the target,
    // as the ICCCM allows for older clients.
    xcb_atom_t replyProperty =
        request.property == XCB_ATOM_NONE ? request.target : request.property;
    // A request only counts as ours while we still hold an offer and the request names our window
    // as the clipboard owner; one left over from lost ownership is refused.
    const bool ours = request.selection == clipboard && request.owner == window && offer;
    if (!ours || !writeTarget(request, replyProperty))
        replyProperty = XCB_ATOM_NONE;
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    // A property of NONE tells the requestor the conversion was refused; a notify is sent in every
    // case so it never waits for nothing.
    notify.property = replyProperty;
    xcb_send_event(c, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&notify));
}

// Returns false only for a target we do not offer. TARGETS lists TARGETS itself first and then
// each offered target, as 32-bit atoms.
bool X11Pasteboard::Impl::writeTarget(const xcb_selection_request_event_t& request,
                                      xcb_atom_t property) {
    if (request.target == targetsAtom) {
        std::vector<xcb_atom_t> list{targetsAtom};
        for (const auto& [t, _] : offer->targets)
            list.push_back(t);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM,
                            32, static_cast<std::uint32_t>(list.size()), list.data());
        return true;
    }
    const auto it = offer->targets.find(request.target);
    if (it == offer->targets.end())
        return false;
    const auto& [type, data] = it->second;
    // Too large for one property: INCR. For example, with a maxPiece of 1000 and 2500 bytes, the
    // pieces are 1000, 1000 and 500, then an empty one that ends the transfer. The announced size
    // is clamped to UINT32_MAX.
    if (data->size() > maxPiece) {
        // In pieces: announce the size, then write a piece each time the requestor deleted the
        // last one.
        const auto size =
            static_cast<std::uint32_t>(std::min<std::size_t>(data->size(), UINT32_MAX));
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        // Property events on the requestor's window reach this connection only after selecting
        // them; they report when the requestor deletes each piece.
        xcb_change_window_attributes(c, request.requestor, XCB_CW_EVENT_MASK, &mask);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, incr, 32, 1,
                            &size);
        // Keyed by requestor and property, so transfers to different requestors run side by side;
        // a repeated request for the same key starts again at offset 0.
        sends[{request.requestor, property}] =
            Send{data, type, 0, false, Clock::now() + kSendTimeout};
    } else {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, type, 8,
                            static_cast<std::uint32_t>(data->size()), data->data());
    }
    return true;
}

void X11Pasteboard::Impl::sendNextPiece(xcb_window_t window_, xcb_atom_t prop, Send& send) {
    // Once the offset reaches the end this is 0, and writing the empty property is what tells the
    // requestor the data is complete.
    const std::size_t piece = std::min(maxPiece, send.data->size() - send.offset);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, prop, send.type, 8,
                        static_cast<std::uint32_t>(piece), send.data->data() + send.offset);
    send.offset += piece;
    send.finished = piece == 0;
    send.deadline = Clock::now() + kSendTimeout;
}

void X11Pasteboard::Impl::onPieceTaken(const xcb_property_notify_event_t& notify) {
    // Only a delete means the requestor took the last piece; our own writes also raise new-value
    // events, which are ignored here.
    if (notify.state != XCB_PROPERTY_DELETE)
        return;
    auto it = sends.find({notify.window, notify.atom});
    if (it == sends.end())
        return;
    // An entry already marked finished is dropped without writing more.
    if (it->second.finished) {
        sends.erase(it);
        return;
    }
    sendNextPiece(notify.window, notify.atom, it->second);
    if (it->second.finished) {
        const std::uint32_t none = 0;
        // Stops property events for that window on our connection now that the transfer is over.
        xcb_change_window_attributes(c, notify.window, XCB_CW_EVENT_MASK, &none);
        sends.erase(it);
    }
}

} // namespace zelto
