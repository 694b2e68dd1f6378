#pragma once
// sway's IPC (JSON messages over the UNIX socket named by SWAYSOCK): the outputs, the window tree
// and commands, and what the host makes of their answers. The parsing is separate from the socket
// so it is tested with sway's own answers as fixtures.
//
// Threads: a SwayIpc is one connection used by one thread at a time; the parsers are pure.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/platform/ScreenContent.h"

namespace zelto {

// The socket is missing, refused the connection or answered something that is not sway's.
class SwayIpcError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One output as the host uses it: the display it shows and the connector name Wayland knows it by.
struct SwayOutput {
    std::string connector; // "HEADLESS-1", "DP-2"
    ContentDisplay display;
};

// One top-level window (a view with a process) of the tree.
struct SwayWindow {
    std::int64_t conID = 0;
    std::int32_t pid = 0;
    std::string appID; // Wayland app_id, or the X11 class of an Xwayland window
    std::string title;
    Rect rect; // global layout points
    bool focused = false;
    bool visible = false;
    std::string output; // connector of the output it is on
};

class SwayIpc {
public:
    // Connects to `socketPath` (SWAYSOCK when empty); throws SwayIpcError.
    explicit SwayIpc(std::string socketPath = {});
    ~SwayIpc();
    SwayIpc(const SwayIpc&) = delete;
    SwayIpc& operator=(const SwayIpc&) = delete;

    // Message types of the protocol.
    static constexpr std::uint32_t kRunCommand = 0;
    static constexpr std::uint32_t kGetOutputs = 3;
    static constexpr std::uint32_t kGetTree = 4;

    // Sends one message and returns the payload of its reply; throws SwayIpcError.
    std::string request(std::uint32_t type, const std::string& payload = {});

    std::vector<SwayOutput> outputs();
    std::vector<SwayWindow> windows();
    // Runs a sway command; false when sway reports it failed.
    bool command(const std::string& text);

    // Whether a sway IPC socket is named in this process's environment.
    static bool available();

private:
    int fd_ = -1;
};

// The active outputs of a get_outputs answer; the focused one (else the first) is the main one.
// Throws SwayIpcError on an answer that is not an output list.
std::vector<SwayOutput> parseSwayOutputs(const std::string& json);
// The windows of a get_tree answer, front to back: the focused window first, then the visible
// ones, then those on hidden workspaces; floating ones before tiled ones of the same workspace.
std::vector<SwayWindow> parseSwayTree(const std::string& json);
// True when every entry of a run_command answer succeeded.
bool parseSwayCommandResult(const std::string& json);
// The criteria that select one container, quoted for a command: "[con_id=N]".
std::string swayConSelector(std::int64_t conID);

} // namespace zelto
