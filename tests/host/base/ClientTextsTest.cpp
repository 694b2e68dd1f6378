/*
 * Checks the texts shown to the client. all() must give thirteen non-empty entries, none carrying
 * a word from kForeignWords, both with a computer name and with an empty one. Each sentence
 * builder must put the given name into its sentence, or fall back to "the host computer" when the
 * name is empty.
 */
#include <gtest/gtest.h>

#include "host/base/ClientTexts.h"

namespace zelto {
namespace {

// Words of another platform that no text for the client may carry.
constexpr const char* kForeignWords[] = {
    "Mac",           "iPad",       "System Settings", "\xE2\x8C\x98",     "menu bar",
    "Accessibility", "Automation", "Fast User",       "Screen Recording", "LaunchAgent"};

TEST(ClientTextsTest, NoTextNamesAnotherPlatformWithOrWithoutAComputerName) {
    // The empty name is the case that forces the fallback wording, so both names must give the
    // same thirteen entries and pass the same word check.
    for (const char* name : {"studio-pc", ""}) {
        const auto texts = ClientTexts::all(name);
        EXPECT_EQ(texts.size(), 13u);
        for (const auto& entry : texts) {
            // Labels any failure inside this loop with the entry's name and the computer name, so
            // a bad text can be found without running the test again.
            SCOPED_TRACE(std::string(entry.name) + " for \"" + name + "\"");
            EXPECT_FALSE(entry.text.empty());
            for (const char* word : kForeignWords)
                EXPECT_EQ(entry.text.find(word), std::string::npos) << entry.text;
        }
    }
}

// Each row pairs one builder's output with the full sentence it must produce. The empty-name rows
// check the fallback wording, and kUnlockPasswordRejected checks a fixed text that takes no name.
TEST(ClientTextsTest, SentencesNameThisComputerByItsNameElseAsTheHostComputer) {
    const struct {
        std::string got;
        const char* expected;
    } rows[] = {
        {ClientTexts::disconnectedByHost("studio-pc"), "Disconnected from studio-pc."},
        {ClientTexts::disconnectedByHost(""), "Disconnected from the host computer."},
        {ClientTexts::pairingsRevoked("studio-pc"), "Pairings were revoked on studio-pc."},
        {ClientTexts::desktopSessionEnded(""),
         "The desktop session on the host computer ended, so Zelto Host stopped. Connect again "
         "once someone has logged in there and Zelto Host has started."},
        {ClientTexts::userSwitchUnavailable("studio-pc"),
         "No user switching mechanism is available on studio-pc."},
        {ClientTexts::unlockNothingLocked(""),
         "There is no locked session of this user on the host computer."},
        {ClientTexts::installTailscale("studio-pc"),
         "Install Tailscale to reach studio-pc from anywhere"},
        {std::string(ClientTexts::kUnlockPasswordRejected), "The password was not accepted."},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.got, row.expected);
}

} // namespace
} // namespace zelto
