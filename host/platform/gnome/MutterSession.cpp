#include "host/platform/gnome/MutterSession.h"

#include <cstring>

#include "host/base/Guarded.h"

namespace zelto {
namespace {

constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kRemoteDesktopSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kScreenCast = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kScreenCastSession = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kScreenCastStream = "org.gnome.Mutter.ScreenCast.Stream";
constexpr const char* kDisplayConfig = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";

// A compositor that does not answer at all is not waited for as long as sd-bus would (25 s).
constexpr std::uint64_t kCallTimeoutMicros = 5'000'000;

std::string readObjectPath(sd_bus_message* reply, const char* what) {
    const char* path = nullptr;
    busCheck(sd_bus_message_read(reply, "o", &path), what);
    return path;
}

} // namespace

std::unique_ptr<MutterSession> MutterSession::start(const std::vector<std::string>& connectors,
                                                    Cursor cursor,
                                                    std::chrono::milliseconds deadline) {
    std::unique_ptr<MutterSession> session(new MutterSession);
    session->loop_ = std::make_unique<BusLoop>();
    session->loop_->run([&](sd_bus* bus) { session->setUp(bus, connectors, cursor); });
    UniqueLock lock(session->mutex_);
    const bool arrived =
        session->nodesArrived_.wait_for(lock, deadline, [&]() ZELTO_REQUIRES(session->mutex_) {
            if (!session->ended_.empty())
                return true;
            for (const auto& s : session->streams_)
                if (s.node == 0)
                    return false;
            return true;
        });
    if (!session->ended_.empty())
        throw MutterError(session->ended_);
    if (!arrived)
        throw MutterError("the compositor started no PipeWire stream for the screen cast");
    return session;
}

void MutterSession::setUp(sd_bus* bus, const std::vector<std::string>& connectors, Cursor cursor) {
    sd_bus_set_method_call_timeout(bus, kCallTimeoutMicros);
    auto watch = [&](const char* sender, const char* path, const char* interface,
                     const char* member, sd_bus_message_handler_t handler) {
        sd_bus_slot* slot = nullptr;
        busCheck(sd_bus_match_signal(bus, &slot, sender, path, interface, member, handler, this),
                 "cannot watch the compositor's signals");
        slots_.push_back(slot);
    };
    // The compositor leaving the bus ends everything it served.
    watch("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "NameOwnerChanged", [](sd_bus_message* m, void* self, sd_bus_error*) -> int {
              const char* name = nullptr;
              const char* oldOwner = nullptr;
              const char* newOwner = nullptr;
              if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) >= 0 &&
                  std::strcmp(name, kRemoteDesktop) == 0 && newOwner[0] == '\0')
                  static_cast<MutterSession*>(self)->end(
                      "the compositor's remote-desktop service went away");
              return 0;
          });
    watch(kDisplayConfig, kDisplayConfigPath, kDisplayConfig, "MonitorsChanged",
          [](sd_bus_message*, void* self, sd_bus_error*) -> int {
              ++static_cast<MutterSession*>(self)->monitorChanges_;
              return 0;
          });

    sd_bus_error error = SD_BUS_ERROR_NULL;
    BusReply reply;
    int rc = sd_bus_call_method(bus, kRemoteDesktop, kRemoteDesktopPath, kRemoteDesktop,
                                "CreateSession", &error, &reply.message, "");
    if (rc < 0)
        busFail(rc, error, "the compositor refused a remote-desktop session");
    remoteDesktopPath_ = readObjectPath(reply.message, "remote-desktop session");

    watch(kRemoteDesktop, remoteDesktopPath_.c_str(), kRemoteDesktopSession, "Closed",
          [](sd_bus_message*, void* self, sd_bus_error*) -> int {
              static_cast<MutterSession*>(self)->end(
                  "the compositor closed the remote-desktop session");
              return 0;
          });
    watch(kScreenCast, nullptr, kScreenCastStream, "PipeWireStreamAdded",
          [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
              auto* self = static_cast<MutterSession*>(userdata);
              std::uint32_t node = 0;
              const char* path = sd_bus_message_get_path(m);
              if (!path || sd_bus_message_read(m, "u", &node) < 0)
                  return 0;
              LockGuard lock(self->mutex_);
              for (auto& s : self->streams_)
                  if (s.objectPath == path)
                      s.node = node;
              self->nodesArrived_.notify_all();
              return 0;
          });

    char* sessionID = nullptr;
    rc = sd_bus_get_property_string(bus, kRemoteDesktop, remoteDesktopPath_.c_str(),
                                    kRemoteDesktopSession, "SessionId", &error, &sessionID);
    if (rc < 0)
        busFail(rc, error, "cannot read the remote-desktop session's id");
    std::string id(sessionID);
    std::free(sessionID);

    BusReply screenCast;
    rc = sd_bus_call_method(bus, kScreenCast, kScreenCastPath, kScreenCast, "CreateSession", &error,
                            &screenCast.message, "a{sv}", 1, "remote-desktop-session-id", "s",
                            id.c_str());
    if (rc < 0)
        busFail(rc, error, "the compositor refused a screen-cast session");
    screenCastPath_ = readObjectPath(screenCast.message, "screen-cast session");
    watch(kScreenCast, screenCastPath_.c_str(), kScreenCastSession, "Closed",
          [](sd_bus_message*, void* self, sd_bus_error*) -> int {
              static_cast<MutterSession*>(self)->end(
                  "the compositor closed the screen-cast session");
              return 0;
          });

    for (const auto& connector : connectors) {
        BusReply stream;
        rc = sd_bus_call_method(bus, kScreenCast, screenCastPath_.c_str(), kScreenCastSession,
                                "RecordMonitor", &error, &stream.message, "sa{sv}",
                                connector.c_str(), 1, "cursor-mode", "u",
                                static_cast<std::uint32_t>(cursor));
        if (rc < 0)
            busFail(rc, error, ("cannot record monitor " + connector).c_str());
        LockGuard lock(mutex_);
        streams_.push_back(Stream{connector, readObjectPath(stream.message, "stream"), 0});
    }

    rc = sd_bus_call_method(bus, kRemoteDesktop, remoteDesktopPath_.c_str(), kRemoteDesktopSession,
                            "Start", &error, nullptr, "");
    if (rc < 0)
        busFail(rc, error, "the compositor did not start the remote-desktop session");
}

