/*
 * Runs system commands on the service's private serial queue. `handle` posts each command with a
 * weak reference, and `run` sends the variant's alternative to the keep-awake, volume, display or
 * lock step. `releaseAll` drops the held inhibition synchronously on the same queue.
 * `caffeinated_` and `inhibit_` are touched only on that queue. Every failure is caught and
 * logged, and nothing is returned to the sender.
 */
#include "host/services/system/SystemControlService.h"

#include <cmath>
#include <exception>

#include "host/base/Log.h"
#include "host/services/system/UserAccountRules.h"

namespace zelto {
namespace {

constexpr const char* kInhibitWho = "zelto-host";
constexpr const char* kInhibitWhy = "Zelto session active";

} // namespace

int volumePercent(double fraction) {
    if (fraction >= 1.0)
        return 100;
    // Written as a negated comparison because every comparison with NaN is false, so NaN lands
    // here too.
    if (!(fraction > 0.0))
        return 0; // negative, zero or NaN
    // For example, 0.125 gives 12.5, which rounds to 13, and the command sends "13%".
    return static_cast<int>(std::round(fraction * 100.0));
}

SystemControlService::SystemControlService(Dependencies deps)
    : deps_(std::move(deps)), queue_("zelto.system") {}

void SystemControlService::handle(const SystemCommand& command) {
    // A command runs even when the client that sent it is already gone.
    queue_.async([weak = weak_from_this(), command] {
        // If the object is not owned by a shared_ptr, weak_from_this is empty and every command is
        // dropped. Once the service is destroyed, queued commands are dropped rather than run.
        if (auto self = weak.lock())
            self->run(command);
    });
}

void SystemControlService::releaseAll() {
    queue_.sync([this] {
        inhibit_.reset();
        // The screen saver is resumed only when keep-awake was on, so stopping without it leaves
        // the display alone.
        if (caffeinated_ && deps_.display)
            deps_.display->suspendScreenSaver(false);
        // Cleared so a later keep-awake request is not taken as a repeat and skipped.
        caffeinated_ = false;
    });
}

void SystemControlService::run(const SystemCommand& command) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    // Each alternative compiles here; one with no matching branch does nothing.
    std::visit(
        [this](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, SystemCommand::Caffeinate>) {
                setCaffeinate(c.on);
            } else if constexpr (std::is_same_v<T, SystemCommand::SetVolume>) {
                setVolume(c.fraction);
            } else if constexpr (std::is_same_v<T, SystemCommand::SleepDisplays>) {
                if (deps_.display)
                    deps_.display->sleepDisplays();
            } else if constexpr (std::is_same_v<T, SystemCommand::WakeDisplays>) {
                if (deps_.display)
                    deps_.display->wakeDisplays();
            } else if constexpr (std::is_same_v<T, SystemCommand::LockScreen>) {
                lockScreen();
            }
        },
        command.value);
}

void SystemControlService::setCaffeinate(bool on) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    // A repeated request is a no-op, so two "on" commands never stack two inhibitions.
    if (on == caffeinated_)
        return;
    // Set before the inhibit attempt, so a failed inhibit still counts as on, and a later "off"
    // still resumes the screen saver.
    caffeinated_ = on;
    if (on) {
        try {
            if (deps_.sessions)
                inhibit_ = deps_.sessions->inhibitIdle(kInhibitWho, kInhibitWhy);
        } catch (const std::exception& e) {
            Log::app.error("system command failed (%s): %s", "Inhibit", e.what());
        }
        if (deps_.display)
            deps_.display->suspendScreenSaver(true);
    } else {
        // Dropping the held InhibitLock is how the idle inhibition is given up.
        inhibit_.reset();
        if (deps_.display)
            deps_.display->suspendScreenSaver(false);
    }
    Log::app.v(on ? "caffeinate on" : "caffeinate off");
}

void SystemControlService::setVolume(double fraction) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    const std::vector<std::string> argv{"pactl", "set-sink-volume", "@DEFAULT_SINK@",
                                        std::to_string(volumePercent(fraction)) + "%"};
    try {
        // `launch` does not wait, so only a failure to start is caught and logged, never pactl's
        // exit status.
        deps_.launch(argv);
    } catch (const std::exception& e) {
        Log::app.error("system command failed (%s): %s", argv[0].c_str(), e.what());
    }
}

void SystemControlService::lockScreen() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    try {
        if (!deps_.sessions)
            throw LoginSessionError("no login manager");
        // No matching session throws the same error type, so all three failures share the one log
        // line below.
        const auto id = sessionOf(deps_.sessions->sessions(), deps_.processUid);
        if (!id)
            throw LoginSessionError("the host's user has no login session");
        deps_.sessions->lock(*id);
    } catch (const std::exception& e) {
        Log::app.error("system command failed (%s): %s", "LockSession", e.what());
    }
}

} // namespace zelto
