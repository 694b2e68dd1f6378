#include "host/app/LinuxPlatform.h"

#include <unistd.h>

#include <memory>

#include "host/agents/FileAgentCatalog.h"
#include "host/agents/FileHostExtrasStore.h"
#include "host/agents/HostAgentRegistry.h"
#include "host/agents/TmuxTerminalBridge.h"
#include "host/app/DesktopChoice.h"
#include "host/app/DesktopTexts.h"
#include "host/base/Log.h"
#include "host/base/ProcessRunner.h"
#include "host/media/DeferredClipboardSync.h"
#include "host/media/PasteboardClipboardSync.h"
#include "host/media/PostingInputInjector.h"
#include "host/media/ScreenStreamSession.h"
#include "host/media/StandInMedia.h"
#include "host/media/SystemAudioStreamer.h"
#include "host/platform/linux/AvahiAdvertiser.h"
#include "host/platform/linux/DesktopAppLauncher.h"
#include "host/platform/linux/FfmpegImageTranscoder.h"
#include "host/platform/linux/LinuxHostIdentity.h"
#include "host/platform/linux/LogindConsoleUser.h"
#include "host/platform/linux/LogindSessions.h"
#include "host/platform/linux/PamPasswordChecker.h"
#include "host/platform/linux/PulseCapture.h"
#include "host/services/files/DownloadNames.h"
#include "host/services/files/LocalFileBrowser.h"
#include "host/services/files/LocalFileTransfer.h"
#include "host/services/relay/LoopbackHTTPRelay.h"
#include "host/services/scan/LocalServiceScanner.h"
#include "host/services/system/ProbingNetworkStatusProvider.h"
#include "host/services/system/ScreenHostStateProvider.h"
#include "host/services/system/SystemControlService.h"
#include "host/services/system/SystemUserSessionManager.h"