MutterSession::~MutterSession() {
    if (!loop_)
        return;
    loop_->run([this](sd_bus* bus) {
        // Stopped without waiting: a compositor that is gone has nothing to answer.
        if (!remoteDesktopPath_.empty() && endReason().empty())
            sd_bus_call_method_async(bus, nullptr, kRemoteDesktop, remoteDesktopPath_.c_str(),
                                     kRemoteDesktopSession, "Stop", nullptr, nullptr, "");
        for (auto* slot : slots_)
            sd_bus_slot_unref(slot);
        slots_.clear();
    });
    loop_.reset();
}

void MutterSession::end(const std::string& reason) {
    LockGuard lock(mutex_);
    if (ended_.empty())
        ended_ = reason;
    nodesArrived_.notify_all();
}

std::string MutterSession::endReason() const {
    {
        LockGuard lock(mutex_);
        if (!ended_.empty())
            return ended_;
    }
    return loop_ ? loop_->lostReason() : std::string("no session");
}

void MutterSession::pointerMotion(std::size_t stream, double x, double y) {
    if (stream >= streams_.size())
        return;
    loop_->post([this, path = streams_[stream].objectPath, x, y](sd_bus* bus) {
        sd_bus_call_method_async(bus, nullptr, kRemoteDesktop, remoteDesktopPath_.c_str(),
                                 kRemoteDesktopSession, "NotifyPointerMotionAbsolute", nullptr,
                                 nullptr, "sdd", path.c_str(), x, y);
    });
}

void MutterSession::pointerButton(std::int32_t evdevButton, bool pressed) {
    loop_->post([this, evdevButton, pressed](sd_bus* bus) {
        sd_bus_call_method_async(bus, nullptr, kRemoteDesktop, remoteDesktopPath_.c_str(),
                                 kRemoteDesktopSession, "NotifyPointerButton", nullptr, nullptr,
                                 "ib", evdevButton, static_cast<int>(pressed));
    });
}

void MutterSession::pointerAxis(double dx, double dy, std::uint32_t flags) {
    loop_->post([this, dx, dy, flags](sd_bus* bus) {
        sd_bus_call_method_async(bus, nullptr, kRemoteDesktop, remoteDesktopPath_.c_str(),
                                 kRemoteDesktopSession, "NotifyPointerAxis", nullptr, nullptr,
                                 "ddu", dx, dy, flags);
    });
}

void MutterSession::pointerAxisDiscrete(std::uint32_t axis, std::int32_t steps) {
    loop_->post([this, axis, steps](sd_bus* bus) {
        sd_bus_call_method_async(bus, nullptr, kRemoteDesktop, remoteDesktopPath_.c_str(),
                                 kRemoteDesktopSession, "NotifyPointerAxisDiscrete", nullptr,
                                 nullptr, "ui", axis, steps);
    });
}

void MutterSession::keyboardKeycode(std::uint32_t evdevKey, bool pressed) {
    loop_->post([this, evdevKey, pressed](sd_bus* bus) {
        sd_bus_call_method_async(bus, nullptr, kRemoteDesktop, remoteDesktopPath_.c_str(),
                                 kRemoteDesktopSession, "NotifyKeyboardKeycode", nullptr, nullptr,
                                 "ub", evdevKey, static_cast<int>(pressed));
    });
}

void MutterSession::keyboardKeysym(std::uint32_t keysym, bool pressed) {
    loop_->post([this, keysym, pressed](sd_bus* bus) {
        sd_bus_call_method_async(bus, nullptr, kRemoteDesktop, remoteDesktopPath_.c_str(),
                                 kRemoteDesktopSession, "NotifyKeyboardKeysym", nullptr, nullptr,
                                 "ub", keysym, static_cast<int>(pressed));
    });
}

void MutterSession::sync() {
    loop_->run([this](sd_bus* bus) {
        // A property read is answered in turn with the session's method calls.
        char* id = nullptr;
        if (sd_bus_get_property_string(bus, kRemoteDesktop, remoteDesktopPath_.c_str(),
                                       kRemoteDesktopSession, "SessionId", nullptr, &id) >= 0)
            std::free(id);
    });
}

} // namespace zelto
