#pragma once
// One host per user session. The first host listens on a socket in the user's runtime folder
// ($XDG_RUNTIME_DIR, which only the user can enter); a second start asks it to bring its panel to
// the front and exits at once, without touching the session port. Without a panel (headless) the
// running host answers so, and the second start says that instead.
//
//   second start: connect, write "show\n" (or "show TOKEN\n" with the activation token or
//   startup id its launcher gave it), read one line: "shown" (the panel or setup window was
//   brought forward) or "headless" (nothing to show), then exit.
//
// A Wayland compositor lets a window take the front only with an activation token from whoever
// the person acted on (the launcher, the terminal): the second start has that token, the running
// host has none, so the token travels with the request.
//
// Threads: `ask` and `claim` run on the caller's thread (the process entry). A claimed instance
// serves requests on a thread of its own, one at a time; `onShow` runs on that thread and must
// only post to the main thread. The destructor stops that thread and removes the socket.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace zelto {

class SingleInstance {
public:
    // What a running instance answered.
    enum class Answer { shown, headless };

    // $XDG_RUNTIME_DIR/zelto-host.socket when the variable is an absolute path; nothing
    // otherwise (then every start runs).
    static std::optional<std::filesystem::path> socketPath();

    // What a second start hands on: the launcher's activation token (XDG_ACTIVATION_TOKEN,
    // Wayland) or else its startup id (DESKTOP_STARTUP_ID, X11), when usable; empty otherwise.
    static std::string launcherToken();
    // Whether `token` can travel in the request: 1 to 255 printable ASCII characters, no spaces.
    static bool usableToken(const std::string& token);

    // Asks the instance listening at `path` to show its panel, handing on `token` (empty: none;
    // an unusable one is left out). Nothing when no instance answers within `timeout` (no socket,
    // a stale one, or a stranger that says nothing useful).
    static std::optional<Answer> ask(const std::filesystem::path& path,
                                     std::chrono::milliseconds timeout,
                                     const std::string& token = {});

    // Listens at `path`, replacing a socket nobody answers on. `onShow` is called for each request
    // of a second start, with the token it handed on (empty when none), and says what to answer.
    // Nothing when the socket cannot be made (the reason is logged): the host then runs without
    // being found.
    using ShowRequest = std::function<Answer(const std::string& token)>;
    static std::unique_ptr<SingleInstance> claim(const std::filesystem::path& path,
                                                 ShowRequest onShow);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // What a second start logs (and so writes to standard error) for `answer`.
    static std::string secondStartLine(Answer answer);

private:
    SingleInstance(std::filesystem::path path, int listener, int wakeRead, int wakeWrite,
                   ShowRequest onShow);
    void serve();
    void answer(int client);

    std::filesystem::path path_;
    int listener_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    ShowRequest onShow_;
    std::thread thread_;
};

} // namespace zelto