namespace zelto {

namespace {

// What the chosen desktop serves: the screen and its windows, input and the clipboard.
void addDesktopFactories(HostRuntime::Factories& factories, const Desktop& desktop,
                         const DesktopFacilities& facilities,
                         std::shared_ptr<MainExecutor> mainThread,
                         std::shared_ptr<ClientActivations> activations) {
    const DesktopTexts texts = desktopTexts(desktop.phrases());
    factories.stateProvider = [screen =
                                   facilities.screen](HostStateProvider::Broadcasts broadcasts) {
        return std::make_shared<ScreenHostStateProvider>(screen, SystemMetricsSampler(),
                                                         std::move(broadcasts));
    };
    // The window manager fits a streamed window to the client's screen and brings its
    // application forward before input, which runs on the main thread.
    ScreenStreamSession::Dependencies streams;
    streams.content = facilities.screen;
    streams.windows = facilities.windows;
    if (activations && streams.windows)
        streams.windows = std::make_shared<RecordingWindowControl>(std::move(streams.windows),
                                                                   std::move(activations));
    streams.mainThread = std::move(mainThread);
    streams.noShareableContent = texts.clientNoShareableContent;
    factories.makeStreamSession = ScreenStreamSession::factory(std::move(streams));

    // Input on a connection of its own, opened on the injector's queue once the host listens:
    // the compositor may take seconds to admit it. Where nothing serves input, clients are told
    // what the desktop lacks. A poster that cannot post reports itself untrusted, so clients are
    // told to grant the permission.
    factories.injector =
        [desktop = &desktop, message = texts.clientInputUnavailable](
            InputInjector::SettingsProvider settings) -> std::shared_ptr<InputInjector> {
        return std::make_shared<PostingInputInjector>(
            PostingInputInjector::PosterMaker([desktop] { return desktop->makeEventPoster(); }),
            std::move(settings), message);
    };

    // The desktop clipboard, on a connection and thread of its own, opened once the host listens
    // (see DeferredClipboardSync). Without one it stays silent.
    factories.clipboard =
        [desktop = &desktop](ClipboardSync::Broadcast broadcast,
                             ClipboardSync::Listening listening) -> std::shared_ptr<ClipboardSync> {
        return std::make_shared<DeferredClipboardSync>(
            [desktop, broadcast = std::move(broadcast),
             listening = std::move(listening)]() -> std::shared_ptr<ClipboardSync> {
                try {
                    return std::make_shared<PasteboardClipboardSync>(
                        desktop->openPasteboard(), std::make_shared<FfmpegImageTranscoder>(),
                        broadcast, std::chrono::seconds(1), listening);
                } catch (const PasteboardError& e) {
                    Log::clipboard.info("clipboard unavailable: %s", e.what());
                    return std::make_shared<StandInClipboardSync>();
                }
            });
    };
}

// System commands and user accounts: the login manager, PAM and the display connection.
void addSystemFactories(HostRuntime::Factories& factories, const DesktopFacilities& facilities) {
    auto sessions = std::make_shared<LogindSessions>();
    const auto display = facilities.display;
    factories.system = [sessions, display] {
        SystemControlService::Dependencies deps;
        deps.sessions = sessions;
        deps.display = display;
        deps.launch = [](const std::vector<std::string>& argv) {
            ProcessRunner::launch(ProcessRequest{.argv = argv});
        };
        deps.processUid = ::getuid();
        return std::make_shared<SystemControlService>(std::move(deps));
    };
    factories.users = [sessions, display](std::shared_ptr<ConsoleUserSource> console) {
        return std::make_shared<SystemUserSessionManager>(
            SystemUserSessionManager::Dependencies::system(
                std::move(console), sessions, std::make_shared<PamPasswordChecker>(), display,
                std::make_shared<FfmpegImageTranscoder>()));
    };
}

// What reaches the host from outside and back: the scan and relay of local web services, and
// reachability.
void addNetworkFactories(HostRuntime::Factories& factories) {
    // Local web services, read from /proc and probed over loopback.
    factories.scanner = [](ServiceScanner::OnChange onChange) {
        return std::make_shared<LocalServiceScanner>(std::move(onChange));
    };
    // The relay to those services on its fixed port.
    factories.relay = [](std::shared_ptr<TrustStore> trustStore,
                         HostRuntime::AllowedPorts allowedPorts) {
        return std::make_shared<LoopbackHTTPRelay>(std::move(trustStore), std::move(allowedPorts),
                                                   LoopbackHTTPRelay::Options{});
    };

    // Reachability: the overlay tools on PATH, the LAN interfaces, the computer's name.
    factories.network = [](std::uint16_t sessionPort, std::uint16_t relayPort,
                           NetworkStatusProvider::OnChange onChange) {
        auto identity = std::make_shared<LinuxHostIdentity>();
        return std::make_shared<ProbingNetworkStatusProvider>(
            sessionPort, relayPort, [identity] { return identity->computerName(); },
            std::move(onChange));
    };
}

// Files and sound.
void addFileAndAudioFactories(HostRuntime::Factories& factories) {
    // Files: uploads into the download folder, browsing confined to the user's folders. Uploads
    // cut off by a crash or a kill left only temporary files there, which go now.
    for (const auto& removed : removeLeftoverUploads(userDownloadFolder()))
        Log::file.event("removed " + Log::escape(removed.filename().string()) +
                        ", left by an upload that never finished");
    factories.makeFileTransfer = [] { return std::make_shared<LocalFileTransfer>(); };
    factories.makeFileBrowser = [](std::shared_ptr<FileTransfer> transfer) {
        return std::make_shared<LocalFileBrowser>(std::move(transfer));
    };

    // System audio: PulseAudio's default monitor. Without a sound server each first subscription
    // logs why the capture is unavailable; clients stay confirmed and the host keeps serving.
    factories.audio = [] { return SystemAudioStreamer::create(std::make_shared<PulseCapture>()); };
}

void addAgentFactories(HostRuntime::Factories& factories, const DesktopFacilities& facilities) {
    // Agents: presets and extras in the data folder, agents in pseudo-terminals, agents in the
    // panes of the user's tmux server (the server tmux itself finds, so TMUX_TMPDIR chooses
    // another), GUI agent applications among the X server's running applications (Xwayland's in a
    // Wayland session).
    factories.catalog = [](const std::filesystem::path& dataFolder) {
        return std::make_shared<FileAgentCatalog>(dataFolder);
    };
    factories.extras = [](const std::filesystem::path& dataFolder) {
        return std::make_shared<FileHostExtrasStore>(dataFolder);
    };
    factories.bridge = [](bool enabled, TerminalBridge::OnError onError) {
        return std::make_shared<TmuxTerminalBridge>(enabled, std::move(onError));
    };
    factories.agents = [applications = facilities.applications](
                           std::shared_ptr<TrustStore> trust, std::shared_ptr<AgentCatalog> catalog,
                           std::shared_ptr<HostExtrasStore> extras,
                           std::shared_ptr<TerminalBridge> bridge,
                           AgentRegistry::Broadcast broadcast) {
        HostAgentRegistry::Options options;
        options.screen = applications;
        options.broadcast = std::move(broadcast);
        return std::make_shared<HostAgentRegistry>(std::move(trust), std::move(catalog),
                                                   std::move(extras), std::move(bridge), options);
    };
}

} // namespace

HostRuntime::Platform linuxPlatform(std::shared_ptr<ClientActivations> activations) {
    HostRuntime::Platform platform;
    platform.consoleUser = std::make_shared<LogindConsoleUser>();
    platform.advertiser = std::make_shared<AvahiAdvertiser>();
    platform.identity = std::make_shared<LinuxHostIdentity>();
    // A launch of a running application brings it forward, as the desktop's own launcher does,
    // the way this desktop allows.
    std::shared_ptr<AppActivation> activation = linuxDesktop().makeAppActivation();
    if (activations && activation)
        activation =
            std::make_shared<RecordingAppActivation>(std::move(activation), std::move(activations));
    platform.launcher = std::make_shared<DesktopAppLauncher>(std::move(activation));
    return platform;
}

HostRuntime::Factories linuxFactories(std::shared_ptr<MainExecutor> mainThread,
                                      std::shared_ptr<ClientActivations> activations) {
    HostRuntime::Factories factories;
    // Everything desktop-specific comes from the one desktop family chosen for this session.
    const Desktop& desktop = linuxDesktop();
    const DesktopFacilities facilities = desktop.open();
    addDesktopFactories(factories, desktop, facilities, std::move(mainThread),
                        std::move(activations));
    addSystemFactories(factories, facilities);
    addNetworkFactories(factories);
    addFileAndAudioFactories(factories);
    addAgentFactories(factories, facilities);
    return factories;
}

} // namespace zelto
