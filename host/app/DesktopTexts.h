#pragma once
// What a person reads about the screen and input of this desktop: the panel's notices, the setup
// window's status, and the texts clients show when input or the screen is unavailable. Each
// desktop backend names what it needs in one row of phrases, so every text stays true of the
// desktop the host actually runs on.
//
// Pure functions; any thread.
#include <string>
#include <string_view>

#include "host/platform/wayland/DesktopSession.h"

namespace zelto {

// One backend's phrases, each a fragment that starts in lower case.
struct DesktopPhrases {
    // Why nothing can be captured: "the X display cannot be opened".
    std::string_view screenMissing;
    // Why no input can be posted: "the X server offers no XTEST extension".
    std::string_view inputMissing;
    // The same for a client, after "Zelto Host cannot post input: ".
    std::string_view clientInputMissing;
    // The likeliest reason for an empty content list, in the parentheses after "no shareable
    // content".
    std::string_view contentLikelyCause;
};

DesktopPhrases desktopPhrases(DesktopSession::Backend backend);

struct DesktopTexts {
    // The panel's notices.
    std::string screenNotice;
    std::string inputNotice;
    // The setup window's status lines.
    std::string screenStatus;
    std::string inputStatus;
    // error "perm.accessibility" and the fallback detail of "stream.content".
    std::string clientInputUnavailable;
    std::string clientNoShareableContent;
};

DesktopTexts desktopTexts(DesktopSession::Backend backend);

} // namespace zelto
