/*
 * Keeps a wlroots data control session on its own Wayland connection, bound to the first seat's
 * data device. On its event thread it tracks announced offers and which one is the selection. It
 * serves our sources' send requests through pipe writes and runs own() and read() against the
 * device. Changes go to the shared board, and selectionChanges tells our own ownership apart from
 * another owner's. start() must finish, with both roundtrips, before the thread starts; after that
 * only that thread touches the Wayland objects.
 */
#include "host/platform/wayland/DataControlSession.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <wayland-client.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "host/base/Log.h"
#include "host/platform/Pasteboard.h"
#include "host/platform/linux/CommandInbox.h"
#include "host/platform/linux/SelectionPipes.h"
#include "host/platform/wayland/OwnerBoard.h"
#include "host/platform/wayland/SelectionChanges.h"
#include "wlr-data-control-unstable-v1-client.h"

namespace zelto {

// Helpers in a namespace of their own: the wlroots backend's files share one unity build.
namespace datacontrol {
namespace {

// Compared with the interface names the registry announces.
constexpr const char* kManager = "zwlr_data_control_manager_v1";

using Offer = waylandclipboard::Offer;

// What the registry listener found; managerListed records that the interface was announced at all,
// which is all offered() reports.
struct Globals {
    wl_registry* registry = nullptr;
    zwlr_data_control_manager_v1* manager = nullptr;
    wl_seat* seat = nullptr;
    bool managerListed = false;
};

// Binds only the first manager and the first seat, each at version 1; later announcements of
// either are ignored.
void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
              std::uint32_t) {
    auto* globals = static_cast<Globals*>(data);
    if (std::strcmp(interface, kManager) == 0) {
        globals->managerListed = true;
        if (!globals->manager)
            globals->manager = static_cast<zwlr_data_control_manager_v1*>(
                wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
    } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && !globals->seat) {
        // The first seat: a desktop session has one.
        globals->seat =
            static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    }
}

// Removals are ignored: the globals bound at start are kept for the session's life.
void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};

} // namespace
} // namespace datacontrol

struct DataControlSession::Impl final : ClipboardEngine {
    // A data source of ours and what it offers.
    struct Source {
        // Back-pointer for the source listener, whose data pointer is this Source rather than the
        // Impl.
        Impl* impl = nullptr;
        zwlr_data_control_source_v1* source = nullptr;
        // The value selectionChanges.owned() gave when this source was set; it ties the source's
        // cancel to that ownership.
        std::uint64_t token = 0;
        // Shared with the board so reads answer from the same bytes the send handler writes.
        std::shared_ptr<const datacontrol::Offer> offer;
    };

    ~Impl() override;

    // Setup, on the opening thread before the Wayland thread starts.
    void start();

    // Wayland thread only.
    void run() override;
    // Marks the board ended and logs the reason, but only when board.end() returns true.
    void end(const char* why);
    void flush();
    std::int64_t own(datacontrol::Offer offer) override;
    OwnedFd read(const std::string& mimeType) override;
    void onSelection(zwlr_data_control_offer_v1* offer);
    void onSend(Source* source, const char* mimeType, int fd);
    void onCancelled(Source* source);
    void onSettled(std::uint64_t token);
    void dropSource();

    static const zwlr_data_control_device_v1_listener kDeviceListener;
    static const zwlr_data_control_offer_v1_listener kOfferListener;
    static const zwlr_data_control_source_v1_listener kSourceListener;
    static const wl_callback_listener kSyncListener;

    wl_display* display = nullptr;
    datacontrol::Globals globals;
    zwlr_data_control_device_v1* device = nullptr;

    // Wayland thread only (and the opening thread before it starts).
    SelectionChanges selectionChanges;
    // Offers announced and their types so far; one becomes the selection.
    std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> announced;
    // The offer that is the selection now, owned here and destroyed when replaced; null while the
    // clipboard is empty.
    zwlr_data_control_offer_v1* selection = nullptr;
    std::vector<std::string> selectionTypes;
    // Our live source; replaced on each own() and released by dropSource.
    std::unique_ptr<Source> current;
    // At most one outstanding wl_display_sync, made after our set_selection; syncToken is the
    // ownership it settles.
    wl_callback* sync = nullptr;
    std::uint64_t syncToken = 0;
    PipeSends sends{kSendTimeout};
};

