#include "host/platform/wlroots/DataControlPasteboard.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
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
#include "host/base/OwnedFd.h"
#include "host/platform/gnome/GnomeClipboardFormats.h"
#include "host/platform/gnome/GnomePasteboard.h"
#include "host/platform/linux/X11Pasteboard.h"
#include "host/platform/wlroots/SelectionChanges.h"
#include "wlr-data-control-unstable-v1-client.h"

namespace zelto {

// Helpers in a namespace of their own: the wlroots backend's files share one unity build.
namespace datacontrol {
namespace {

constexpr const char* kManager = "zwlr_data_control_manager_v1";
// Written per call while the pipe takes it.
constexpr std::size_t kPiece = 64 * 1024;

using Clock = std::chrono::steady_clock;
using Offer = gnomeclipboard::Offer;

struct Globals {
    wl_registry* registry = nullptr;
    zwlr_data_control_manager_v1* manager = nullptr;
    wl_seat* seat = nullptr;
    bool managerListed = false;
};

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

void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};

void takePipeSignal() {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    const timespec zero{};
    sigtimedwait(&pipeSignal, nullptr, &zero);
}

} // namespace
} // namespace datacontrol

struct DataControlPasteboard::Impl {
    // A data source of ours and what it offers.
    struct Source {
        Impl* impl = nullptr;
        zwlr_data_control_source_v1* source = nullptr;
        std::uint64_t token = 0;
        std::shared_ptr<const datacontrol::Offer> offer;
    };
    struct Send {
        OwnedFd fd;
        std::shared_ptr<const Bytes> data;
        std::size_t offset = 0;
        datacontrol::Clock::time_point deadline;
    };
    // What a read needs to know of the clipboard's owner.
    struct Owner {
        bool alive = false;
        std::shared_ptr<const datacontrol::Offer> ours; // set while we own the clipboard
        std::vector<std::string> types;                 // the owner's types (ours while we own it)
    };

    ~Impl();

    // Any thread. False once the Wayland thread has ended: the command will never run.
    bool post(std::function<void()> command);
    Owner owner() const;

    // Setup, on the opening thread before the Wayland thread starts.
    void start();

    // Wayland thread only.
    void run();
    void runCommands();
    void end(const char* why);
    void flush();
    std::int64_t own(datacontrol::Offer offer);
    OwnedFd read(const std::string& mimeType);
    void onSelection(zwlr_data_control_offer_v1* offer);
    void onSend(Source* source, const char* mimeType, int fd);
    void onCancelled(Source* source);
    void onSettled(std::uint64_t token);
    void progressSends();
    void dropSource();

    static const zwlr_data_control_device_v1_listener kDeviceListener;
    static const zwlr_data_control_offer_v1_listener kOfferListener;
    static const zwlr_data_control_source_v1_listener kSourceListener;
    static const wl_callback_listener kSyncListener;

    wl_display* display = nullptr;
    datacontrol::Globals globals;
    zwlr_data_control_device_v1* device = nullptr;
    OwnedFd wake;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> alive{true};
    std::atomic<std::int64_t> changes{0};

    mutable std::mutex ownerMutex;
    std::shared_ptr<const datacontrol::Offer> ours;
    std::vector<std::string> types;

    std::mutex commandsMutex;
    std::deque<std::function<void()>> commands;
    bool finished = false;

    // Wayland thread only (and the opening thread before it starts).
    SelectionChanges selectionChanges;
    // Offers announced and their types so far; one becomes the selection.
    std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> announced;
    zwlr_data_control_offer_v1* selection = nullptr;
    std::vector<std::string> selectionTypes;
    std::unique_ptr<Source> current;
    wl_callback* sync = nullptr;
    std::uint64_t syncToken = 0;
    std::deque<Send> sends;
};

const zwlr_data_control_device_v1_listener DataControlPasteboard::Impl::kDeviceListener = {
    // data_offer: a new offer, its types to follow.
    [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        auto* self = static_cast<Impl*>(data);
        self->announced.try_emplace(offer);
        zwlr_data_control_offer_v1_add_listener(offer, &kOfferListener, self);
    },
    [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        static_cast<Impl*>(data)->onSelection(offer);
    },
    [](void* data, zwlr_data_control_device_v1*) {
        static_cast<Impl*>(data)->end("the compositor ended its data control");
    },
    // The primary selection is not shared (and never sent to version 1).
    [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        if (offer) {
            static_cast<Impl*>(data)->announced.erase(offer);
            zwlr_data_control_offer_v1_destroy(offer);
        }
    },
};

