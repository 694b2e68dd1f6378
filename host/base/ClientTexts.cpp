/*
 * Builds the person-readable texts by placing the computer's label inside fixed sentences. `all`
 * gathers every text, fixed constants included, under its entry name so that checks can run over
 * them.
 */
#include "host/base/ClientTexts.h"

namespace zelto::ClientTexts {

std::string computerLabel(std::string_view computerName) {
    // Every sentence that names the computer goes through here, so an empty name gives, for
    // example, "Disconnected from the host computer.".
    return computerName.empty() ? std::string("the host computer") : std::string(computerName);
}

std::string disconnectedByHost(std::string_view computerName) {
    return "Disconnected from " + computerLabel(computerName) + ".";
}

std::string pairingsRevoked(std::string_view computerName) {
    return "Pairings were revoked on " + computerLabel(computerName) + ".";
}

std::string desktopSessionEnded(std::string_view computerName) {
    // The label sits in the middle of the sentence: a name "studio" gives "The desktop session on
    // studio ended, so Zelto Host stopped. …".
    return "The desktop session on " + computerLabel(computerName) +
           " ended, so Zelto Host stopped. Connect again once someone has logged in there and "
           "Zelto Host has started.";
}

std::string userSwitchUnavailable(std::string_view computerName) {
    return "No user switching mechanism is available on " + computerLabel(computerName) + ".";
}

std::string unlockNothingLocked(std::string_view computerName) {
    return "There is no locked session of this user on " + computerLabel(computerName) + ".";
}

std::string unlockNotPossible(std::string_view computerName) {
    return "Unlocking from here is not possible on " + computerLabel(computerName) +
           "; enter the password at the computer itself.";
}

std::string installTailscale(std::string_view computerName) {
    return "Install Tailscale to reach " + computerLabel(computerName) + " from anywhere";
}

std::string tailscaleSignIn(std::string_view computerName) {
    // The command keeps its double quotes, so the client shows it as "sudo tailscale up", followed
    // by the label with no closing period.
    return "Sign in to Tailscale: run \"sudo tailscale up\" on " + computerLabel(computerName);
}

std::string zeroTierJoin(std::string_view computerName) {
    // "<network ID>" is placeholder text left in the sentence for the person to put their own
    // network's ID in its place.
    return "Join your ZeroTier network: run \"sudo zerotier-cli join <network ID>\" on " +
           computerLabel(computerName);
}

// `missing` follows the colon verbatim, with no period added: "x" gives "Zelto Host cannot post
// input: x".
std::string inputUnavailable(std::string_view missing) {
    return "Zelto Host cannot post input: " + std::string(missing);
}

// `likelyCause` goes inside the parentheses, which gives the same shape as kNoShareableContent.
std::string noShareableContent(std::string_view likelyCause) {
    return "no shareable content (" + std::string(likelyCause) + ")";
}

std::vector<Entry> all(std::string_view computerName) {
    // The four fixed constants appear as they are and ignore `computerName`. inputUnavailable and
    // noShareableContent are listed only through their X11 constants, since their function forms
    // need an argument. Entry names are string literals, so the string_views stay valid.
    return {
        {"disconnectedByHost", disconnectedByHost(computerName)},
        {"pairingsRevoked", pairingsRevoked(computerName)},
        {"desktopSessionEnded", desktopSessionEnded(computerName)},
        {"userSwitchUnavailable", userSwitchUnavailable(computerName)},
        {"unlockPasswordRejected", std::string(kUnlockPasswordRejected)},
        {"unlockNothingLocked", unlockNothingLocked(computerName)},
        {"unlockNotPossible", unlockNotPossible(computerName)},
        {"inputUnavailable", std::string(kInputUnavailable)},
        {"tmuxRefused", std::string(kTmuxRefused)},
        {"installTailscale", installTailscale(computerName)},
        {"tailscaleSignIn", tailscaleSignIn(computerName)},
        {"zeroTierJoin", zeroTierJoin(computerName)},
        {"noShareableContent", std::string(kNoShareableContent)},
    };
}

} // namespace zelto::ClientTexts