// Listener slots in protocol order: data_offer, selection, finished, primary_selection.
const zwlr_data_control_device_v1_listener DataControlSession::Impl::kDeviceListener = {
    // data_offer: a new offer, its types to follow.
    [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        auto* self = static_cast<Impl*>(data);
        // Starts with no types; the offer's own events fill the list before the selection event
        // adopts it.
        self->announced.try_emplace(offer);
        zwlr_data_control_offer_v1_add_listener(offer, &kOfferListener, self);
    },
    [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        static_cast<Impl*>(data)->onSelection(offer);
    },
    [](void* data, zwlr_data_control_device_v1*) {
        // After this the device is unusable, so the session ends.
        static_cast<Impl*>(data)->end("the compositor ended its data control");
    },
    // The primary selection is not shared (and never sent to version 1).
    [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        if (offer) {
            // Primary offers are destroyed at once and dropped from `announced` so the map does
            // not grow.
            static_cast<Impl*>(data)->announced.erase(offer);
            zwlr_data_control_offer_v1_destroy(offer);
        }
    },
};

const zwlr_data_control_offer_v1_listener DataControlSession::Impl::kOfferListener = {
    [](void* data, zwlr_data_control_offer_v1* offer, const char* mimeType) {
        auto* self = static_cast<Impl*>(data);
        // Types for an offer no longer in `announced` (already adopted or destroyed) are dropped.
        if (auto it = self->announced.find(offer); it != self->announced.end())
            it->second.emplace_back(mimeType);
    },
};

const zwlr_data_control_source_v1_listener DataControlSession::Impl::kSourceListener = {
    [](void* data, zwlr_data_control_source_v1*, const char* mimeType, std::int32_t fd) {
        auto* source = static_cast<Source*>(data);
        source->impl->onSend(source, mimeType, fd);
    },
    [](void* data, zwlr_data_control_source_v1*) {
        auto* source = static_cast<Source*>(data);
        source->impl->onCancelled(source);
    },
};

const wl_callback_listener DataControlSession::Impl::kSyncListener = {
    [](void* data, wl_callback*, std::uint32_t) {
        auto* self = static_cast<Impl*>(data);
        // A sync replaced by a later own() is destroyed there, so this always reports the newest
        // syncToken.
        self->onSettled(self->syncToken);
    },
};

// Children are destroyed before the objects they came from; the flush sends those destroy requests
// before the disconnect.
DataControlSession::Impl::~Impl() {
    for (auto& [offer, _] : announced)
        zwlr_data_control_offer_v1_destroy(offer);
    if (selection)
        zwlr_data_control_offer_v1_destroy(selection);
    dropSource();
    if (sync)
        wl_callback_destroy(sync);
    if (device)
        zwlr_data_control_device_v1_destroy(device);
    if (globals.manager)
        zwlr_data_control_manager_v1_destroy(globals.manager);
    if (globals.seat)
        wl_seat_destroy(globals.seat);
    if (globals.registry)
        wl_registry_destroy(globals.registry);
    if (display) {
        wl_display_flush(display);
        wl_display_disconnect(display);
    }
}

// Throws at the first missing piece; open() then destroys the Impl, whose destructor releases
// whatever was already created.
void DataControlSession::Impl::start() {
    display = wl_display_connect(nullptr);
    if (!display)
        throw PasteboardError("no Wayland compositor to connect to");
    globals.registry = wl_display_get_registry(display);
    wl_registry_add_listener(globals.registry, &datacontrol::kRegistryListener, &globals);
    // The first roundtrip delivers the globals, and with them the manager and seat binds.
    if (wl_display_roundtrip(display) < 0)
        throw PasteboardError("the Wayland compositor closed the connection");
    if (!globals.manager)
        throw PasteboardError("the Wayland compositor offers no data control "
                              "(zwlr_data_control_manager_v1)");
    if (!globals.seat)
        throw PasteboardError("the Wayland compositor has no seat");
    // The device is tied to the seat bound above.
    device = zwlr_data_control_manager_v1_get_data_device(globals.manager, globals.seat);
    zwlr_data_control_device_v1_add_listener(device, &kDeviceListener, this);
    // The selection as it is now comes first: what was there before us is no change.
    if (wl_display_roundtrip(display) < 0 || !board.alive())
        throw PasteboardError("the Wayland compositor refused data control");
    board.restartCount();
    // The thread starts last, so until here only the opening thread has touched the Wayland
    // objects.
    startThread("zelto.clipwl");
}

