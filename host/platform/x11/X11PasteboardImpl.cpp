// The inside of X11Pasteboard: the event thread that owns the X window, reading what another
// owner offers, and serving what we offer while we own the selection.
#include "host/platform/x11/X11PasteboardImpl.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace zelto {

using namespace x11pasteboard;

// Every check and every atom is set up before the thread starts, because run() and its handlers
// read these fields without locking. A failure throws before any thread exists, so nothing has to
// be joined.
X11Pasteboard::Impl::Impl(std::shared_ptr<X11Connection> connection, std::function<void()> counted)
    : x(std::move(connection)), c(x->get()), onCounted(std::move(counted)) {
    if (!x->hasXFixes())
        throw PasteboardError("the X server has no XFIXES extension");
    const auto* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (!ext || !ext->present)
        throw PasteboardError("the X server has no XFIXES extension");
    // XFixes event codes are offset by the extension's first event; handle() adds this base to
    // recognise selection notifications.
    xfixesFirstEvent = ext->first_event;
    clipboard = x->atom("CLIPBOARD");
    targetsAtom = x->atom("TARGETS");
    utf8 = x->atom("UTF8_STRING");
    text = x->atom("TEXT");
    textPlain = x->atom("text/plain;charset=utf-8");
    png = x->atom("image/png");
    tiff = x->atom("image/tiff");
    incr = x->atom("INCR");
    // Conversions land in this property of our window. abandonProperty swaps it for a fresh name
    // after a read is given up.
    property = x->atom("ZELTO_CLIPBOARD");

    // One request carries at most this much; more goes in pieces.
    const std::size_t maxRequest = static_cast<std::size_t>(xcb_get_maximum_request_length(c)) * 4;
    // maxRequest is in bytes (units of 4 × 4). With 65535 units it is 262140, less 1024 gives
    // 261116, below the 262144 cap. A server allowing far larger requests is capped at 262144, and
    // one allowing no more than 4096 bytes gets 3072.
    maxPiece = std::min<std::size_t>(256 * 1024, maxRequest > 4096 ? maxRequest - 1024 : 3072);

    window = xcb_generate_id(c);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // A 1×1 window that only listens for property changes. Its own property changes are how INCR
    // pieces of a read arrive (onReadPiece).
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, x->root(), 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, x->screen()->root_visual, XCB_CW_EVENT_MASK,
                      &mask);
    // Counts new owners, destroyed owner windows and closed owner clients for CLIPBOARD; handle()
    // turns each into one step of `changes`.
    xcb_xfixes_select_selection_input(c, window, clipboard,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    // A round trip: from here on every change of owner is counted.
    auto cookie = xcb_get_input_focus(c);
    // Once this reply is back, the server has applied the selection input above, so no change of
    // owner after construction goes uncounted.
    free(xcb_get_input_focus_reply(c, cookie, nullptr));
    if (!x->healthy())
        throw PasteboardError("the X connection failed");

    if (!inbox.ready())
        throw PasteboardError("eventfd failed");
    thread = std::thread([this] { run(); });
}

X11Pasteboard::Impl::~Impl() {
    // Set before the empty command is posted: run() checks stopping right after running commands,
    // so posting wakes its poll and it leaves the loop.
    stopping = true;
    inbox.post([] {});
    if (thread.joinable())
        thread.join();
    // Destroyed only after the join, so the event thread never uses the connection at the same
    // time. Destroying the owner window also gives up the selection under the X protocol.
    xcb_destroy_window(c, window);
    xcb_flush(c);
}

// ---- the event thread ----------------------------------------------------------------------

