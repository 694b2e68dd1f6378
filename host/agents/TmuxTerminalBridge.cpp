/*
 * Maps tmux panes to their ttys, reads a pane's text and types into it, either from /proc or by
 * running tmux. mapTerminals first tries panesFromServerProcess: it finds the listening socket's
 * inode in /proc/net/unix, then the process holding that socket, then its children that are panes.
 * Only a nullopt from that path falls back to list-panes through runTmux. readContents and
 * sendBytes both turn a tty into a pane id with paneFor, then run capture-pane or send-keys.
 * runTmux turns launch failures, refusals and no-server errors into nullopt or empty output, and
 * atomic flags keep the launch log and the refusal report to one each per bridge.
 */
#include "host/agents/TmuxTerminalBridge.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "host/base/ClientTexts.h"
#include "host/base/FileText.h"
#include "host/base/Log.h"
#include "host/base/ProcessTable.h"
#include "kit/base/AsciiText.h"
#include "kit/base/TextHelpers.h"
#include "kit/base/Utf8.h"

namespace zelto {

namespace {

// The user runs no tmux server (or not at that socket): there are no tabs, which is no failure.
bool isNoServer(std::string_view error) {
    // Both are prefixes of tmux's standard error; runTmux answers either with empty output, which
    // lists no panes rather than failing.
    return error.starts_with("no server running") || error.starts_with("error connecting to");
}

// Matches that code anywhere in the text, or "not allowed" in any letter case; runTmux then
// reports it through reportAuthError.
bool isRefusal(std::string_view error) {
    return error.find("-1743") != std::string_view::npos ||
           lowercased(error).find("not allowed") != std::string::npos;
}

// The unix sockets' table marks a listening socket with this flag.
constexpr unsigned long kAcceptingConnections = 0x10000;

// True when any descriptor of pid refers to the socket with that inode.
bool holdsSocket(std::int32_t pid, std::uint64_t inode) {
    for (const auto& [fd, held] : ProcessTable::socketDescriptors(pid))
        if (held == inode)
            return true;
    return false;
}

// The ids listed in /proc/<pid>/task/<pid>/children; nothing when the kernel has no such file.
std::optional<std::vector<std::int32_t>> childrenOf(std::int32_t pid) {
    const auto id = std::to_string(pid);
    // The file lists the direct children of that thread, separated by spaces. A word that does not
    // parse whole as an int32 is skipped: "12 3x 40" gives {12, 40}.
    auto text = readFileTextIfReadable("/proc/" + id + "/task/" + id + "/children");
    if (!text)
        return std::nullopt;
    std::vector<std::int32_t> children;
    for (auto word : spaceSeparatedWords(*text)) {
        std::int32_t child = 0;
        const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), child);
        if (ec == std::errc() && end == word.data() + word.size())
            children.push_back(child);
    }
    return children;
}

// Whether anything accepts a stream connection at path. An empty path, or one too long to leave a
// terminating byte in sun_path, counts as no answer.
bool answersOnPath(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return false;
    // address was zero-initialised, so the byte after the copied path is its terminator.
    std::copy(path.begin(), path.end(), address.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool answered =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return answered;
}

bool hasPaneVariable(std::string_view environment) {
    // environ holds NUL-separated NAME=value entries. Clamping end to the size also covers a last
    // entry without a trailing NUL.
    for (std::size_t at = 0; at < environment.size();) {
        const auto end = std::min(environment.find('\0', at), environment.size());
        if (environment.substr(at, end - at).starts_with("TMUX_PANE="))
            return true;
        at = end + 1;
    }
    return false;
}

} // namespace

// Skips the heading line, then takes only lines whose eighth field equals path exactly. Flags is
// parsed as hexadecimal and Inode as decimal, and both must parse whole. A line with flags
// 00010000 returns its inode; a connected socket at the same path, with flags 00000000, is passed
// over.
std::optional<std::uint64_t> TmuxTerminalBridge::listeningSocketInode(std::string_view table,
                                                                      std::string_view path) {
    // "Num RefCount Protocol Flags Type St Inode Path", one socket a line.
    bool heading = true;
    while (!table.empty()) {
        const auto end = table.find('\n');
        const auto line = table.substr(0, end);
        // On a last line without a line feed, end is npos: the whole rest is consumed and the loop
        // ends.
        table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
        // exchange yields true for the first line only.
        if (std::exchange(heading, false))
            continue;
        const auto fields = spaceSeparatedWords(line);
        if (fields.size() < 8 || fields[7] != path)
            continue;
        unsigned long flags = 0;
        std::uint64_t inode = 0;
        const auto flagsEnd = fields[3].data() + fields[3].size();
        const auto inodeEnd = fields[6].data() + fields[6].size();
        if (std::from_chars(fields[3].data(), flagsEnd, flags, 16).ptr != flagsEnd ||
            std::from_chars(fields[6].data(), inodeEnd, inode).ptr != inodeEnd)
            continue;
        if (flags & kAcceptingConnections)
            return inode;
    }
    return std::nullopt;
}

