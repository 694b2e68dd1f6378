#include "host/app/qt/DesktopShell.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <atomic>
#include <thread>

#include "host/app/DesktopChoice.h"
#include "host/app/HeadlessShell.h"
#include "host/app/LoginItem.h"
#include "host/app/RuntimeMenuBackend.h"
#include "host/app/qt/Appearance.h"
#include "host/app/qt/DisplayLoss.h"
#include "host/app/qt/QtMainExecutor.h"
#include "host/app/qt/TrayApplication.h"
#include "host/base/ClientTexts.h"
#include "host/base/Log.h"

namespace zelto {

namespace {

// How long the clients have, once the display went away, to be told and closed.
constexpr std::chrono::seconds kDisplayLossDeadline{5};

// The host has nothing to show and no input to post without its display: each client is told
// why before its connection closes, then the host stops as "Quit" stops it.
void endWithTheDisplay(const std::shared_ptr<HostRuntime>& runtime, const std::string& cause) {
    Log::app.event("the desktop session ended (" + cause +
                   "): closing every connection and stopping");
    const std::string name =
        runtime->services->identity ? runtime->services->identity->computerName() : std::string();
    runtime->server->closeAuthenticatedClients(
        ControlMessage::SessionClosed{ClientTexts::desktopSessionEnded(name)});
    runtime->stop();
    runtime->server->waitForClosedConnections(HeadlessShell::kCloseWait);
}

} // namespace

int DesktopShell::run(int argc, char** argv, const std::shared_ptr<HostRuntime>& runtime,
                      const std::function<void(Show show)>& ready,
                      std::shared_ptr<ClientActivations> activations) {
    // In a Wayland session the panel is a Wayland client, Xwayland (if any) the fallback; where
    // no compositor answered when the desktop was chosen, X alone, so Qt never tries one that is
    // gone. A platform the user chose stays.
    if (const auto platform = panelPlatform(std::getenv("QT_QPA_PLATFORM"), linuxDesktopChoice()))
        setenv("QT_QPA_PLATFORM", platform->c_str(), 1);
    // Around the application, so the display connection never lives without it.
    const DisplayLoss::Guard displayLoss(
        [runtime](const std::string& cause) { endWithTheDisplay(runtime, cause); },
        kDisplayLossDeadline);
    QApplication app(argc, argv);
    QApplication::setApplicationName("Zelto Host");
    QApplication::setDesktopFileName("app.zelto.host");
    // The panel and the setup window come and go; only "Quit" ends the application.
    QApplication::setQuitOnLastWindowClosed(false);
    // Light or dark as the desktop prefers, before the first window takes its colours.
    Appearance::followDesktop();

    auto main = std::make_shared<QtMainExecutor>();
    auto backend = std::make_shared<RuntimeMenuBackend>(
        runtime, LoginItem::forCurrentProcess(argc > 0 ? argv[0] : ""));
    TrayApplication::Hooks hooks;
    hooks.watchChanges = [runtime](const std::function<void()>& refresh) {
        runtime->server->setOnClientsChanged(refresh);
        runtime->services->pairing->setOnPINChanged([refresh](const std::string&) { refresh(); });
        runtime->services->trustStore->setOnTrustChanged(refresh);
    };
    hooks.stopHost = [runtime] {
        runtime->stop();
        runtime->server->waitForClosedConnections(HeadlessShell::kCloseWait);
    };
    hooks.startPanelActivated = [activations] {
        if (activations)
            activations->handBack();
    };
    auto tray = std::make_shared<TrayApplication>(backend, main, std::move(hooks));
    tray->install();
    if (ready)
        ready([weak = std::weak_ptr(tray)](const std::string& token) {
            if (auto self = weak.lock())
                self->bringForward(token);
        });

    // SIGINT and SIGTERM are blocked in every thread; this one waits for them and quits the
    // event loop, which stops the host like "Quit" does.
    std::atomic<bool> leaving{false};
    std::thread watcher([&leaving] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        int received = 0;
        while (sigwait(&set, &received) != 0) {
        }
        if (!leaving.load())
            QMetaObject::invokeMethod(
                qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    const int code = app.exec();
    leaving = true;
    // SIGTERM is blocked in every thread: sent to the watcher, it only ends its sigwait.
    // NOLINTNEXTLINE(bugprone-bad-signal-to-kill-thread)
    pthread_kill(watcher.native_handle(), SIGTERM);
    watcher.join();
    // The watcher may have asked for the quit that ended the loop; nothing else is pending.
    runtime->server->setOnClientsChanged(nullptr);
    runtime->services->pairing->setOnPINChanged(nullptr);
    runtime->services->trustStore->setOnTrustChanged(nullptr);
    tray.reset();
    return code;
}

} // namespace zelto
