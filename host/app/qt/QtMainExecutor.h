#pragma once
// The main thread of the desktop application: work posted from any thread runs in the Qt event
// loop, in posting order.
//
// Threads: `post` and `isMainThread` from any thread; the work runs on the main thread.
#include "host/base/MainExecutor.h"

namespace zelto {

class QtMainExecutor final : public MainExecutor {
public:
    // Needs the QApplication to exist; posted work runs in its event loop.
    void post(std::function<void()> work) override;
    bool isMainThread() const override;
};

} // namespace zelto