const zwlr_data_control_offer_v1_listener DataControlPasteboard::Impl::kOfferListener = {
    [](void* data, zwlr_data_control_offer_v1* offer, const char* mimeType) {
        auto* self = static_cast<Impl*>(data);
        if (auto it = self->announced.find(offer); it != self->announced.end())
            it->second.emplace_back(mimeType);
    },
};

const zwlr_data_control_source_v1_listener DataControlPasteboard::Impl::kSourceListener = {
    [](void* data, zwlr_data_control_source_v1*, const char* mimeType, std::int32_t fd) {
        auto* source = static_cast<Source*>(data);
        source->impl->onSend(source, mimeType, fd);
    },
    [](void* data, zwlr_data_control_source_v1*) {
        auto* source = static_cast<Source*>(data);
        source->impl->onCancelled(source);
    },
};

const wl_callback_listener DataControlPasteboard::Impl::kSyncListener = {
    [](void* data, wl_callback*, std::uint32_t) {
        auto* self = static_cast<Impl*>(data);
        self->onSettled(self->syncToken);
    },
};

DataControlPasteboard::Impl::~Impl() {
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

bool DataControlPasteboard::Impl::post(std::function<void()> command) {
    {
        std::lock_guard lock(commandsMutex);
        if (finished)
            return false;
        commands.push_back(std::move(command));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
    return true;
}

DataControlPasteboard::Impl::Owner DataControlPasteboard::Impl::owner() const {
    std::lock_guard lock(ownerMutex);
    return {alive.load(), ours, types};
}

void DataControlPasteboard::Impl::start() {
    display = wl_display_connect(nullptr);
    if (!display)
        throw PasteboardError("no Wayland compositor to connect to");
    globals.registry = wl_display_get_registry(display);
    wl_registry_add_listener(globals.registry, &datacontrol::kRegistryListener, &globals);
    if (wl_display_roundtrip(display) < 0)
        throw PasteboardError("the Wayland compositor closed the connection");
    if (!globals.manager)
        throw PasteboardError("the Wayland compositor offers no data control "
                              "(zwlr_data_control_manager_v1)");
    if (!globals.seat)
        throw PasteboardError("the Wayland compositor has no seat");
    device = zwlr_data_control_manager_v1_get_data_device(globals.manager, globals.seat);
    zwlr_data_control_device_v1_add_listener(device, &kDeviceListener, this);
    // The selection as it is now comes first: what was there before us is no change.
    if (wl_display_roundtrip(display) < 0 || !alive)
        throw PasteboardError("the Wayland compositor refused data control");
    changes = 0;
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        throw PasteboardError("eventfd failed");
    wake = OwnedFd(fd);
    thread = std::thread([this] { run(); });
}

// ---- the Wayland thread ----------------------------------------------------------------------

void DataControlPasteboard::Impl::run() {
    pthread_setname_np(pthread_self(), "zelto.clipwl");
    // A reader that closes its pipe early must cost an EPIPE, not the process.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    while (!stopping && alive) {
        runCommands();
        if (stopping || !alive)
            break;
        while (wl_display_prepare_read(display) != 0) {
            if (wl_display_dispatch_pending(display) < 0) {
                end("the Wayland connection failed");
                break;
            }
        }
        if (!alive)
            break;
        // Requests the compositor has not taken yet wait for the socket to drain.
        bool unsent = false;
        if (wl_display_flush(display) < 0) {
            if (errno != EAGAIN) {
                wl_display_cancel_read(display);
                end("the Wayland compositor closed the connection");
                break;
            }
            unsent = true;
        }
        std::vector<pollfd> fds;
        fds.push_back(
            {wl_display_get_fd(display), static_cast<short>(POLLIN | (unsent ? POLLOUT : 0)), 0});
        fds.push_back({wake.get(), POLLIN, 0});
        auto next = datacontrol::Clock::time_point::max();
        for (const auto& send : sends) {
            fds.push_back({send.fd.get(), POLLOUT, 0});
            next = std::min(next, send.deadline);
        }
        int timeoutMs = -1;
        if (next != datacontrol::Clock::time_point::max())
            timeoutMs = static_cast<int>(std::clamp<std::int64_t>(
                std::chrono::ceil<std::chrono::milliseconds>(next - datacontrol::Clock::now())
                    .count(),
                0, 60000));
        ::poll(fds.data(), fds.size(), timeoutMs);
        if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
            if (wl_display_read_events(display) < 0) {
                end("the Wayland compositor closed the connection");
                break;
            }
        } else {
            wl_display_cancel_read(display);
        }
        if (wl_display_dispatch_pending(display) < 0) {
            end("the Wayland connection failed");
            break;
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t n;
            [[maybe_unused]] auto got = ::read(wake.get(), &n, sizeof n);
        }
        progressSends();
    }
    // Nobody waits forever: commands already posted still run (against an ended pasteboard),
    // later ones are refused by post(), and transfers under way are given up.
    alive = false;
    {
        std::lock_guard lock(commandsMutex);
        finished = true;
    }
    runCommands();
    sends.clear();
}

