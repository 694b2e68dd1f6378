/*
 * Keeps one host per user through a Unix socket in XDG_RUNTIME_DIR. A second start calls ask,
 * which sends "show" (with an activation token when one is usable) and reads back "shown" or
 * "headless". When nobody answers, the first start calls claim, which binds the socket and serves
 * requests on a background thread. That thread polls both the listener and a wake pipe, and
 * answers clients one at a time by calling onShow_ there. The destructor signals the pipe and
 * joins the thread before removing the socket file, so onShow_ is never called once destruction
 * has returned.
 */
#include "host/app/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "host/base/Log.h"
#include "host/base/WriteAll.h"

namespace zelto {

namespace {

constexpr std::string_view kRequest = "show";
constexpr std::string_view kShown = "shown\n";
constexpr std::string_view kHeadless = "headless\n";
// How long the running host waits for a second start to say what it wants.
constexpr int kRequestWaitMs = 1000;

// The path and its terminating NUL must fit in sun_path, which is why memcpy copies size + 1
// bytes. Linux's 108-byte sun_path allows at most 107 characters.
std::optional<sockaddr_un> addressOf(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof(address.sun_path))
        return std::nullopt;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// Reads until a newline, end of stream or the deadline; what arrived so far.
std::string readLine(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string line;
    char buffer[64];
    // Stops at 512 bytes so a peer cannot grow the line without limit. Bytes after the newline
    // from the same read stay in the result, so a reply matches only when it is exactly one line.
    while (line.find('\n') == std::string::npos && line.size() < 512) {
        // The time left is worked out again on every round, so retries after EINTR and partial
        // reads all share one deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        // A timeout (0) or a poll error ends the read with whatever has arrived.
        if (ready <= 0)
            break;
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes means the peer closed the stream.
        if (n <= 0)
            break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    return line;
}

} // namespace

std::optional<std::filesystem::path> SingleInstance::socketPath() {
    // A relative or empty runtime folder is treated like an unset one.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/')
        return std::nullopt;
    return std::filesystem::path(runtime) / "zelto-host.socket";
}

std::string SingleInstance::launcherToken() {
    // XDG_ACTIVATION_TOKEN is tried first, then DESKTOP_STARTUP_ID; the first one that passes
    // usableToken is used.
    for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        const char* value = std::getenv(name);
        if (value && usableToken(value))
            return value;
    }
    return {};
}

bool SingleInstance::usableToken(const std::string& token) {
    // Accepts 1 to 255 printable ASCII characters with no space, so "show TOKEN" splits at its
    // single space.
    if (token.empty() || token.size() > 255)
        return false;
    for (const char c : token)
        if (c < '!' || c > '~')
            return false;
    return true;
}

std::optional<SingleInstance::Answer> SingleInstance::ask(const std::filesystem::path& path,
                                                          std::chrono::milliseconds timeout,
                                                          const std::string& token) {
    const auto address = addressOf(path);
    if (!address)
        return std::nullopt;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    std::optional<Answer> result;
    // A local connect either succeeds at once or fails at once (no listener, stale socket).
    std::string request(kRequest);
    // An unusable token is dropped and the request is sent as a plain "show".
    if (usableToken(token))
        request += " " + token;
    request += "\n";
    // On failure the descriptor is closed and the result stays empty, the same as when nobody is
    // listening.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) == 0 &&
        writeAll(fd, request)) {
        const std::string reply = readLine(fd, std::chrono::steady_clock::now() + timeout);
        // Any other reply, including a timeout or a partial line, leaves the result empty.
        if (reply == kShown)
            result = Answer::shown;
        else if (reply == kHeadless)
            result = Answer::headless;
    }
    ::close(fd);
    return result;
}

std::unique_ptr<SingleInstance> SingleInstance::claim(const std::filesystem::path& path,
                                                      ShowRequest onShow) {
    const auto address = addressOf(path);
    if (!address) {
        Log::app.error("runtime folder path too long for a socket: %s", path.c_str());
        return nullptr;
    }
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return nullptr;
    // Whoever made this socket is gone (ask found no answer): the name is free to take.
    ::unlink(path.c_str());
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0 ||
        ::listen(listener, 8) != 0) {
        Log::app.error("cannot listen at %s: %s", path.c_str(), std::strerror(errno));
        ::close(listener);
        return nullptr;
    }
    // The pipe exists only to wake serve's poll when the object is destroyed.
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        ::close(listener);
        ::unlink(path.c_str());
        return nullptr;
    }
    return std::unique_ptr<SingleInstance>(
        new SingleInstance(path, listener, wake[0], wake[1], std::move(onShow)));
}

SingleInstance::SingleInstance(std::filesystem::path path, int listener, int wakeRead,
                               int wakeWrite, ShowRequest onShow)
    : path_(std::move(path)), listener_(listener), wakeRead_(wakeRead), wakeWrite_(wakeWrite),
      onShow_(std::move(onShow)) {
    // The thread starts last, after every member serve reads has been set.
    thread_ = std::thread([this] { serve(); });
}

SingleInstance::~SingleInstance() {
    (void)writeAll(wakeWrite_, "x");
    thread_.join();
    ::unlink(path_.c_str());
    ::close(listener_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

void SingleInstance::serve() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The wake pipe is checked before accepting, so shutdown wins even when a client is
        // waiting.
        if (fds[1].revents != 0)
            return;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept does not stop the loop; it simply polls again.
        if (client < 0)
            continue;
        answer(client);
        ::close(client);
    }
}

void SingleInstance::answer(int client) {
    // Only this user's own processes may ask; the runtime folder already keeps others out.
    ucred peer{};
    socklen_t size = sizeof(peer);
    // SO_PEERCRED reports the connecting process's uid. A client of another user is closed with no
    // reply.
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid())
        return;
    const std::string request = readLine(client, std::chrono::steady_clock::now() +
                                                     std::chrono::milliseconds(kRequestWaitMs));
    // "show" or "show TOKEN", one line.
    if (request.empty() || request.back() != '\n')
        return;
    const std::string line = request.substr(0, request.size() - 1);
    std::string token;
    if (line != kRequest) {
        // rfind from position 0 is a prefix test, so "showX" and "show" followed by text with no
        // space are both refused.
        if (line.rfind(std::string(kRequest) + " ", 0) != 0)
            return;
        token = line.substr(kRequest.size() + 1);
        if (!usableToken(token))
            return;
    }
    // Without a handler the host reports itself as headless.
    const Answer reply = onShow_ ? onShow_(token) : Answer::headless;
    // The running host brings its setup window forward when that is open, else its panel.
    Log::app.trace(reply == Answer::shown ? "started again: its window brought to the front"
                                          : "started again while running headless");
    (void)writeAll(client, reply == Answer::shown ? kShown : kHeadless);
}

std::string SingleInstance::secondStartLine(Answer answer) {
    if (answer == Answer::shown)
        return "already running for this user; its window was brought to the front";
    return "already running for this user (headless, without a panel)";
}

} // namespace zelto
