#pragma once
// "The main thread": where user-interface work runs. The Qt application provides one form, the
// headless shell the other (HeadlessMainExecutor). Serial queues hand work to it with `post`;
// they never wait on it.
//
// Threads: `post` and `isMainThread` from any thread; the posted work runs on the main thread.
#include <functional>

namespace zelto {

class MainExecutor {
public:
    virtual ~MainExecutor() = default;

    // Any thread. Runs `work` later on the main thread, in posting order.
    virtual void post(std::function<void()> work) = 0;
    // True when called on the main thread.
    virtual bool isMainThread() const = 0;
};

} // namespace zelto
