#pragma once
// The end of the display server the application's windows are on: the Wayland compositor or the X
// server went away, as it does when the desktop session ends or the compositor crashes. Qt's
// platform plugins meet a broken display connection with a warning and end the process from
// inside Qt straight after it (`_exit(1)` on Wayland, `exit(1)` on X11), on whichever thread
// read the connection. The warning passes through the message handler first: the one moment the
// host can still tell its clients why it is going.
//
// The handler installed by Guard recognises that warning, runs the orderly end it was given on a
// thread of its own (the thread it is called on may be the main thread, which the orderly end
// must never wait for), waits for it up to a deadline, and ends the process with status 0 before
// Qt can end it with 1. Every other message goes on to the handler that was installed before.
//
// Threads: Guard on the main thread, around the application's life; the handler runs on any.
#include <QString>
#include <QtGlobal>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace zelto::DisplayLoss {

// What went away, in words for the log ("the Wayland compositor went away"), when `message` is a
// platform plugin's report of a broken display connection; nothing for any other message.
std::optional<std::string> cause(QtMsgType type, const QString& message);

class Guard {
public:
    // `orderlyEnd` is called at most once per process, with the cause; the process then exits
    // with status 0, also when `orderlyEnd` has not returned within `deadline`.
    Guard(std::function<void(const std::string& cause)> orderlyEnd,
          std::chrono::milliseconds deadline);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};

} // namespace zelto::DisplayLoss