// Inside tmux, $TMUX is cut at its first comma: "/tmp/tmux-1000/default,1234,0" gives
// "/tmp/tmux-1000/default".
std::string TmuxTerminalBridge::defaultSocketPath() {
    if (const char* inside = std::getenv("TMUX"); inside && *inside) {
        const std::string_view value(inside);
        return std::string(value.substr(0, value.find(',')));
    }
    const char* folder = std::getenv("TMUX_TMPDIR");
    // An empty TMUX_TMPDIR counts as unset.
    std::filesystem::path base = folder && *folder ? folder : "/tmp";
    // tmux binds the socket under the folder's real path.
    std::error_code error;
    // When canonical fails, for example on a missing folder, the unresolved folder is kept.
    if (auto real = std::filesystem::canonical(base, error); !error)
        base = real;
    return (base / ("tmux-" + std::to_string(::getuid())) / "default").string();
}

std::optional<std::vector<std::string>> TmuxTerminalBridge::panesFromServerProcess() {
    // value_or evaluates defaultSocketPath() even when a socket path is configured.
    const std::string path = options_.socketPath.value_or(defaultSocketPath());
    const auto table = readFileTextIfReadable("/proc/net/unix");
    // Without the socket table nothing can be told, so mapTerminals falls back to list-panes.
    if (!table)
        return std::nullopt;
    auto inode = listeningSocketInode(*table, path);
    if (!inode) {
        // A relative or unresolved path is bound as its real one.
        std::error_code error;
        // The table holds the path as it was bound, so a second lookup by the resolved path runs
        // only when that path differs.
        const auto real = std::filesystem::weakly_canonical(path, error);
        if (!error && real.string() != path)
            inode = listeningSocketInode(*table, real.string());
    }
    if (!inode) {
        // No socket of this network namespace listens there. One of a server in another
        // namespace still answers by path (then tmux is asked); a socket left behind by a server
        // that ended, or none at all, is no server.
        return answersOnPath(path) ? std::nullopt : std::optional(std::vector<std::string>{});
    }
    // The cached pid is reused while it still holds the socket. Otherwise every process is
    // scanned, and the result is cached: 0 when none holds it.
    std::int32_t server = serverPID_.load();
    if (server <= 0 || !holdsSocket(server, *inode)) {
        server = 0;
        for (const auto pid : ProcessTable::processIDs())
            if (holdsSocket(pid, *inode)) {
                server = pid;
                break;
            }
        serverPID_.store(server);
    }
    if (server <= 0)
        return std::nullopt; // a server of another user, or one just starting
    // A missing children file means /proc cannot tell, so list-panes decides.
    const auto children = childrenOf(server);
    if (!children)
        return std::nullopt;
    std::vector<std::string> ttys;
    for (const auto child : *children) {
        const auto status = ProcessTable::status(child);
        // A child that has exited, been reparented, or has no controlling terminal is skipped.
        if (!status || status->parent != server || status->terminal == 0)
            continue;
        const auto environment =
            readFileTextIfReadable("/proc/" + std::to_string(child) + "/environ");
        // One unreadable environment makes the whole answer unknown, so list-panes answers rather
        // than a partial list.
        if (!environment)
            return std::nullopt;
        if (!hasPaneVariable(*environment))
            continue;
        // A pane whose terminal has no name is left out.
        const auto name = ProcessTable::terminalName(status->terminal, child);
        if (!name.empty())
            ttys.push_back("/dev/" + name);
    }
    return ttys;
}

TmuxTerminalBridge::TmuxTerminalBridge(bool enabled, OnError onError, Options options)
    : enabled_(enabled), onError_(std::move(onError)), options_(std::move(options)) {}

// The argv is the program, then -S and the socket when one is set, then the arguments; no shell
// runs. On success the output is emptied when it is not valid UTF-8, and one trailing line feed is
// dropped. A no-server error gives "", so callers see no panes; every other failure gives nullopt.
std::optional<std::string> TmuxTerminalBridge::runTmux(std::vector<std::string> arguments) {
    if (!enabled_)
        return std::nullopt;
    ProcessRequest request;
    request.argv.push_back(options_.program);
    if (options_.socketPath) {
        request.argv.push_back("-S");
        request.argv.push_back(*options_.socketPath);
    }
    request.argv.insert(request.argv.end(), std::make_move_iterator(arguments.begin()),
                        std::make_move_iterator(arguments.end()));
    request.timeout = options_.timeout;
    ProcessResult result;
    try {
        result = options_.run(request);
    } catch (const ProcessError& e) {
        // A machine without tmux would otherwise log this on every scan.
        if (!launchFailureLogged_.exchange(true))
            Log::agent.error("tmux launch failed: %s", e.what());
        return std::nullopt;
    }
    if (result.succeeded()) {
        std::string output = isValidUtf8(result.standardOutput) ? result.standardOutput : "";
        if (output.ends_with('\n'))
            output.pop_back();
        return output;
    }
    // Standard error that is not valid UTF-8 is treated as empty, so it is neither matched nor
    // logged.
    const std::string error = isValidUtf8(result.standardError) ? result.standardError : "";
    if (isRefusal(error)) {
        reportAuthError();
        return std::nullopt;
    }
    if (isNoServer(error))
        return std::string();
    if (!error.empty())
        Log::agent.v("tmux error: " + std::string(trimWhitespaceAndNewlines(error)));
    return std::nullopt;
}

