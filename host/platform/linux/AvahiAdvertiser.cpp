#include "host/platform/linux/AvahiAdvertiser.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/base/InotifyEvents.h"
#include "host/base/Log.h"

namespace zelto {

namespace {

// A client that cannot even be created (no system bus at all) waits for the bus's socket to
// appear; where that cannot be watched (a bus address that is no file, no inotify) it is retried
// this often, silently.
constexpr int kRetryMs = 10000;
// From the bus's socket appearing to the connection: the daemon listens just after it binds.
constexpr int kBusSettleMs = 500;

// The file of the system bus's socket as libdbus finds it: the first address of
// DBUS_SYSTEM_BUS_ADDRESS when that is a plain unix path, else the default; nothing for an
// address that is no file (abstract, TCP, escaped).
std::optional<std::filesystem::path> systemBusSocket() {
    const char* variable = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (!variable || variable[0] == '\0')
        return std::filesystem::path("/var/run/dbus/system_bus_socket");
    std::string_view address(variable);
    address = address.substr(0, address.find(';'));
    if (!address.starts_with("unix:"))
        return std::nullopt;
    address.remove_prefix(5);
    while (!address.empty()) {
        const auto comma = address.find(',');
        const std::string_view pair = address.substr(0, comma);
        if (pair.starts_with("path=")) {
            const std::string_view path = pair.substr(5);
            if (path.empty() || path[0] != '/' || path.find('%') != std::string_view::npos)
                return std::nullopt;
            return std::filesystem::path(path);
        }
        if (comma == std::string_view::npos)
            break;
        address.remove_prefix(comma + 1);
    }
    return std::nullopt;
}
// Renames tried in one go when the daemon reports a conflict at once; more means something else
// is wrong.
constexpr int kMaxRenames = 50;

std::string avahiText(int error) {
    return avahi_strerror(error);
}

} // namespace

struct AvahiGlue {
    static void client(AvahiClient* c, AvahiClientState state, void* userdata) {
        auto* self = static_cast<AvahiAdvertiser*>(userdata);
        self->loop_.heldByTheLoop();
        // The first call comes from inside avahi_client_new(), before it has returned the pointer.
        self->client_ = c;
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            if (!self->running_)
                self->verboseLine("dns-sd: connected to avahi-daemon");
            self->running_ = true;
            self->absenceLogged_ = false;
            self->publish();
            break;
        case AVAHI_CLIENT_S_REGISTERING:
        case AVAHI_CLIENT_S_COLLISION:
            // The daemon is (re)establishing the host name; records go out again once it runs.
            self->running_ = false;
            if (self->group_ != nullptr)
                avahi_entry_group_reset(self->group_);
            break;
        case AVAHI_CLIENT_CONNECTING:
            self->running_ = false;
            if (!self->absenceLogged_) {
                self->absenceLogged_ = true;
                self->logLine("dns-sd: avahi-daemon is not running; advertising once it starts");
            }
            break;
        case AVAHI_CLIENT_FAILURE: {
            const int error = avahi_client_errno(c);
            self->running_ = false;
            if (!self->absenceLogged_) {
                self->absenceLogged_ = true;
                self->logLine("dns-sd: lost avahi-daemon (" + avahiText(error) +
                              "); advertising once it is back");
            }
            // A failed client is dead for good: free it outside its own callback and start anew.
            self->scheduleReconnect(0);
            break;
        }
        }
    }

