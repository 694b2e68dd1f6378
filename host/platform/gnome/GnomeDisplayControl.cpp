/*
 * Drives the GNOME desktop's session-bus services to keep the screen awake, put the displays to
 * sleep and wake them. Each public method takes the one lock and gets the connection through
 * bus(). bus() reopens a closed connection and forgets the inhibitor that was tied to it. The
 * method then makes one or two calls through `call`, which never starts a service and stays quiet
 * when one is missing. suspendScreenSaver keeps the inhibitor it got, so a later resume or the
 * destructor can release it on the same connection.
 */
#include "host/platform/gnome/GnomeDisplayControl.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <functional>

#include "host/base/Guarded.h"
#include "host/base/Log.h"

namespace zelto {
namespace gnomedisplay {
namespace {

constexpr const char* kInhibitWho = "zelto-host";
constexpr const char* kInhibitWhy = "Zelto session active";
// org.gnome.SessionManager's Inhibit flag for "the session may not be marked idle".
constexpr std::uint32_t kInhibitIdle = 8;
// DisplayConfig's PowerSaveMode: on, and off.
constexpr int kPowerOn = 0;
constexpr int kPowerOff = 3;

// True for the error names a bus gives when the service, its object, interface, method or property
// is not there; `call` logs every other failure but not these, so a desktop that lacks a service
// stays silent.
bool missing(const sd_bus_error& error) {
    return sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
           sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER) ||
           sd_bus_error_has_name(&error, SD_BUS_ERROR_UNKNOWN_OBJECT) ||
           sd_bus_error_has_name(&error, SD_BUS_ERROR_UNKNOWN_METHOD) ||
           sd_bus_error_has_name(&error, SD_BUS_ERROR_UNKNOWN_INTERFACE) ||
           sd_bus_error_has_name(&error, SD_BUS_ERROR_UNKNOWN_PROPERTY);
}

// Calls a method with the arguments `append` adds, without starting a service that is not
// running. The reply (the caller unrefs it), or nullptr: a missing service quietly, other
// failures logged.
sd_bus_message* call(sd_bus* bus, const char* service, const char* path, const char* interface,
                     const char* method, const std::function<int(sd_bus_message*)>& append) {
    // Each step runs only if the previous one succeeded, so a failed build or append skips the
    // send; `error` then holds no message, and the log falls back to strerror of the negative
    // code.
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus, &m, service, path, interface, method);
    if (r >= 0)
        r = sd_bus_message_set_auto_start(m, 0);
    if (r >= 0 && append)
        r = append(m);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (r >= 0)
        r = sd_bus_call(
            bus, m, static_cast<std::uint64_t>(GnomeDisplayControl::kCallTimeout.count()) * 1000,
            &error, &reply);
    if (r < 0 && !missing(error))
        Log::app.error("display control: %s.%s failed: %s", interface, method,
                       error.message ? error.message : std::strerror(-r));
    // The error and the request are released on every path; only a successful reply goes back, and
    // the caller owns it.
    sd_bus_error_free(&error);
    sd_bus_message_unref(m);
    return r < 0 ? nullptr : reply;
}

} // namespace
} // namespace gnomedisplay

// The inhibitor is released while the connection still exists, since it lives only as long as that
// connection; the lock keeps other threads off the connection as it closes.
GnomeDisplayControl::~GnomeDisplayControl() {
    LockGuard lock(mutex_);
    if (inhibitor_ && bus_)
        uninhibit(*inhibitor_);
    if (bus_)
        sd_bus_flush_close_unref(bus_);
}

sd_bus* GnomeDisplayControl::bus() {
    // A connection that reports itself closed is dropped so a new one can be opened below; its
    // inhibitor went with it, so it is forgotten and the next suspend asks again.
    if (bus_ && sd_bus_is_open(bus_) <= 0) {
        sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
        inhibitor_.reset(); // it went with the connection
    }
    // A failed open leaves bus_ null, so the next public call tries again, and this one returns
    // without calling anything.
    if (!bus_ && sd_bus_open_user(&bus_) < 0)
        bus_ = nullptr;
    return bus_;
}

