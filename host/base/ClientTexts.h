#pragma once
// Every text the host sends for a person to read on the client: the reasons, messages and
// guidance that ride inside control messages whose codes, statuses and shapes the client knows.
// They are all here, each with the moment it is sent, so that what a client shows stays true of
// the machine the host runs on. A sentence that needs to name this computer takes its name (the
// host name people gave it); without one it says "the host computer".
//
// Codes and enumerations on the wire are not texts and are not here: a tmux pane, for one, still
// travels as the terminal kind `terminalApp`, the one kind a client can adopt.
//
// Threads: pure functions; any thread.
#include <string>
#include <string_view>
#include <vector>

namespace zelto::ClientTexts {

// `computerName`, or "the host computer" when it is empty.
std::string computerLabel(std::string_view computerName);

// sessionClosed reason, to every client, when the person at this computer disconnects every
// device.
std::string disconnectedByHost(std::string_view computerName);
// sessionClosed reason, to every paired client, when every pairing is revoked at this computer.
std::string pairingsRevoked(std::string_view computerName);
// sessionClosed reason, to every client, when the desktop session the host shows goes away (its
// compositor or X server ended) and the host stops with it.
std::string desktopSessionEnded(std::string_view computerName);

// userSwitchResult `unavailable`: neither the login manager nor the display manager can bring
// another user's session to the screen.
std::string userSwitchUnavailable(std::string_view computerName);
// userSwitchResult `failed` for an unlock whose password the system's authentication refused.
inline constexpr std::string_view kUnlockPasswordRejected = "The password was not accepted.";
// userSwitchResult `failed` for an unlock while that user has no locked session.
std::string unlockNothingLocked(std::string_view computerName);
// userSwitchResult `notPermitted`: the host cannot unlock at all (no login manager to ask,
// passwords cannot be checked, or the login manager refused the unlock).
std::string unlockNotPossible(std::string_view computerName);

// error "perm.accessibility", once per connection, for the first input event while the host
// cannot post input; `missing` says what this desktop lacks (see the desktop texts of the app).
std::string inputUnavailable(std::string_view missing);
// The same on an X11 desktop: no X display with the XTEST extension to post it into.
inline constexpr std::string_view kInputUnavailable =
    "Zelto Host cannot post input: it has no X display with the XTEST extension (start it inside "
    "the desktop session)";

// error "agent.automation", once per process, when the tmux server refuses the host's commands
// (a server of another user).
inline constexpr std::string_view kTmuxRefused =
    "tmux did not let Zelto Host control its panes; run Zelto Host as the user who owns the tmux "
    "server, then try adopting again.";

// networkStatus guidance while neither Tailscale nor ZeroTier is installed.
std::string installTailscale(std::string_view computerName);
// networkStatus guidance while Tailscale is installed but not running or not signed in.
std::string tailscaleSignIn(std::string_view computerName);
// networkStatus guidance while ZeroTier runs but is not online.
std::string zeroTierJoin(std::string_view computerName);

// The detail of error "stream.content" when the screen has no content to capture and the capture
// backend gave no reason of its own; `likelyCause` is this desktop's likeliest cause, a question.
std::string noShareableContent(std::string_view likelyCause);
// The same on an X11 desktop.
inline constexpr std::string_view kNoShareableContent = "no shareable content (no X display?)";

// Every text above, filled in for `computerName`, with the name of its entry; for checks that
// run over all of them.
struct Entry {
    std::string_view name;
    std::string text;
};
std::vector<Entry> all(std::string_view computerName);

} // namespace zelto::ClientTexts