void DataControlPasteboard::Impl::runCommands() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(commandsMutex);
        batch.swap(commands);
    }
    for (auto& command : batch)
        command();
}

void DataControlPasteboard::Impl::end(const char* why) {
    if (!alive.exchange(false))
        return;
    Log::clipboard.event(std::string("Wayland clipboard ended: ") + why);
    std::lock_guard lock(ownerMutex);
    ours.reset();
    types.clear();
}

void DataControlPasteboard::Impl::flush() {
    // What the socket cannot take now goes out from the loop.
    if (wl_display_flush(display) < 0 && errno != EAGAIN)
        end("the Wayland compositor closed the connection");
}

void DataControlPasteboard::Impl::onSelection(zwlr_data_control_offer_v1* offer) {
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
    const bool counted = selectionChanges.selection();
    if (selectionChanges.owning())
        return; // our own, or one ours superseded: reads keep answering from our offer
    {
        std::lock_guard lock(ownerMutex);
        ours.reset();
        types = selectionTypes;
    }
    if (counted)
        ++changes;
}

void DataControlPasteboard::Impl::onCancelled(Source* source) {
    if (source != current.get())
        return;
    const bool counted = selectionChanges.cancelled(source->token);
    dropSource();
    if (!counted)
        return; // a selection event already ended our ownership
    {
        // The new owner's offer may have come already (inside the window where selection events
        // count for nothing); if not, its selection event follows and replaces these types.
        std::lock_guard lock(ownerMutex);
        ours.reset();
        types = selectionTypes;
    }
    ++changes;
}

void DataControlPasteboard::Impl::onSettled(std::uint64_t token) {
    if (sync) {
        wl_callback_destroy(sync);
        sync = nullptr;
    }
    selectionChanges.settled(token);
}

void DataControlPasteboard::Impl::dropSource() {
    if (current) {
        zwlr_data_control_source_v1_destroy(current->source);
        current.reset();
    }
}

void DataControlPasteboard::Impl::onSend(Source* source, const char* mimeType, int fd) {
    OwnedFd out(fd);
    std::shared_ptr<const Bytes> data;
    for (const auto& [type, bytes] : *source->offer) {
        if (type == mimeType) {
            data = bytes;
            break;
        }
    }
    if (!data || fcntl(out.get(), F_SETFD, FD_CLOEXEC) < 0 ||
        fcntl(out.get(), F_SETFL, fcntl(out.get(), F_GETFL) | O_NONBLOCK) < 0)
        return; // closed at once: the reader sees no data
    sends.push_back({std::move(out), std::move(data), 0, datacontrol::Clock::now() + kSendTimeout});
    progressSends();
}

