#include "host/agents/TmuxTerminalBridge.h"

#include "host/base/ClientTexts.h"
#include "host/base/Log.h"
#include "kit/base/AsciiText.h"
#include "kit/base/TextHelpers.h"
#include "kit/base/Utf8.h"

namespace zelto {

namespace {

// The user runs no tmux server (or not at that socket): there are no tabs, which is no failure.
bool isNoServer(std::string_view error) {
    return error.starts_with("no server running") || error.starts_with("error connecting to");
}

bool isRefusal(std::string_view error) {
    return error.find("-1743") != std::string_view::npos ||
           lowercased(error).find("not allowed") != std::string::npos;
}

} // namespace

TmuxTerminalBridge::TmuxTerminalBridge(bool enabled, OnError onError, Options options)
    : enabled_(enabled), onError_(std::move(onError)), options_(std::move(options)) {}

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
    while (text.ends_with('\n'))
        text.remove_suffix(1);
    return std::string(text);
}

std::map<std::string, TerminalKind> TmuxTerminalBridge::mapTerminals() {
    std::map<std::string, TerminalKind> map;
    auto listing = runTmux({"list-panes", "-a", "-F", "#{pane_tty} #{pane_id}"});
    if (!listing)
        return map;
    for (auto& [tty, pane] : parsePanes(*listing))
        map[tty] = TerminalKind::terminalApp;
    return map;
}

std::optional<std::string> TmuxTerminalBridge::paneFor(const std::string& tty) {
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
    if (!pane || pane->empty())
        return pane;
    auto text = runTmux({"capture-pane", "-p", "-J", "-t", *pane});
    if (!text)
        return std::nullopt;
    return trimTrailingEmptyLines(*text);
}

void TmuxTerminalBridge::sendText(const std::string& tty, TerminalKind kind,
                                  const std::string& text, bool submit) {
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
    for (std::size_t at = 0; at < bytes.size(); at += kMaxSendChunk) {
        auto chunk = bytes.substr(at, kMaxSendChunk);
        std::vector<std::string> arguments{"send-keys", "-t", *pane, "-H"};
        arguments.reserve(arguments.size() + chunk.size());
        for (unsigned char byte : chunk) {
            std::string code;
            appendHexByte(code, byte, HexCase::lower);
            arguments.push_back(std::move(code));
        }
        if (!runTmux(std::move(arguments)))
            return;
    }
}

} // namespace zelto