// ---- the Wayland thread ----------------------------------------------------------------------

void DataControlSession::Impl::run() {
    while (!stopping && board.alive()) {
        // Posted commands run at the top of each turn, before the thread blocks in poll.
        inbox.runAll();
        if (stopping || !board.alive())
            break;
        // libwayland requires the queue to be empty before a read can be prepared, so pending
        // events are dispatched until prepare_read succeeds.
        while (wl_display_prepare_read(display) != 0) {
            if (wl_display_dispatch_pending(display) < 0) {
                end("the Wayland connection failed");
                break;
            }
        }
        if (!board.alive())
            break;
        // Requests the compositor has not taken yet wait for the socket to drain.
        bool unsent = false;
        // EAGAIN means the socket is full; the loop then also polls for POLLOUT. Any other failure
        // must cancel the prepared read before leaving.
        if (wl_display_flush(display) < 0) {
            if (errno != EAGAIN) {
                wl_display_cancel_read(display);
                end("the Wayland compositor closed the connection");
                break;
            }
            unsent = true;
        }
        std::vector<pollfd> fds;
        // Indices 0 and 1 are read below, so the display and wake fds must stay first; the sends'
        // fds follow.
        fds.push_back(
            {wl_display_get_fd(display), static_cast<short>(POLLIN | (unsent ? POLLOUT : 0)), 0});
        fds.push_back({inbox.wakeFd(), POLLIN, 0});
        sends.addPollFds(fds);
        ::poll(fds.data(), fds.size(), sends.pollTimeoutMs());
        // Exactly one of read_events or cancel_read must follow a successful prepare_read.
        if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
            if (wl_display_read_events(display) < 0) {
                end("the Wayland compositor closed the connection");
                break;
            }
        } else {
            wl_display_cancel_read(display);
        }
        // Dispatches what was just read, which runs the listeners above on this thread.
        if (wl_display_dispatch_pending(display) < 0) {
            end("the Wayland connection failed");
            break;
        }
        // The wake is cleared only when it fired, so a wake posted during this turn is not lost.
        if (fds[1].revents & POLLIN)
            inbox.clearWake();
        // Advances pipe writes whose fds became writable or whose time ran out.
        sends.progress();
    }
    // Nobody waits forever: commands already posted still run (against an ended session),
    // later ones are refused by the inbox, and transfers under way are given up.
    board.end();
    inbox.finish();
    sends.abandon();
}

void DataControlSession::Impl::end(const char* why) {
    if (board.end())
        Log::clipboard.event(std::string("Wayland clipboard ended: ") + why);
}

// Only a failure other than EAGAIN ends the session.
void DataControlSession::Impl::flush() {
    // What the socket cannot take now goes out from the loop.
    if (wl_display_flush(display) < 0 && errno != EAGAIN)
        end("the Wayland compositor closed the connection");
}

// A null offer means the clipboard is empty. The adopted offer's types move out of `announced`, so
// that map holds only offers not yet adopted.
void DataControlSession::Impl::onSelection(zwlr_data_control_offer_v1* offer) {
    if (selection)
        zwlr_data_control_offer_v1_destroy(selection);
    selection = offer;
    selectionTypes.clear();
    if (offer) {
        if (auto it = announced.find(offer); it != announced.end()) {
            selectionTypes = std::move(it->second);
            announced.erase(it);
        }
    }
    // The return value tells whether this event moves the change count.
    const bool counted = selectionChanges.selection();
    if (selectionChanges.owning())
        return; // our own, or one ours superseded: reads keep answering from our offer
    board.another(selectionTypes, counted);
}

void DataControlSession::Impl::onCancelled(Source* source) {
    if (source != current.get())
        return;
    // Counted only if this cancel is what ended the ownership recorded under the source's token.
    const bool counted = selectionChanges.cancelled(source->token);
    // Destroying the source proxy means it sends no further events.
    dropSource();
    if (!counted)
        return; // a selection event already ended our ownership
    // The new owner's offer may have come already (inside the window where selection events
    // count for nothing); if not, its selection event follows and replaces these types.
    board.another(selectionTypes, true);
}

