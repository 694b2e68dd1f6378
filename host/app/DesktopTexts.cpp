#include "host/app/DesktopTexts.h"

#include "host/base/ClientTexts.h"

namespace zelto {
namespace {

std::string sentenceStart(std::string_view fragment) {
    std::string text(fragment);
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

} // namespace

DesktopPhrases desktopPhrases(DesktopSession::Backend backend) {
    switch (backend) {
    case DesktopSession::Backend::x11:
        return {"the X display cannot be opened", "the X server offers no XTEST extension",
                "it has no X display with the XTEST extension (start it inside the desktop "
                "session)",
                "no X display?"};
    case DesktopSession::Backend::gnome:
        return {"the desktop's screen-cast service (GNOME) does not answer",
                "the desktop's remote-desktop service (GNOME) does not answer",
                "the desktop's remote-desktop service (GNOME) does not answer",
                "does GNOME's screen-cast service answer?"};
    case DesktopSession::Backend::kde:
        return {
            "kwin does not grant Zelto Host its screen-cast interface (install the desktop entry)",
            "kwin does not grant Zelto Host its fake-input interface (install the desktop entry)",
            "kwin does not grant it the fake-input interface (install the desktop entry)",
            "is kwin's screen-cast interface granted?"};
    case DesktopSession::Backend::wlroots:
        return {"the compositor's screencopy does not answer",
                "the compositor offers no virtual pointer or keyboard",
                "the compositor offers it no virtual pointer or keyboard",
                "does the compositor's screencopy answer?"};
    case DesktopSession::Backend::waylandUnsupported:
        return {"this Wayland desktop offers no screen-cast service Zelto Host can use",
                "this Wayland desktop offers no remote-desktop service Zelto Host can use",
                "this Wayland desktop offers no remote-desktop service it can use",
                "this Wayland desktop offers no screen-cast service"};
    }
    return desktopPhrases(DesktopSession::Backend::x11);
}

DesktopTexts desktopTexts(DesktopSession::Backend backend) {
    const DesktopPhrases phrases = desktopPhrases(backend);
    DesktopTexts texts;
    texts.screenNotice = sentenceStart(phrases.screenMissing) +
                         ", so nothing can be streamed to your phone or tablet.";
    texts.inputNotice = sentenceStart(phrases.inputMissing) +
                        ", so taps and keys from your phone or tablet cannot reach your apps.";
    texts.screenStatus = "Unavailable: " + std::string(phrases.screenMissing);
    texts.inputStatus = "Unavailable: " + std::string(phrases.inputMissing);
    texts.clientInputUnavailable = ClientTexts::inputUnavailable(phrases.clientInputMissing);
    texts.clientNoShareableContent = ClientTexts::noShareableContent(phrases.contentLikelyCause);
    return texts;
}

} // namespace zelto
