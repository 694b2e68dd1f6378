#include "host/app/qt/DisplayLoss.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "host/base/Guarded.h"

namespace zelto::DisplayLoss {

namespace {

struct Installed {
    std::function<void(const std::string&)> orderlyEnd;
    std::chrono::milliseconds deadline{0};
    QtMessageHandler previous = nullptr;
};

// Filled and emptied by Guard on the main thread while no display connection is open; read by
// the handler on any thread while `installed` points to it.
Installed slot;
std::atomic<Installed*> installed{nullptr};
std::atomic<bool> ending{false};

[[noreturn]] void endOrderly(const Installed& with, const std::string& what) {
    struct Done {
        Mutex mutex;
        CondVar changed;
        bool done ZELTO_GUARDED_BY(mutex) = false;
    };
    auto done = std::make_shared<Done>();
    // Detached: when the deadline passes first, the process ends under it.
    std::thread([done, end = with.orderlyEnd, what] {
        if (end)
            end(what);
        LockGuard lock(done->mutex);
        done->done = true;
        done->changed.notify_all();
    }).detach();
    {
        UniqueLock lock(done->mutex);
        done->changed.wait_for(lock, with.deadline,
                               [&]() ZELTO_REQUIRES(done->mutex) { return done->done; });
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // Not exit(): destructors and exit handlers would run into a toolkit whose display is gone
    // and into threads still running.
    ::_exit(0);
}

void handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    Installed* with = installed.load();
    const auto what = with ? cause(type, message) : std::nullopt;
    if (!what) {
        if (with && with->previous)
            with->previous(type, context, message);
        else
            std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
        return;
    }
    // A second thread that meets the broken connection waits here for the first to end the
    // process; returning would let Qt end it with status 1.
    if (ending.exchange(true))
        for (;;)
            ::pause();
    endOrderly(*with, *what);
}

} // namespace

std::optional<std::string> cause(QtMsgType type, const QString& message) {
    if (type != QtWarningMsg && type != QtCriticalMsg && type != QtFatalMsg)
        return std::nullopt;
    // The texts of Qt's Wayland and X11 platform plugins, just before they end the process.
    if (message.startsWith(QLatin1String("The Wayland connection broke")) ||
        message.startsWith(QLatin1String("The Wayland connection experienced a fatal error")))
        return "the Wayland compositor went away";
    if (message.startsWith(QLatin1String("The X11 connection broke")))
        return "the X server went away";
    return std::nullopt;
}

Guard::Guard(std::function<void(const std::string&)> orderlyEnd,
             std::chrono::milliseconds deadline) {
    slot = Installed{std::move(orderlyEnd), deadline, nullptr};
    slot.previous = qInstallMessageHandler(handler);
    installed.store(&slot);
}

Guard::~Guard() {
    Installed* with = installed.exchange(nullptr);
    if (!with)
        return;
    qInstallMessageHandler(with->previous);
    slot = Installed{};
}

} // namespace zelto::DisplayLoss
