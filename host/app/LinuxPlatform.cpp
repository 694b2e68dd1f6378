#include "host/app/LinuxPlatform.h"

#include <unistd.h>

#include <memory>

#include "host/agents/FileAgentCatalog.h"
#include "host/agents/FileHostExtrasStore.h"
#include "host/agents/HostAgentRegistry.h"
#include "host/agents/TmuxTerminalBridge.h"
#include "host/app/DesktopParts.h"
#include "host/app/DesktopTexts.h"
#include "host/base/Log.h"
#include "host/base/ProcessRunner.h"
#include "host/media/PasteboardClipboardSync.h"
#include "host/media/PostingInputInjector.h"
#include "host/media/ScreenStreamSession.h"
#include "host/media/StandInMedia.h"
#include "host/media/SystemAudioStreamer.h"
#include "host/platform/WindowsOnlyScreenContent.h"
#include "host/platform/gnome/GnomeDisplayControl.h"
#include "host/platform/gnome/GnomeEventPoster.h"
#include "host/platform/gnome/GnomePasteboard.h"
#include "host/platform/gnome/GnomeScreenContent.h"
#include "host/platform/kde/KdeEventPoster.h"
#include "host/platform/kde/KdeScreenContent.h"
#include "host/platform/kde/KwinWindows.h"
#include "host/platform/linux/AvahiAdvertiser.h"
#include "host/platform/linux/DesktopAppLauncher.h"
#include "host/platform/linux/FfmpegImageTranscoder.h"
#include "host/platform/linux/LinuxHostIdentity.h"
#include "host/platform/linux/LogindConsoleUser.h"
#include "host/platform/linux/LogindSessions.h"
#include "host/platform/linux/PamPasswordChecker.h"
#include "host/platform/linux/PulseCapture.h"
#include "host/platform/wayland/DesktopSession.h"
#include "host/platform/wlroots/DataControlPasteboard.h"
#include "host/platform/wlroots/WlrootsEventPoster.h"
#include "host/platform/wlroots/WlrootsScreenContent.h"
#include "host/platform/x11/X11DisplayControl.h"
#include "host/platform/x11/X11Pasteboard.h"
#include "host/platform/x11/X11ScreenContent.h"
#include "host/platform/x11/X11WindowControl.h"
#include "host/platform/x11/XTestPoster.h"
#include "host/services/DownloadNames.h"
#include "host/services/LocalFileBrowser.h"
#include "host/services/LocalFileTransfer.h"
#include "host/services/LocalServiceScanner.h"
#include "host/services/LoopbackHTTPRelay.h"
#include "host/services/ProbingNetworkStatusProvider.h"
#include "host/services/ScreenHostStateProvider.h"
#include "host/services/SystemControlService.h"
#include "host/services/SystemUserSessionManager.h"

