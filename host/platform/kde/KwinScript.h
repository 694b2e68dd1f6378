#pragma once
// Runs a script of ours inside kwin, which alone knows its windows: the text is written to a
// private temporary file, loaded through kwin's scripting service on the session bus under a name
// no other load of this process had, started, and unloaded (the file removed) once it has reported
// or the deadline passed. The script reports by calling `zeltoReport(text)`, which calls back over
// the bus into an object on this call's own connection; only kwin's own connection is listened to.
// An exception the script throws comes back as a KwinError with its message.
//
// kwin 5.27 numbers a loaded script by how many are loaded, so a number can be given while an
// older script still holds it, and the new script can then never be started. The host's scripts
// take turns (one loaded at a time, gone from kwin before the next), a number kwin already has a
// script object for is never run, and a script that could not be started is loaded again.
//
// Threads: any thread; each run has a connection of its own, and runs wait for one another.
#include <chrono>
#include <set>
#include <string>
#include <string_view>

#include "host/platform/kde/KwinWayland.h"

namespace zelto {

// The text `body` passes to zeltoReport; the body calls it before it ends (a call from a later
// callback is not waited for). Throws KwinError when kwin is not on the session bus, refuses the
// script, the script throws or nothing reports within `deadline` (three tries at most).
std::string runKwinScript(const std::string& body,
                          std::chrono::milliseconds deadline = std::chrono::seconds(5));

// The numbers of kwin's script objects among the children an introspection of their parent
// lists: kwin 5.x puts script N at "/N" (prefix ""), newer kwin at "/Scripting/ScriptN" (prefix
// "Script").
std::set<int> kwinScriptNumbers(std::string_view introspection, std::string_view prefix);

} // namespace zelto
