#pragma once
// Runs a script of ours inside kwin, which alone knows its windows: the text is written to a
// private temporary file, loaded through kwin's scripting service on the session bus, started,
// and unloaded (the file removed) once it has reported or the deadline passed. The script reports
// by calling `zeltoReport(text)`, which calls back over the bus into an object on this call's own
// connection; only kwin's own connection is listened to. An exception the script throws comes
// back as a KwinError with its message.
//
// Threads: any thread; each run has a connection of its own and waits for its report.
#include <chrono>
#include <string>

#include "host/platform/kde/KwinWayland.h"

namespace zelto {

// The text `body` passes to zeltoReport (the first call; a script that never calls it times out).
// Throws KwinError when kwin is not on the session bus, refuses the script, the script throws or
// it reports nothing in time.
std::string runKwinScript(const std::string& body,
                          std::chrono::milliseconds deadline = std::chrono::seconds(5));

} // namespace zelto
