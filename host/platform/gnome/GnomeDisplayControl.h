#pragma once
// Display control on a GNOME (Wayland) desktop, through the session bus services that exist
// there; each one missing is skipped quietly, so on a bare compositor only what it offers works.
//
// - Keeping the screen awake: an idle inhibitor of the session manager (org.gnome.SessionManager
//   Inhibit, flag "idle"), else of the freedesktop screen saver (org.freedesktop.ScreenSaver
//   Inhibit). Either lasts as long as the connection that asked for it, so the connection is
//   kept while suspended.
// - Sleep: the shell's screen saver on (org.gnome.ScreenSaver SetActive) and the compositor's
//   displays off (org.gnome.Mutter.DisplayConfig PowerSaveMode 3); wake undoes both.
// - Keyboard grabs: a Wayland compositor tells no client whether another holds the keyboard, so
//   the answer is always false.
//
// Holds its own session-bus connection, opened on first use and reopened when it closed.
//
// Threads: any thread; calls are serialised by one lock, which guards the connection and the
// inhibitor, and wait at most kCallTimeout per bus call.
#include <chrono>
#include <cstdint>
#include <optional>

#include "host/base/Guarded.h"
#include "host/platform/DisplayControl.h"

struct sd_bus;

namespace zelto {

class GnomeDisplayControl final : public DisplayControl {
public:
    static constexpr std::chrono::milliseconds kCallTimeout{1000};

    GnomeDisplayControl() = default;
    ~GnomeDisplayControl() override;

    GnomeDisplayControl(const GnomeDisplayControl&) = delete;
    GnomeDisplayControl& operator=(const GnomeDisplayControl&) = delete;

    void suspendScreenSaver(bool suspend) override;
    void sleepDisplays() override;
    void wakeDisplays() override;
    bool keyboardGrabbedElsewhere() override { return false; }

private:
    // Which service holds our inhibitor, and its cookie.
    struct Inhibitor {
        bool sessionManager = false;
        std::uint32_t cookie = 0;
    };

    // The open connection, or nullptr without a session bus.
    sd_bus* bus() ZELTO_REQUIRES(mutex_);
    std::optional<Inhibitor> inhibit() ZELTO_REQUIRES(mutex_);
    void uninhibit(const Inhibitor& inhibitor) ZELTO_REQUIRES(mutex_);
    void setPowerSaveMode(int mode) ZELTO_REQUIRES(mutex_);
    void setScreenSaverActive(bool active) ZELTO_REQUIRES(mutex_);

    Mutex mutex_;
    sd_bus* bus_ ZELTO_GUARDED_BY(mutex_) = nullptr;
    std::optional<Inhibitor> inhibitor_ ZELTO_GUARDED_BY(mutex_);
};

} // namespace zelto