void TmuxTerminalBridge::reportAuthError() {
    // exchange keeps this to one report per bridge, even when several threads are refused at once;
    // the flag is set even when no OnError was given.
    if (authErrorReported_.exchange(true))
        return;
    if (onError_)
        onError_(WireError("agent.automation", std::string(ClientTexts::kTmuxRefused)));
}

std::vector<std::pair<std::string, std::string>>
TmuxTerminalBridge::parsePanes(std::string_view output) {
    std::vector<std::pair<std::string, std::string>> panes;
    std::size_t start = 0;
    while (start < output.size()) {
        auto end = output.find_first_of("\r\n", start);
        if (end == std::string_view::npos)
            end = output.size();
        auto line = trimWhitespaceAndNewlines(output.substr(start, end - start));
        start = end + 1;
        if (!line.starts_with("/dev/"))
            continue;
        auto space = line.find(' ');
        if (space == std::string_view::npos)
            continue;
        auto pane = trimWhitespaceAndNewlines(line.substr(space + 1));
        if (pane.empty())
            continue;
        panes.emplace_back(std::string(line.substr(0, space)), std::string(pane));
    }
    return panes;
}

std::string TmuxTerminalBridge::trimTrailingEmptyLines(std::string_view text) {
    // Strips every trailing line feed, not only one: "a\n\n\n" becomes "a".
    while (text.ends_with('\n'))
        text.remove_suffix(1);
    return std::string(text);
}

std::map<std::string, TerminalKind> TmuxTerminalBridge::mapTerminals() {
    std::map<std::string, TerminalKind> map;
    if (!enabled_)
        return map;
    // An answer from /proc, even an empty list, is final; only nullopt falls through to
    // list-panes.
    if (options_.readServerProcess) {
        if (auto ttys = panesFromServerProcess()) {
            for (auto& tty : *ttys)
                map[tty] = TerminalKind::terminalApp;
            return map;
        }
    }
    auto listing = runTmux({"list-panes", "-a", "-F", "#{pane_tty} #{pane_id}"});
    // A failed listing leaves the map empty.
    if (!listing)
        return map;
    for (auto& [tty, pane] : parsePanes(*listing))
        map[tty] = TerminalKind::terminalApp;
    return map;
}

std::optional<std::string> TmuxTerminalBridge::paneFor(const std::string& tty) {
    // Each call runs a fresh listing, so a pane closed or moved since the last scan is noticed.
    // Without a server the listing is empty and the result is "".
    auto listing = runTmux({"list-panes", "-a", "-F", "#{pane_tty} #{pane_id}"});
    if (!listing)
        return std::nullopt;
    for (auto& [paneTTY, pane] : parsePanes(*listing))
        if (paneTTY == tty)
            return pane;
    return std::string();
}

std::optional<std::string> TmuxTerminalBridge::readContents(const std::string& tty,
                                                            TerminalKind kind) {
    if (!enabled_ || kind == TerminalKind::unknown)
        return std::nullopt;
    auto pane = paneFor(tty);
    // nullopt (tmux could not be asked) and "" (no pane has the tty, read as an empty tab) are
    // both returned as they are.
    if (!pane || pane->empty())
        return pane;
    auto text = runTmux({"capture-pane", "-p", "-J", "-t", *pane});
    if (!text)
        return std::nullopt;
    return trimTrailingEmptyLines(*text);
}

void TmuxTerminalBridge::sendText(const std::string& tty, TerminalKind kind,
                                  const std::string& text, bool submit) {
    // Submitting appends a carriage return to the text.
    sendBytes(tty, kind, submit ? text + "\r" : text);
}

void TmuxTerminalBridge::sendRaw(const std::string& tty, TerminalKind kind, const Bytes& data) {
    sendBytes(tty, kind, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

void TmuxTerminalBridge::sendBytes(const std::string& tty, TerminalKind kind,
                                   std::string_view bytes) {
    if (!enabled_ || kind == TerminalKind::unknown || bytes.empty())
        return;
    auto pane = paneFor(tty);
    if (!pane || pane->empty())
        return;
    // Each chunk of up to kMaxSendChunk bytes is one send-keys run, with one lower-case hex
    // argument per byte: 2500 bytes go as runs of 1024, 1024 and 452. A failed run stops the rest,
    // so no later chunk arrives after a missing one.
    for (std::size_t at = 0; at < bytes.size(); at += kMaxSendChunk) {
        auto chunk = bytes.substr(at, kMaxSendChunk);
        std::vector<std::string> arguments{"send-keys", "-t", *pane, "-H"};
        arguments.reserve(arguments.size() + chunk.size());
        for (unsigned char byte : chunk) {
            std::string code;
            appendHexByte(code, byte, HexCase::lower);
            arguments.push_back(std::move(code));
        }
        // runTmux gives "" on a no-server error, which passes this check, so the next chunk still
        // runs.
        if (!runTmux(std::move(arguments)))
            return;
    }
}

} // namespace zelto
