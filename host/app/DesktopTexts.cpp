/*
 * Builds what the user reads about screen and input from a desktop family's phrases. Each phrase
 * is used three ways: capitalized to open a notice sentence, prefixed with "Unavailable: " as a
 * status line, or handed to ClientTexts for the messages clients show.
 */
#include "host/app/DesktopTexts.h"

#include "host/base/ClientTexts.h"

namespace zelto {
namespace {

// Only an ASCII lowercase first letter is raised, so "no portal" becomes "No portal". An empty
// fragment, or one that starts with anything else, comes back unchanged.
std::string sentenceStart(std::string_view fragment) {
    std::string text(fragment);
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

} // namespace

DesktopTexts desktopTexts(const DesktopPhrases& phrases) {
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
