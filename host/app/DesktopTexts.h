#pragma once
// What a person reads about the screen and input of this desktop: the panel's notices, the setup
// window's status, and the texts clients show when input or the screen is unavailable. Each
// desktop family names what it lacks in its phrases, so every text stays true of the desktop the
// host actually runs on.
//
// Threads: pure; any thread.
#include <string>

#include "host/platform/Desktop.h"

namespace zelto {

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

DesktopTexts desktopTexts(const DesktopPhrases& phrases);

} // namespace zelto
