#pragma once
// The main thread of a host without a display: a plain loop that runs posted work until stopped.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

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
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> work_;
    bool stopRequested_ = false;
    std::thread::id mainThread_;
};

} // namespace zelto
