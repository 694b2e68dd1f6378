#pragma once
// Who owns the console: the user whose graphical session is on screen. The connection server holds
// the session port only while that user is the one this process runs as, and the runtime sends a
// fresh user list whenever it changes.
//
// Threads: `consoleUser` and `observe` from any thread; the change handler runs on the source's
// own watcher thread ("zelto.console" on Linux) and hops to its owner's queue itself.
#include <functional>
#include <optional>
#include <string>

namespace zelto {

class ConsoleUserSource {
public:
    // Receives the new console user (nullopt: nobody, e.g. a login screen).
    using ChangeHandler = std::function<void(const std::optional<std::string>&)>;

    virtual ~ConsoleUserSource() = default;

    // The console user's short login name, or nullopt when nobody owns the console (no session,
    // a greeter, an empty name). Synchronous, callable from any thread, never fails.
    virtual std::optional<std::string> consoleUser() const = 0;

    // Installs `onChange`, replacing any earlier handler (an empty function removes it). From then
    // on the handler runs on the source's own watcher thread each time the answer of consoleUser()
    // changes, with the new answer; it must hop to its owner's queue itself. A source that cannot
    // watch the system stays silent: the handler is simply never called.
    virtual void observe(ChangeHandler onChange) = 0;
};

} // namespace zelto