    static void group(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
        auto* self = static_cast<AvahiAdvertiser*>(userdata);
        self->loop_.heldByTheLoop();
        self->group_ = g;
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            if (self->wanted_) {
                self->verboseLine("dns-sd: advertising \"" + self->wanted_->name + "\" " +
                                  self->wanted_->type + " on port " +
                                  std::to_string(self->wanted_->port));
                if (self->callbacks_.onEstablished)
                    self->callbacks_.onEstablished(self->wanted_->name);
            }
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            // Another machine owns the name: Avahi has withdrawn ours; pick its alternative.
            if (self->wanted_) {
                char* next = avahi_alternative_service_name(self->wanted_->name.c_str());
                self->logLine("dns-sd: name \"" + self->wanted_->name + "\" is taken; using \"" +
                              next + "\"");
                self->wanted_->name = next;
                avahi_free(next);
                avahi_entry_group_reset(g);
                self->publish();
            }
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            self->logLine("dns-sd: advertising failed: " +
                          avahiText(avahi_client_errno(avahi_entry_group_get_client(g))));
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
            break;
        }
    }

    static void busFolder(AvahiWatch* /*watch*/, int fd, AvahiWatchEvent /*event*/,
                          void* userdata) {
        auto* self = static_cast<AvahiAdvertiser*>(userdata);
        self->loop_.heldByTheLoop();
        const std::string name = self->busAwaited_;
        bool awaited = false;
        readInotifyEvents(fd, [&](const inotify_event& event) {
            if ((event.mask & IN_Q_OVERFLOW) || (event.len > 0 && name == event.name))
                awaited = true;
        });
        if (!awaited)
            return;
        // What was awaited is there (the socket, or a folder on its way): look again shortly.
        self->stopWaitingForBus();
        self->scheduleReconnect(kBusSettleMs);
    }

    static void reconnect(AvahiTimeout* /*timeout*/, void* userdata) {
        auto* self = static_cast<AvahiAdvertiser*>(userdata);
        self->loop_.heldByTheLoop();
        const AvahiPoll* api = avahi_threaded_poll_get(self->poll_);
        api->timeout_free(self->reconnect_);
        self->reconnect_ = nullptr;
        self->connect();
    }
};

void AvahiAdvertiser::LoopLock::lock() {
    avahi_threaded_poll_lock(poll_);
}

void AvahiAdvertiser::LoopLock::unlock() {
    avahi_threaded_poll_unlock(poll_);
}

AvahiAdvertiser::AvahiAdvertiser(Callbacks callbacks) : callbacks_(std::move(callbacks)) {
    poll_ = avahi_threaded_poll_new();
    if (poll_ == nullptr) {
        logLine("dns-sd: cannot start the avahi event thread; not advertising");
        return;
    }
    // The thread is not running yet, so the client's first callbacks run here, under the lock
    // taken here.
    loop_.lock();
    connect();
    loop_.unlock();
    if (avahi_threaded_poll_start(poll_) < 0) {
        logLine("dns-sd: cannot start the avahi event thread; not advertising");
        return;
    }
    pollRunning_ = true;
}

AvahiAdvertiser::~AvahiAdvertiser() {
    if (poll_ == nullptr)
        return;
    if (pollRunning_)
        avahi_threaded_poll_stop(poll_);
    loop_.lock();
    // Freeing the client frees its entry group, which withdraws the advertisement.
    if (client_ != nullptr)
        avahi_client_free(client_);
    if (reconnect_ != nullptr)
        avahi_threaded_poll_get(poll_)->timeout_free(reconnect_);
    stopWaitingForBus();
    loop_.unlock();
    avahi_threaded_poll_free(poll_);
}

void AvahiAdvertiser::advertise(const std::string& name, const std::string& type,
                                std::uint16_t port) {
    if (poll_ == nullptr)
        return;
    loop_.lock();
    wanted_ = Service{bonjourInstanceName(name), type, port};
    if (group_ != nullptr)
        avahi_entry_group_reset(group_);
    publish();
    loop_.unlock();
}

void AvahiAdvertiser::withdraw() {
    if (poll_ == nullptr)
        return;
    loop_.lock();
    wanted_.reset();
    if (group_ != nullptr)
        avahi_entry_group_reset(group_);
    loop_.unlock();
}

// Creates the client; runs on the Avahi thread (or before it starts).
void AvahiAdvertiser::connect() {
    if (client_ != nullptr) {
        avahi_client_free(client_); // also frees the entry group
        client_ = nullptr;
    }
    group_ = nullptr;
    running_ = false;
    int error = 0;
    AvahiClient* c = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                                      AvahiGlue::client, this, &error);
    if (c == nullptr) {
        // Without a system bus even NO_FAIL cannot wait; try again later.
        client_ = nullptr;
        if (!absenceLogged_) {
            absenceLogged_ = true;
            logLine("dns-sd: avahi-daemon is not reachable (" + avahiText(error) +
                    "); advertising once it is");
        }
        waitForBus();
        return;
    }
    client_ = c;
}

