/*
 * Serves and reads the X CLIPBOARD selection on one event thread per pasteboard. Public calls post
 * commands under commandsMutex and write the eventfd. run executes those commands, then handles X
 * events: owner changes counted through XFixes, requests for our offer, selection notifies and
 * property pieces. It then drops expired reads and sends and polls the X socket and the eventfd
 * until the nearest deadline. When the thread ends, on destruction or on a broken connection,
 * commands already posted still run, open reads end empty and post refuses new ones.
 */
#include "host/platform/linux/X11Pasteboard.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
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
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "host/platform/linux/X11PasteboardImpl.h"
#include "kit/base/Utf8.h"

namespace zelto {

using namespace x11pasteboard;

X11Pasteboard::Impl::Impl(std::shared_ptr<X11Connection> connection)
    : x(std::move(connection)), c(x->get()) {
    // Both the connection's flag and the extension data must show XFixes, since it is what reports
    // owner changes.
    if (!x->hasXFixes())
        throw PasteboardError("the X server has no XFIXES extension");
    const auto* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (!ext || !ext->present)
        throw PasteboardError("the X server has no XFIXES extension");
    xfixesFirstEvent = ext->first_event;
    clipboard = x->atom("CLIPBOARD");
    targetsAtom = x->atom("TARGETS");
    utf8 = x->atom("UTF8_STRING");
    text = x->atom("TEXT");
    textPlain = x->atom("text/plain;charset=utf-8");
    png = x->atom("image/png");
    tiff = x->atom("image/tiff");
    incr = x->atom("INCR");
    property = x->atom("ZELTO_CLIPBOARD");

    // One request carries at most this much; more goes in pieces.
    const std::size_t maxRequest = static_cast<std::size_t>(xcb_get_maximum_request_length(c)) * 4;
    // Pieces are at most 256 KiB and leave 1 KiB of a request for its header; e.g. a maximum of
    // 65,535 four-byte units (262,140 bytes) gives 261,116.
    maxPiece = std::min<std::size_t>(256 * 1024, maxRequest > 4096 ? maxRequest - 1024 : 3072);

    window = xcb_generate_id(c);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // A 1x1 window, not mapped here, that owns and requests the selection; PROPERTY_CHANGE lets it
    // see pieces arrive on its own property.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, x->root(), 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, x->screen()->root_visual, XCB_CW_EVENT_MASK,
                      &mask);
    xcb_xfixes_select_selection_input(c, window, clipboard,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    // A round trip: from here on every change of owner is counted.
    auto cookie = xcb_get_input_focus(c);
    free(xcb_get_input_focus_reply(c, cookie, nullptr));
    if (!x->healthy())
        throw PasteboardError("the X connection failed");

    // Non-blocking, so the read after poll cannot hold up the thread.
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0)
        throw PasteboardError("eventfd failed");
    // The thread starts last, once every field it uses is set.
    thread = std::thread([this] { run(); });
}

X11Pasteboard::Impl::~Impl() {
    // The flag plus an empty command wakes run, which ends the loop after running its commands.
    stopping = true;
    post([] {});
    if (thread.joinable())
        thread.join();
    if (wakeFd >= 0)
        ::close(wakeFd);
    // The window goes only after the thread is joined, so no event handling overlaps its
    // destruction.
    xcb_destroy_window(c, window);
    xcb_flush(c);
}

bool X11Pasteboard::Impl::post(std::function<void()> command) {
    {
        std::lock_guard lock(commandsMutex);
        // Once the thread has finished, nothing would run the command, so it is refused.
        if (finished)
            return false;
        commands.push_back(std::move(command));
    }
    const std::uint64_t one = 1;
    // Each write adds to the eventfd's counter; one read in run clears it, however many posts
    // came.
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
    return true;
}

// ---- the event thread ----------------------------------------------------------------------

void X11Pasteboard::Impl::run() {
    pthread_setname_np(pthread_self(), "zelto.clipboardx");
    const int xfd = xcb_get_file_descriptor(c);
    while (true) {
        // Commands run before events, so a stop ends the loop before more X work.
        runCommands();
        if (stopping)
            break;
        while (auto* event = xcb_poll_for_event(c)) {
            handle(event);
            free(event);
        }
        // A broken connection ends the thread as a stop does.
        if (xcb_connection_has_error(c)) {
            broken = true;
            break;
        }
        checkDeadlines();
        // Replies awaited while handling events may have read further events into xcb's queue;
        // poll would not see them on the socket, so they are handled before sleeping.
        drainQueuedEvents();
        xcb_flush(c);
        pollfd fds[2] = {{xfd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        ::poll(fds, 2, pollTimeoutMs());
        if (fds[1].revents & POLLIN) {
            std::uint64_t n;
            [[maybe_unused]] auto r = ::read(wakeFd, &n, sizeof n);
        }
    }
    // Nobody waits forever: commands already posted still run, open reads end empty, and later
    // calls are refused by post().
    broken = true;
    {
        std::lock_guard lock(commandsMutex);
        finished = true;
    }
    runCommands();
    while (!reads.empty())
        finishRead({});
}

void X11Pasteboard::Impl::runCommands() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(commandsMutex);
        batch.swap(commands);
    }
    for (auto& command : batch)
        command();
}