// The compositor has processed everything sent before the sync, including our set_selection;
// selectionChanges learns that for this token.
void DataControlSession::Impl::onSettled(std::uint64_t token) {
    if (sync) {
        wl_callback_destroy(sync);
        sync = nullptr;
    }
    selectionChanges.settled(token);
}

void DataControlSession::Impl::dropSource() {
    if (current) {
        zwlr_data_control_source_v1_destroy(current->source);
        current.reset();
    }
}

void DataControlSession::Impl::onSend(Source* source, const char* mimeType, int fd) {
    // Wrapping the fd at once closes it on every early return.
    OwnedFd out(fd);
    std::shared_ptr<const Bytes> data;
    for (const auto& [type, bytes] : *source->offer) {
        if (type == mimeType) {
            data = bytes;
            break;
        }
    }
    // An unknown type, or a transfer that sends refuses, closes the fd with nothing written.
    if (!data || !sends.add(std::move(out), std::move(data)))
        return; // closed at once: the reader sees no data
    // Starts writing at once instead of waiting for the next loop turn.
    sends.progress();
}

std::int64_t DataControlSession::Impl::own(datacontrol::Offer offer) {
    // Returns the count unchanged for an ended session or an empty offer, as the interface
    // promises.
    if (!board.alive() || offer.empty())
        return board.changeCount();
    auto shared = std::make_shared<const datacontrol::Offer>(std::move(offer));
    auto source = std::make_unique<Source>();
    source->impl = this;
    source->offer = shared;
    source->source = zwlr_data_control_manager_v1_create_data_source(globals.manager);
    zwlr_data_control_source_v1_add_listener(source->source, &kSourceListener, source.get());
    std::vector<std::string> offered;
    // Types are announced in the offer's order, which the header says is most faithful first.
    for (const auto& [type, _] : *shared) {
        zwlr_data_control_source_v1_offer(source->source, type.c_str());
        offered.push_back(type);
    }
    // The new source is set before the old one is destroyed.
    zwlr_data_control_device_v1_set_selection(device, source->source);
    // The one before is replaced; transfers of it under way keep their bytes.
    dropSource();
    // A fresh token marks this ownership for later selection, cancel and settle events.
    source->token = selectionChanges.owned();
    current = std::move(source);
    // An earlier unanswered sync is dropped, so only the latest own() is settled.
    if (sync)
        wl_callback_destroy(sync);
    sync = wl_display_sync(display);
    syncToken = current->token;
    wl_callback_add_listener(sync, &kSyncListener, this);
    flush();
    // Returns the change count with this change counted.
    return board.ours(shared, std::move(offered));
}

OwnedFd DataControlSession::Impl::read(const std::string& mimeType) {
    // Returns an empty fd when there is no selection or the session ended; no request is sent.
    if (!board.alive() || !selection)
        return {};
    int fds[2];
    // O_CLOEXEC keeps the pipe from leaking into programs this process starts.
    if (pipe2(fds, O_CLOEXEC) < 0)
        return {};
    OwnedFd readEnd(fds[0]);
    zwlr_data_control_offer_v1_receive(selection, mimeType.c_str(), fds[1]);
    // The request carries its own copy to the compositor once flushed.
    flush();
    ::close(fds[1]);
    // The caller reads until the owner closes its write end.
    return readEnd;
}

// ---- the public face -------------------------------------------------------------------------

std::unique_ptr<DataControlSession> DataControlSession::open() {
    // If start() throws, the unique_ptr destroys the half-built Impl before the exception leaves.
    auto impl = std::make_unique<Impl>();
    impl->start();
    return std::unique_ptr<DataControlSession>(new DataControlSession(std::move(impl)));
}

// Uses a throwaway connection and one roundtrip. Because the shared listener binds what it finds,
// those proxies are destroyed here. The answer is managerListed alone; whether there is a seat is
// not checked.
bool DataControlSession::offered() {
    wl_display* display = wl_display_connect(nullptr);
    if (!display)
        return false;
    datacontrol::Globals globals;
    globals.registry = wl_display_get_registry(display);
    wl_registry_add_listener(globals.registry, &datacontrol::kRegistryListener, &globals);
    wl_display_roundtrip(display);
    if (globals.manager)
        zwlr_data_control_manager_v1_destroy(globals.manager);
    if (globals.seat)
        wl_seat_destroy(globals.seat);
    wl_registry_destroy(globals.registry);
    wl_display_disconnect(display);
    return globals.managerListed;
}

} // namespace zelto