void DataControlPasteboard::Impl::progressSends() {
    const auto now = datacontrol::Clock::now();
    for (auto it = sends.begin(); it != sends.end();) {
        auto& send = *it;
        bool failed = false;
        while (send.offset < send.data->size()) {
            const std::size_t size = std::min(datacontrol::kPiece, send.data->size() - send.offset);
            const ssize_t n = ::write(send.fd.get(), send.data->data() + send.offset, size);
            if (n > 0) {
                send.offset += static_cast<std::size_t>(n);
                send.deadline = now + kSendTimeout;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                break;
            if (n < 0 && errno == EPIPE)
                datacontrol::takePipeSignal(); // never reaches the process once unblocked
            failed = true;
            break;
        }
        const bool done = send.offset == send.data->size();
        if (!done && !failed && send.deadline > now) {
            ++it;
            continue;
        }
        // Closing the pipe is the end of the data for the reader.
        it = sends.erase(it);
    }
}

std::int64_t DataControlPasteboard::Impl::own(datacontrol::Offer offer) {
    if (!alive || offer.empty())
        return changes;
    auto shared = std::make_shared<const datacontrol::Offer>(std::move(offer));
    auto source = std::make_unique<Source>();
    source->impl = this;
    source->offer = shared;
    source->source = zwlr_data_control_manager_v1_create_data_source(globals.manager);
    zwlr_data_control_source_v1_add_listener(source->source, &kSourceListener, source.get());
    std::vector<std::string> offered;
    for (const auto& [type, _] : *shared) {
        zwlr_data_control_source_v1_offer(source->source, type.c_str());
        offered.push_back(type);
    }
    zwlr_data_control_device_v1_set_selection(device, source->source);
    // The one before is replaced; transfers of it under way keep their bytes.
    dropSource();
    source->token = selectionChanges.owned();
    current = std::move(source);
    if (sync)
        wl_callback_destroy(sync);
    sync = wl_display_sync(display);
    syncToken = current->token;
    wl_callback_add_listener(sync, &kSyncListener, this);
    flush();
    {
        std::lock_guard lock(ownerMutex);
        ours = shared;
        types = std::move(offered);
    }
    return ++changes;
}

OwnedFd DataControlPasteboard::Impl::read(const std::string& mimeType) {
    if (!alive || !selection)
        return {};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0)
        return {};
    OwnedFd readEnd(fds[0]);
    zwlr_data_control_offer_v1_receive(selection, mimeType.c_str(), fds[1]);
    // The request carries its own copy to the compositor once flushed.
    flush();
    ::close(fds[1]);
    return readEnd;
}

// ---- the public face -------------------------------------------------------------------------

std::shared_ptr<DataControlPasteboard> DataControlPasteboard::open() {
    auto impl = std::make_unique<Impl>();
    impl->start();
    return std::shared_ptr<DataControlPasteboard>(new DataControlPasteboard(std::move(impl)));
}

bool DataControlPasteboard::offered() {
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

DataControlPasteboard::DataControlPasteboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DataControlPasteboard::~DataControlPasteboard() {
    impl_->stopping = true;
    impl_->post([] {});
    if (impl_->thread.joinable())
        impl_->thread.join();
}

std::int64_t DataControlPasteboard::changeCount() {
    return impl_->changes.load();
}

Pasteboard::ImageData DataControlPasteboard::readType(const std::string& mimeType,
                                                      std::size_t maxBytes) {
    const auto owner = impl_->owner();
    if (owner.ours) {
        for (const auto& [type, bytes] : *owner.ours) {
            if (type != mimeType)
                continue;
            if (bytes->size() > maxBytes)
                return {ImageData::Status::tooLarge, {}};
            return {ImageData::Status::ok, *bytes};
        }
        return {};
    }
    auto promise = std::make_shared<std::promise<OwnedFd>>();
    auto answer = promise->get_future();
    if (!impl_->post([this, mimeType, promise] { promise->set_value(impl_->read(mimeType)); }))
        return {};
    auto fd = answer.get();
    if (!fd)
        return {};
    return GnomePasteboard::readPipe(fd.get(), maxBytes, kConversionTimeout);
}

std::optional<std::string> DataControlPasteboard::text(std::size_t maxBytes) {
    const auto owner = impl_->owner();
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
    return gnomeclipboard::textFromBytes(candidates.front(), read.bytes);
}

Pasteboard::ImageData DataControlPasteboard::image(ImageType type, std::size_t maxBytes) {
    const auto owner = impl_->owner();
    if (!owner.alive)
        return {};
    const auto mimeType = gnomeclipboard::imageTypeToRead(type, owner.types);
    if (!mimeType)
        return {};
    return readType(*mimeType, maxBytes);
}

std::int64_t DataControlPasteboard::own(gnomeclipboard::Offer offer) {
    auto promise = std::make_shared<std::promise<std::int64_t>>();
    auto answer = promise->get_future();
    auto shared = std::make_shared<gnomeclipboard::Offer>(std::move(offer));
    if (!impl_->post(
            [this, shared, promise] { promise->set_value(impl_->own(std::move(*shared))); }))
        return impl_->changes.load();
    return answer.get();
}

std::int64_t DataControlPasteboard::writeText(const std::string& text) {
    return own(gnomeclipboard::textOffer(text));
}

std::int64_t DataControlPasteboard::writePNG(const Bytes& png) {
    return own(gnomeclipboard::pngOffer(png));
}

} // namespace zelto
