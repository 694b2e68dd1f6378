#pragma once
// The main thread of a host without a display: a plain loop that runs posted work until stopped.
//
// Threads: `post`, `isMainThread` and `stop` from any thread; `run` on the main thread, where the
// posted work runs. One lock guards the work waiting and the stop request.
#include <deque>
#include <functional>
#include <thread>

#include "host/base/Guarded.h"
#include "host/base/MainExecutor.h"

namespace zelto {

class HeadlessMainExecutor final : public MainExecutor {
public:
    void post(std::function<void()> work) override;
    bool isMainThread() const override;

    // Called on the main thread: runs posted work, in order, until stop() is asked, then returns
    // once the work running at that moment has finished. Work left queued stays queued. An
    // exception escaping posted work is logged and the loop goes on.
    void run();
    // Any thread, also before run() (run then returns at once).
    void stop();

private:
    mutable Mutex mutex_;
    CondVar wake_;
    std::deque<std::function<void()>> work_ ZELTO_GUARDED_BY(mutex_);
    bool stopRequested_ ZELTO_GUARDED_BY(mutex_) = false;
    std::thread::id mainThread_ ZELTO_GUARDED_BY(mutex_);
};

} // namespace zelto