void X11Pasteboard::Impl::run() {
    pthread_setname_np(pthread_self(), "zelto.clipx11");
    const int xfd = xcb_get_file_descriptor(c);
    while (true) {
        // Commands run first in each turn, so a stop or a newly posted read is seen before the
        // thread sleeps again.
        inbox.runAll();
        if (stopping)
            break;
        while (auto* event = xcb_poll_for_event(c)) {
            handle(event);
            free(event);
        }
        // A broken connection ends the loop; the code after the loop answers every waiting read.
        if (xcb_connection_has_error(c)) {
            broken = true;
            break;
        }
        checkDeadlines();
        // Events that xcb already queued while checkDeadlines ran are handled here, because poll
        // only wakes for bytes still on the socket.
        drainQueuedEvents();
        // Requests made by the handlers must reach the server before the thread sleeps, or their
        // answers would never come.
        xcb_flush(c);
        pollfd fds[2] = {{xfd, POLLIN, 0}, {inbox.wakeFd(), POLLIN, 0}};
        ::poll(fds, 2, pollTimeoutMs());
        if (fds[1].revents & POLLIN)
            inbox.clearWake();
    }
    // Nobody waits forever: commands already posted still run, open reads end empty, and later
    // calls are refused by the inbox.
    broken = true;
    inbox.finish();
    // broken is already set, so finishRead starts no further conversion, and each queued read gets
    // an empty outcome in turn.
    while (!reads.empty())
        finishRead({});
}

void X11Pasteboard::Impl::drainQueuedEvents() {
    // Only xcb's queue is read, never the socket. own() uses this to count the notification that
    // arrived with its own reply.
    while (auto* event = xcb_poll_for_queued_event(c)) {
        handle(event);
        free(event);
    }
}

void X11Pasteboard::Impl::handle(xcb_generic_event_t* event) {
    // The top bit marks events sent with SendEvent; clearing it lets a synthetic SelectionRequest
    // or SelectionNotify match its case.
    const auto type = event->response_type & 0x7F;
    if (type == xfixesFirstEvent + XCB_XFIXES_SELECTION_NOTIFY) {
        const auto* e = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(event);
        if (e->selection == clipboard) {
            // Every notification counts once, our own ownership included, and the callback runs
            // here on the event thread.
            ++changes;
            onCounted();
        }
        return;
    }
    switch (type) {
    case XCB_SELECTION_REQUEST:
        onSelectionRequest(*reinterpret_cast<xcb_selection_request_event_t*>(event));
        break;
    case XCB_SELECTION_NOTIFY:
        onSelectionNotify(*reinterpret_cast<xcb_selection_notify_event_t*>(event));
        break;
    case XCB_SELECTION_CLEAR: {
        const auto* e = reinterpret_cast<xcb_selection_clear_event_t*>(event);
        if (e->selection == clipboard && e->owner == window)
            offer.reset(); // pieces already under way finish from their own copy
        break;
    }
    case XCB_PROPERTY_NOTIFY: {
        const auto& notify = *reinterpret_cast<xcb_property_notify_event_t*>(event);
        // Property events on other windows come from requestors whose windows writeTarget started
        // watching for INCR sends; those on our window are pieces of our reads.
        if (notify.window != window)
            onPieceTaken(notify);
        else
            onReadPiece(notify);
    } break;
    default:
        break; // errors of requests to windows that went away, and the like
    }
}

void X11Pasteboard::Impl::checkDeadlines() {
    const auto now = Clock::now();
    // Only the front read is in flight. Finishing it starts the next one with a fresh deadline,
    // which ends this loop.
    while (!reads.empty() && reads.front().deadline <= now) {
        // Done before finishRead, because finishRead may start the next conversion, and that
        // conversion must already use the new property name.
        abandonProperty();
        ReadOutcome outcome;
        outcome.timedOut = true;
        finishRead(std::move(outcome));
    }
    for (auto it = sends.begin(); it != sends.end();) {
        // A stalled send is dropped without telling the requestor; any piece still arriving for it
        // finds no entry.
        if (it->second.deadline <= now)
            it = sends.erase(it);
        else
            ++it;
    }
}

// Sleeps until the earliest deadline among the front read and every send, or without limit when
// there is none.
int X11Pasteboard::Impl::pollTimeoutMs() const {
    auto next = Clock::time_point::max();
    if (!reads.empty())
        next = reads.front().deadline;
    for (const auto& [_, send] : sends)
        next = std::min(next, send.deadline);
    if (next == Clock::time_point::max())
        return -1;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    // Rounding up avoids waking a moment early and spinning. A deadline 250.3 ms away gives 251; a
    // past one gives 0; the 60000 cap wakes the loop at least once a minute.
    return static_cast<int>(std::clamp<std::int64_t>(ms, 0, 60000));
}