// Watches the nearest folder that exists on the way to the bus's socket for the next piece of
// that way (the socket itself once its folder exists). Avahi thread or before it starts.
void AvahiAdvertiser::waitForBus() {
    stopWaitingForBus();
    const auto socket = systemBusSocket();
    if (socket)
        busWatchFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (busWatchFd_ >= 0) {
        std::filesystem::path awaited = *socket;
        for (std::filesystem::path folder = socket->parent_path();;
             awaited = folder, folder = folder.parent_path()) {
            if (::inotify_add_watch(busWatchFd_, folder.c_str(),
                                    IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR) >= 0) {
                busAwaited_ = awaited.filename().string();
                const AvahiPoll* api = avahi_threaded_poll_get(poll_);
                busWatch_ =
                    api->watch_new(api, busWatchFd_, AVAHI_WATCH_IN, AvahiGlue::busFolder, this);
                break;
            }
            if (folder == folder.root_path())
                break;
        }
    }
    if (busWatch_ == nullptr) {
        stopWaitingForBus();
        scheduleReconnect(kRetryMs);
    }
}

void AvahiAdvertiser::stopWaitingForBus() {
    if (busWatch_ != nullptr) {
        avahi_threaded_poll_get(poll_)->watch_free(busWatch_);
        busWatch_ = nullptr;
    }
    if (busWatchFd_ >= 0) {
        ::close(busWatchFd_);
        busWatchFd_ = -1;
    }
}

void AvahiAdvertiser::scheduleReconnect(int milliseconds) {
    const AvahiPoll* api = avahi_threaded_poll_get(poll_);
    timeval when{};
    avahi_elapse_time(&when, static_cast<unsigned>(milliseconds), 0);
    if (reconnect_ != nullptr)
        api->timeout_update(reconnect_, &when);
    else
        reconnect_ = api->timeout_new(api, &when, AvahiGlue::reconnect, this);
}

// Adds and commits the wanted service; a no-op until the daemon serves. Avahi thread or lock held.
void AvahiAdvertiser::publish() {
    if (!wanted_ || !running_ || client_ == nullptr)
        return;
    if (group_ == nullptr) {
        group_ = avahi_entry_group_new(client_, AvahiGlue::group, this);
        if (group_ == nullptr) {
            logLine("dns-sd: cannot create an entry group: " +
                    avahiText(avahi_client_errno(client_)));
            return;
        }
    }
    if (!avahi_entry_group_is_empty(group_))
        return; // already added; its state callback reports the outcome
    for (int attempt = 0; attempt < kMaxRenames; ++attempt) {
        const int rc = avahi_entry_group_add_service(
            group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
            wanted_->name.c_str(), wanted_->type.c_str(), nullptr, nullptr, wanted_->port, nullptr);
        if (rc == AVAHI_ERR_COLLISION) {
            // A local service already holds the name: take the next alternative.
            char* next = avahi_alternative_service_name(wanted_->name.c_str());
            verboseLine("dns-sd: name \"" + wanted_->name + "\" is taken locally; trying \"" +
                        next + "\"");
            wanted_->name = next;
            avahi_free(next);
            avahi_entry_group_reset(group_);
            continue;
        }
        if (rc < 0) {
            logLine("dns-sd: cannot advertise \"" + wanted_->name + "\" " + wanted_->type + ": " +
                    avahiText(rc));
            avahi_entry_group_reset(group_);
            return;
        }
        const int commit = avahi_entry_group_commit(group_);
        if (commit < 0)
            logLine("dns-sd: cannot advertise \"" + wanted_->name + "\": " + avahiText(commit));
        return;
    }
    logLine("dns-sd: no free name for \"" + wanted_->name + "\"");
}

void AvahiAdvertiser::logLine(const std::string& text) const {
    if (callbacks_.log)
        callbacks_.log(text);
    else
        Log::server.event(text);
}

void AvahiAdvertiser::verboseLine(const std::string& text) const {
    if (callbacks_.verbose)
        callbacks_.verbose(text);
    else
        Log::server.v(text);
}

} // namespace zelto
