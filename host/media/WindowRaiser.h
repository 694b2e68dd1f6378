#pragma once
// Bringing a streamed application forward before input reaches it: activating its process and
// taking its windows out of the minimised state. Stateless; the stream session decides when.
//
// Threads: `activate` runs at once when called on the main thread, else is posted to it;
// `unminimize` and `raise` run on the calling thread (`raise` is what the session posts to the
// main thread before input).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/base/MainExecutor.h"
#include "host/platform/WindowControl.h"

namespace zelto::WindowRaiser {

// Activates the process's most recent window; nothing when no such process has windows.
void activate(const std::shared_ptr<WindowControl>& windows, MainExecutor& mainThread,
              std::int32_t pid);

// Restores the process's window titled `title` (white space and line breaks at either end do not
// count); with no title, or no window bearing it, restores every minimised window of the process.
// The window number is not consulted.
void unminimize(WindowControl& windows, std::int32_t pid, const std::string& title);

// The raise before input, on the main thread: nothing when the process is already frontmost;
// else, for a pid of 1 or more, un-minimise (when a window is known) and activate.
void raise(const std::shared_ptr<WindowControl>& windows, MainExecutor& mainThread,
           std::int32_t pid, std::optional<std::uint32_t> windowID, const std::string& title);

} // namespace zelto::WindowRaiser
