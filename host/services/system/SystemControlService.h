#pragma once
// The system commands of the host: keep-awake holds an idle inhibition of the login manager and
// suspends the screen saver; display sleep and wake go to the display server; lock locks the
// host user's login session; the output volume is set with `pactl` on the default sink.
//
// Keep-awake is global: it stays on whoever asked for it and whether they are still connected,
// until a client turns it off or the runtime stops (releaseAll).
//
// Threads: handle() runs on any thread and only enqueues onto the service's own queue
// ("zelto.system"), where every command runs in arrival order. releaseAll() waits on that queue
// (after the commands queued before it); callers must not be on it.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/base/SerialQueue.h"
#include "host/platform/DisplayControl.h"
#include "host/platform/LoginSessions.h"
#include "host/services/system/SystemControl.h"

namespace zelto {

// The volume percentage for a requested fraction: 100 from 1 up, 0 below 0 (and for NaN),
// otherwise fraction × 100 rounded to the nearest integer, halves away from zero.
int volumePercent(double fraction);

class SystemControlService final : public SystemControl,
                                   public std::enable_shared_from_this<SystemControlService> {
public:
    struct Dependencies {
        std::shared_ptr<LoginSessions> sessions;
        std::shared_ptr<DisplayControl> display;
        // Starts a tool without waiting for it (it is reaped when it ends); throws on failure.
        std::function<void(const std::vector<std::string>&)> launch;
        uid_t processUid = 0;
    };

    explicit SystemControlService(Dependencies deps);

    void handle(const SystemCommand& command) override;
    void releaseAll() override;

private:
    // On the queue only (each asserts it).
    void run(const SystemCommand& command);
    void setCaffeinate(bool on);
    void setVolume(double fraction);
    void lockScreen();

    Dependencies deps_;
    std::unique_ptr<InhibitLock> inhibit_;
    bool caffeinated_ = false;
    SerialQueue queue_; // last: stopped before the state it works on goes
};

} // namespace zelto