// ---- reading ---------------------------------------------------------------------------------

// Reading the clipboard of another owner: conversions one at a time, whole or in pieces (INCR),
// each step under a deadline; our own offer is answered without asking the server.

ReadOutcome X11Pasteboard::Impl::convert(xcb_atom_t target, std::size_t maxBytes) {
    if (broken || target == XCB_ATOM_NONE)
        return {};
    // The promise is held by a shared_ptr so the command can capture it by copy while the caller
    // keeps the future.
    auto promise = std::make_shared<std::promise<ReadOutcome>>();
    auto answer = promise->get_future();
    const bool posted = inbox.post([this, target, maxBytes, promise] {
        // offer is only touched on the event thread, so the choice between answering locally and
        // asking the server is made here.
        if (offer) {
            // Ours: answered without asking the server.
            ReadOutcome outcome;
            if (target == targetsAtom) {
                // The same list writeTarget serves: TARGETS first, then each offered target in map
                // order, as raw atoms of type ATOM, which targets() decodes.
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
        // Reads queue up because there is one property on our window, so only the front conversion
        // is under way. A later read is started by finishRead.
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
        LockGuard lock(targetsMutex);
        // A change count equal to the cached one reuses the list without asking the owner; the
        // lock is not held during the conversion itself.
        if (targetsCount == count)
            return cachedTargets;
    }
    auto outcome = convert(targetsAtom, kTargetsLimit);
    std::optional<std::vector<xcb_atom_t>> list;
    // A timeout gives nullopt, meaning the owner did not answer. Any other failure gives an empty
    // list, which text() and image() treat as "not listed, try anyway".
    if (!outcome.timedOut) {
        list.emplace();
        if (outcome.status == Pasteboard::ImageData::Status::ok && outcome.type == XCB_ATOM_ATOM) {
            // A trailing partial atom is dropped: 14 bytes of 4-byte atoms give 3 atoms.
            list->resize(outcome.bytes.size() / sizeof(xcb_atom_t));
            std::memcpy(list->data(), outcome.bytes.data(), list->size() * sizeof(xcb_atom_t));
        }
    }
    // Kept for this change: an owner that did not answer is not asked again until the next copy.
    LockGuard lock(targetsMutex);
    targetsCount = count;
    cachedTargets = list;
    return list;
}

void X11Pasteboard::Impl::startRead() {
    auto& read = reads.front();
    // Clears any value left in the property before the owner is asked to fill it.
    xcb_delete_property(c, window, property);
    xcb_convert_selection(c, window, clipboard, read.target, property, XCB_CURRENT_TIME);
    read.deadline = Clock::now() + kConversionTimeout;
}

void X11Pasteboard::Impl::onSelectionNotify(const xcb_selection_notify_event_t& notify) {
    // Ignored while an INCR transfer runs, and whenever the notification names another requestor,
    // selection, target or property, such as a late answer into an abandoned property.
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
    // The announcement only gives a size. Pieces will follow as PropertyNotify events on our
    // window, and the deadline now runs per piece.
    if (reply->type == incr) {
        // Deleting the announcement asks the owner for the first piece.
        read.incremental = true;
        read.deadline = Clock::now() + kConversionTimeout;
        xcb_delete_property(c, window, notify.property);
        return;
    }
    const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
    // Deleted once read, so the next conversion starts from no property.
    xcb_delete_property(c, window, notify.property);
    // bytes_after > 0 means the value held more than the longs asked for.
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
    // A broken thread starts no new conversion; the loop in run() empties the rest of the queue.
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
    // An empty piece ends the transfer.
    if (length == 0) {
        finishRead({Pasteboard::ImageData::Status::ok, std::move(read.data), read.type});
        return;
    }
    const auto* value = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get()));
    if (read.data.size() + length > read.maxBytes || reply->bytes_after > 0) {
        // Any further pieces from this owner go to the old property name, which no later read
        // uses.
        abandonProperty();
        finishRead({Pasteboard::ImageData::Status::tooLarge, {}, read.type});
        return;
    }
    read.data.insert(read.data.end(), value, value + length);
    // The deadline is renewed by each piece, so a long transfer that keeps moving does not time
    // out.
    read.deadline = Clock::now() + kConversionTimeout;
}

// ---- serving ---------------------------------------------------------------------------------

// Serving what we offer while we own the clipboard: taking ownership, answering requests for
// TARGETS and each target, whole or in pieces (INCR) paced by the requestor.

std::int64_t X11Pasteboard::Impl::own(Offer newOffer) {
    if (broken)
        return changes;
    auto shared = std::make_shared<Offer>(std::move(newOffer));
    const auto answer = inbox.ask<std::int64_t>([this, shared] {
        // Set before taking ownership, so a request handled right after is already served from it.
        offer = shared;
        xcb_set_selection_owner(c, window, clipboard, XCB_CURRENT_TIME);
        auto reply = xreply(
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr));
        // If another client holds CLIPBOARD after our request, the offer is dropped, since nobody
        // will ask us for it.
        if (!reply || reply->owner != window)
            offer.reset();
        // Our own change of owner was reported before that reply: count it now.
        drainQueuedEvents();
        return changes.load();
    });
    if (!answer)
        return changes;
    return *answer;
}

