#pragma once
// The bridge to agents running in terminal tabs outside the host: it lists the terminal device
// (tty) of every tab it can reach, reads the text one tab shows, and types text or raw input into
// it. A tab is always addressed by its tty. Built disabled, it answers every request with an empty
// map, nullopt or no action. A bridge reports the one failure a user must act on through the
// OnError it is made with (the host sends it to every client as an `error`).
//
// Threads: no lock around the work; every call runs on the caller's thread and blocks it until
// the terminal has answered (the registry's queue maps and sends, bridged sessions' queues read),
// so several calls may run at once. OnError is called on the thread of the call that failed.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kit/base/Bytes.h"
#include "kit/models/AgentCatalog.h"
#include "kit/models/WireError.h"

namespace zelto {

class TerminalBridge {
public:
    // Called at most once per process.
    using OnError = std::function<void(const WireError&)>;
    // How the host makes its bridge: enabled or not by the host's configuration, and where its
    // failure goes.
    using Factory = std::function<std::shared_ptr<TerminalBridge>(bool enabled, OnError)>;

    virtual ~TerminalBridge() = default;

    virtual bool isEnabled() const = 0;

    // Every reachable tab's tty ("/dev/pts/3") and the kind of terminal that shows it.
    virtual std::map<std::string, TerminalKind> mapTerminals() = 0;
    // The text the tab shows; the empty text for a tty no tab has; nullopt when the terminal
    // could not be asked (or for `unknown`).
    virtual std::optional<std::string> readContents(const std::string& tty, TerminalKind kind) = 0;
    // Types the text into the tab, followed by Return when `submit` is true.
    virtual void sendText(const std::string& tty, TerminalKind kind, const std::string& text,
                          bool submit) = 0;
    // Sends the bytes as terminal input, control bytes included; empty input does nothing.
    virtual void sendRaw(const std::string& tty, TerminalKind kind, const Bytes& data) = 0;
};

} // namespace zelto