// Asks the session manager first, with the idle flag. The freedesktop screen saver is asked only
// when that call or the reading of its cookie fails. The result records which service answered, so
// uninhibit uses the matching method; nullopt when neither answered.
std::optional<GnomeDisplayControl::Inhibitor> GnomeDisplayControl::inhibit() {
    using gnomedisplay::call;
    std::uint32_t cookie = 0;
    if (auto* reply = call(bus_, "org.gnome.SessionManager", "/org/gnome/SessionManager",
                           "org.gnome.SessionManager", "Inhibit", [](sd_bus_message* m) {
                               return sd_bus_message_append(m, "susu", gnomedisplay::kInhibitWho,
                                                            0u, gnomedisplay::kInhibitWhy,
                                                            gnomedisplay::kInhibitIdle);
                           })) {
        // The reply is released whether or not the cookie could be read; a failed read falls
        // through to the next service.
        const int r = sd_bus_message_read(reply, "u", &cookie);
        sd_bus_message_unref(reply);
        if (r >= 0)
            return Inhibitor{true, cookie};
    }
    if (auto* reply = call(bus_, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                           "org.freedesktop.ScreenSaver", "Inhibit", [](sd_bus_message* m) {
                               return sd_bus_message_append(m, "ss", gnomedisplay::kInhibitWho,
                                                            gnomedisplay::kInhibitWhy);
                           })) {
        const int r = sd_bus_message_read(reply, "u", &cookie);
        sd_bus_message_unref(reply);
        if (r >= 0)
            return Inhibitor{false, cookie};
    }
    return std::nullopt;
}

// The two services spell the method differently, "Uninhibit" and "UnInhibit"; the reply carries
// nothing of use and is released, also when a failed call gave nullptr.
void GnomeDisplayControl::uninhibit(const Inhibitor& inhibitor) {
    const auto cookie = inhibitor.cookie;
    auto append = [cookie](sd_bus_message* m) { return sd_bus_message_append(m, "u", cookie); };
    sd_bus_message* reply =
        inhibitor.sessionManager
            ? gnomedisplay::call(bus_, "org.gnome.SessionManager", "/org/gnome/SessionManager",
                                 "org.gnome.SessionManager", "Uninhibit", append)
            : gnomedisplay::call(bus_, "org.freedesktop.ScreenSaver",
                                 "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                                 "UnInhibit", append);
    sd_bus_message_unref(reply);
}

void GnomeDisplayControl::setPowerSaveMode(int mode) {
    // PowerSaveMode is a property, so it is written through the standard Properties.Set with the
    // value wrapped in a variant of type "i".
    sd_bus_message* reply = gnomedisplay::call(
        bus_, "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
        "org.freedesktop.DBus.Properties", "Set", [mode](sd_bus_message* m) {
            return sd_bus_message_append(m, "ssv", "org.gnome.Mutter.DisplayConfig",
                                         "PowerSaveMode", "i", mode);
        });
    sd_bus_message_unref(reply);
}

void GnomeDisplayControl::setScreenSaverActive(bool active) {
    sd_bus_message* reply =
        gnomedisplay::call(bus_, "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver",
                           "org.gnome.ScreenSaver", "SetActive", [active](sd_bus_message* m) {
                               // The "b" type is appended from an int, so the bool is widened
                               // first.
                               return sd_bus_message_append(m, "b", int(active));
                           });
    sd_bus_message_unref(reply);
}

void GnomeDisplayControl::suspendScreenSaver(bool suspend) {
    LockGuard lock(mutex_);
    if (!bus())
        return;
    // At most one inhibitor is held: a repeated suspend keeps the one it has, and a resume without
    // one does nothing; when inhibit() got nothing, the next suspend tries again.
    if (suspend && !inhibitor_) {
        inhibitor_ = inhibit();
    } else if (!suspend && inhibitor_) {
        uninhibit(*inhibitor_);
        inhibitor_.reset();
    }
}

void GnomeDisplayControl::sleepDisplays() {
    LockGuard lock(mutex_);
    if (!bus())
        return;
    // Sleep turns the screen saver on and then powers the displays off; wakeDisplays below
    // reverses both in the opposite order.
    setScreenSaverActive(true);
    setPowerSaveMode(gnomedisplay::kPowerOff);
}

void GnomeDisplayControl::wakeDisplays() {
    LockGuard lock(mutex_);
    if (!bus())
        return;
    setPowerSaveMode(gnomedisplay::kPowerOn);
    setScreenSaverActive(false);
}

} // namespace zelto