void X11Pasteboard::Impl::drainQueuedEvents() {
    while (auto* event = xcb_poll_for_queued_event(c)) {
        handle(event);
        free(event);
    }
}

void X11Pasteboard::Impl::handle(xcb_generic_event_t* event) {
    // The high bit marks events that other clients sent; it is masked so those are handled too.
    const auto type = event->response_type & 0x7F;
    if (type == xfixesFirstEvent + XCB_XFIXES_SELECTION_NOTIFY) {
        const auto* e = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(event);
        // Every owner change is counted, our own included.
        if (e->selection == clipboard)
            ++changes;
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
        // Only the loss of our own ownership drops the offer.
        if (e->selection == clipboard && e->owner == window)
            offer.reset(); // pieces already under way finish from their own copy
        break;
    }
    case XCB_PROPERTY_NOTIFY: {
        const auto& notify = *reinterpret_cast<xcb_property_notify_event_t*>(event);
        // Property changes on other windows go to the sending side, those on our own window to the
        // reading side.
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
    // Reads are finished from the front; each expired one gets its property abandoned and is
    // answered as timed out.
    while (!reads.empty() && reads.front().deadline <= now) {
        abandonProperty();
        ReadOutcome outcome;
        outcome.timedOut = true;
        finishRead(std::move(outcome));
    }
    for (auto it = sends.begin(); it != sends.end();) {
        // Expired sends are dropped without a word to the requestor.
        if (it->second.deadline <= now)
            it = sends.erase(it);
        else
            ++it;
    }
}

int X11Pasteboard::Impl::pollTimeoutMs() const {
    auto next = Clock::time_point::max();
    if (!reads.empty())
        next = reads.front().deadline;
    for (const auto& [_, send] : sends)
        next = std::min(next, send.deadline);
    // No reads and no sends: the poll waits without limit.
    if (next == Clock::time_point::max())
        return -1;
    // Rounded up and kept within 0 to 60,000 ms; e.g. a deadline 1.2 ms away gives 2.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(ms, 0, 60000));
}

// ---- the public face -------------------------------------------------------------------------

std::shared_ptr<X11Pasteboard> X11Pasteboard::open(const char* display) {
    // A server busy with a large transfer may drop a connection while it is being set up: a few
    // quick attempts before the clipboard is taken as unavailable.
    for (int attempt = 1;; ++attempt) {
        try {
            // An X11Error from connecting and a PasteboardError from Impl both retry; the third
            // failure is thrown, after two pauses of 100 ms.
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
    : impl_(std::make_unique<Impl>(std::move(connection))) {}

X11Pasteboard::~X11Pasteboard() = default;

std::int64_t X11Pasteboard::changeCount() {
    // Read on the caller's thread without a command: changes is atomic.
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
    // An owner that lists its targets without this one is not asked for it.
    if (!offered->empty() && std::find(offered->begin(), offered->end(), target) == offered->end())
        return {};
    auto outcome = impl_->convert(target, maxBytes);
    return {outcome.status, std::move(outcome.bytes)};
}

std::int64_t X11Pasteboard::writeText(const std::string& text) {
    auto utf8Bytes = std::make_shared<const Bytes>(text.begin(), text.end());
    Impl::Offer offer;
    // TEXT is answered with the UTF8_STRING type, and every UTF-8 target shares one buffer.
    offer.targets[impl_->utf8] = {impl_->utf8, utf8Bytes};
    offer.targets[impl_->text] = {impl_->utf8, utf8Bytes};
    offer.targets[impl_->textPlain] = {impl_->textPlain, utf8Bytes};
    // STRING gets its own Latin-1 copy of the text.
    const auto latin1 = utf8ToLatin1(text);
    offer.targets[XCB_ATOM_STRING] = {XCB_ATOM_STRING,
                                      std::make_shared<const Bytes>(latin1.begin(), latin1.end())};
    return impl_->own(std::move(offer));
}

std::int64_t X11Pasteboard::writePNG(const Bytes& pngBytes) {
    Impl::Offer offer;
    // The PNG is copied once into a shared buffer, which lets pieces under way outlive a later
    // offer.
    offer.targets[impl_->png] = {impl_->png, std::make_shared<const Bytes>(pngBytes)};
    return impl_->own(std::move(offer));
}

} // namespace zelto