namespace zelto {

namespace {

// Which desktop backend serves the screen, displays and input: decided once per process, the
// reason logged once.
const DesktopSession& desktopSession() {
    static const DesktopSession session = [] {
        auto decided = detectDesktopSession();
        // A person needs to hear only of a session the host cannot serve.
        if (decided.backend == DesktopSession::Backend::waylandUnsupported)
            Log::app.event(decided.reason);
        else
            Log::app.trace(decided.reason);
        return decided;
    }();
    return session;
}

bool servedByGnome() {
    return desktopSession().backend == DesktopSession::Backend::gnome;
}

bool servedByKde() {
    return desktopSession().backend == DesktopSession::Backend::kde;
}

bool servedByWlroots() {
    return desktopSession().backend == DesktopSession::Backend::wlroots;
}

} // namespace

DesktopSession::Backend linuxDesktopBackend() {
    return desktopSession().backend;
}

HostRuntime::Platform linuxPlatform() {
    HostRuntime::Platform platform;
    platform.consoleUser = std::make_shared<LogindConsoleUser>();
    platform.advertiser = std::make_shared<AvahiAdvertiser>();
    platform.identity = std::make_shared<LinuxHostIdentity>();
    // A launch of a running application brings it forward, as the desktop's own launcher does.
    auto windows = X11WindowControl::forDisplay({});
    platform.launcher = std::make_shared<DesktopAppLauncher>(
        [windows](const std::string& id) { return windows->activateApplication(id); });
    return platform;
}

HostRuntime::Factories linuxFactories(std::shared_ptr<MainExecutor> mainThread) {
    HostRuntime::Factories factories;

    // The X server's displays, windows and applications: one provider for the host state and
    // every stream (and for the other X11 services). Without a server it keeps answering:
    // streams fail with "stream.content", host states list no displays.
    auto screen = std::make_shared<X11ScreenContent>();
    // In a GNOME Wayland session the compositor serves displays and display captures; windows
    // and applications stay Xwayland's (the X11 provider above).
    // Where nothing serves the screen, Xwayland's windows and applications are all there is.
    // kwin and wlroots compositors share their clipboard through data control where they offer it.
    const bool dataControl =
        (servedByKde() || servedByWlroots()) && DataControlPasteboard::offered();
    const DesktopParts parts = desktopParts(desktopSession().backend, dataControl);
    const DesktopTexts texts = desktopTexts(desktopSession().backend);
    std::shared_ptr<ScreenContent> displays = screen;
    if (servedByGnome())
        displays = std::make_shared<GnomeScreenContent>(screen);
    else if (servedByKde())
        displays = std::make_shared<KdeScreenContent>(screen);
    // A wlroots compositor lists its own windows too (sway's IPC) and captures them.
    else if (servedByWlroots())
        displays = std::make_shared<WlrootsScreenContent>();
    else if (parts.screen == DesktopParts::Source::none)
        displays = std::make_shared<WindowsOnlyScreenContent>(
            screen, std::string(desktopPhrases(desktopSession().backend).screenMissing));
    factories.stateProvider = [displays](HostStateProvider::Broadcasts broadcasts) {
        return std::make_shared<ScreenHostStateProvider>(displays, SystemMetricsSampler(),
                                                         std::move(broadcasts));
    };
    // The window manager, on the provider's connection: the window list, fitting a streamed
    // window to the client's screen and bringing its application forward before input, which
    // runs on the main thread.
    ScreenStreamSession::Dependencies streams;
    streams.content = displays;
    if (servedByWlroots())
        streams.windows = std::make_shared<SwayWindowControl>();
    else if (servedByKde())
        streams.windows =
            std::make_shared<KwinWindowControl>([displays] { return displays->knownDisplays(); });
    else
        streams.windows =
            std::make_shared<X11WindowControl>([screen] { return screen->connection(); });
    streams.mainThread = std::move(mainThread);
    streams.noShareableContent = texts.clientNoShareableContent;
    factories.makeStreamSession = ScreenStreamSession::factory(std::move(streams));

    // System commands and user accounts share the login manager and the display connection.
    auto sessions = std::make_shared<LogindSessions>();
    std::shared_ptr<DisplayControl> display;
    if (servedByGnome())
        display = std::make_shared<GnomeDisplayControl>();
    else
        display = std::make_shared<X11DisplayControl>();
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

    // Input: XTest on a connection of its own; without a display or XTEST it posts nothing and
    // reports itself untrusted, so clients are told to grant the permission.
    // In a GNOME Wayland session: the compositor's remote-desktop session instead. Where
    // nothing serves input, clients are told what the desktop lacks.
    factories.injector =
        [input = parts.input, message = texts.clientInputUnavailable](
            InputInjector::SettingsProvider settings) -> std::shared_ptr<InputInjector> {
        if (input == DesktopParts::Source::none)
            return std::make_shared<StandInInputInjector>(message);
        std::shared_ptr<EventPoster> poster;
        if (servedByGnome())
            poster = makeGnomeEventPoster();
        else if (servedByKde())
            poster = makeKdeEventPoster();
        else if (servedByWlroots())
            poster = makeWlrootsEventPoster();
        else
            poster = std::make_shared<XTestPoster>();
        return std::make_shared<PostingInputInjector>(std::move(poster), std::move(settings),
                                                      message);
    };
    // Reachability: the overlay tools on PATH, the LAN interfaces, the computer's name.
    factories.network = [](std::uint16_t sessionPort, std::uint16_t relayPort,
                           NetworkStatusProvider::OnChange onChange) {
        auto identity = std::make_shared<LinuxHostIdentity>();
        return std::make_shared<ProbingNetworkStatusProvider>(
            sessionPort, relayPort, [identity] { return identity->computerName(); },
            std::move(onChange));
    };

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

    // The desktop clipboard, on a connection and thread of its own: GNOME's through its
    // remote-desktop service, kwin's and wlroots compositors' through data control, else X's
    // (Xwayland's in a Wayland session). Without any it stays silent.
    factories.clipboard =
        [source = parts.clipboard](
            ClipboardSync::Broadcast broadcast) -> std::shared_ptr<ClipboardSync> {
        try {
            std::shared_ptr<Pasteboard> pasteboard;
            if (source == DesktopParts::Source::gnome) {
                pasteboard = GnomePasteboard::open();
            } else if (source == DesktopParts::Source::kde ||
                       source == DesktopParts::Source::wlroots) {
                pasteboard = DataControlPasteboard::open();
                Log::clipboard.trace("clipboard: the compositor's data control "
                                     "(zwlr_data_control_manager_v1)");
            } else {
                pasteboard = X11Pasteboard::open();
            }
            return std::make_shared<PasteboardClipboardSync>(
                std::move(pasteboard), std::make_shared<FfmpegImageTranscoder>(),
                std::move(broadcast));
        } catch (const PasteboardError& e) {
            Log::clipboard.info("clipboard unavailable: %s", e.what());
            return std::make_shared<StandInClipboardSync>();
        }
    };

    // Agents: presets and extras in the data folder, agents in pseudo-terminals, agents in the
    // panes of the user's tmux server (the server tmux itself finds, so TMUX_TMPDIR chooses
    // another), GUI agent applications among the X server's running applications.
    factories.catalog = [](const std::filesystem::path& dataFolder) {
        return std::make_shared<FileAgentCatalog>(dataFolder);
    };
    factories.extras = [](const std::filesystem::path& dataFolder) {
        return std::make_shared<FileHostExtrasStore>(dataFolder);
    };
    factories.bridge = [](bool enabled, TerminalBridge::OnError onError) {
        return std::make_shared<TmuxTerminalBridge>(enabled, std::move(onError));
    };
    factories.agents = [screen](std::shared_ptr<TrustStore> trust,
                                std::shared_ptr<AgentCatalog> catalog,
                                std::shared_ptr<HostExtrasStore> extras,
                                std::shared_ptr<TerminalBridge> bridge,
                                AgentRegistry::Broadcast broadcast) {
        HostAgentRegistry::Options options;
        options.screen = screen;
        options.broadcast = std::move(broadcast);
        return std::make_shared<HostAgentRegistry>(std::move(trust), std::move(catalog),
                                                   std::move(extras), std::move(bridge), options);
    };

    return factories;
}

} // namespace zelto