void X11Pasteboard::Impl::onSelectionRequest(const xcb_selection_request_event_t& request) {
    xcb_atom_t replyProperty =
        request.property == XCB_ATOM_NONE ? request.target : request.property;
    const bool ours = request.selection == clipboard && request.owner == window && offer;
    if (!ours || !writeTarget(request, replyProperty))
        replyProperty = XCB_ATOM_NONE;
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = replyProperty;
    // An empty event mask sends the event to the client that created the requestor window.
    xcb_send_event(c, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&notify));
}

bool X11Pasteboard::Impl::writeTarget(const xcb_selection_request_event_t& request,
                                      xcb_atom_t property) {
    if (request.target == targetsAtom) {
        // TARGETS is written as 32-bit atoms, itself first, matching what convert answers for our
        // own offer.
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
    // Data larger than maxPiece goes in pieces. With maxPiece 261116 and 600000 bytes the pieces
    // are 261116, 261116 and 77768, then an empty piece.
    if (data->size() > maxPiece) {
        // In pieces: announce the size, then write a piece each time the requestor deleted the
        // last one.
        const auto size =
            static_cast<std::uint32_t>(std::min<std::size_t>(data->size(), UINT32_MAX));
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        // Watching the requestor's window is how we learn that it deleted a piece and is ready for
        // the next one.
        xcb_change_window_attributes(c, request.requestor, XCB_CW_EVENT_MASK, &mask);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, incr, 32, 1,
                            &size);
        // Keyed by window and property, so one requestor can receive several transfers at once;
        // the first piece waits for the deletion of the INCR announcement.
        sends[{request.requestor, property}] =
            Send{data, type, 0, false, Clock::now() + kSendTimeout};
    } else {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, type, 8,
                            static_cast<std::uint32_t>(data->size()), data->data());
    }
    return true;
}

void X11Pasteboard::Impl::sendNextPiece(xcb_window_t window_, xcb_atom_t prop, Send& send) {
    // Once offset reaches the end the piece is empty, which tells the requestor the transfer is
    // over.
    const std::size_t piece = std::min(maxPiece, send.data->size() - send.offset);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window_, prop, send.type, 8,
                        static_cast<std::uint32_t>(piece), send.data->data() + send.offset);
    send.offset += piece;
    send.finished = piece == 0;
    send.deadline = Clock::now() + kSendTimeout;
}

void X11Pasteboard::Impl::onPieceTaken(const xcb_property_notify_event_t& notify) {
    // Only deletions advance a send; our own writes into the property also produce events, and
    // these are skipped.
    if (notify.state != XCB_PROPERTY_DELETE)
        return;
    auto it = sends.find({notify.window, notify.atom});
    if (it == sends.end())
        return;
    if (it->second.finished) {
        sends.erase(it);
        return;
    }
    sendNextPiece(notify.window, notify.atom, it->second);
    // After the empty final piece we stop watching the requestor's window and forget the send.
    if (it->second.finished) {
        const std::uint32_t none = 0;
        xcb_change_window_attributes(c, notify.window, XCB_CW_EVENT_MASK, &none);
        sends.erase(it);
    }
}

} // namespace zelto
