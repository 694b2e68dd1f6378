#pragma once
// Readers of what ps and lsof print, the references the tests hold the host's own readings of
// /proc against (the host itself runs neither).
//
// Threads: none of their own; callable from any thread.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "host/agents/ProcessDiscovery.h"
#include "host/services/scan/ServiceListing.h"

namespace zelto::ToolOutput {

// The rows of `ps -axo pid=,tty=,command=`; malformed lines are skipped one by one.
std::vector<ProcessDiscovery::PSRow> parsePS(std::string_view output);
// `ps -o pid=,comm= -p ...`: process id to executable; a later line of the same id wins.
std::map<std::int32_t, std::string> parseComm(std::string_view output);
// The field output of `lsof -a -d cwd -Fn -p ...`: process id to working folder.
std::map<std::int32_t, std::string> parseLsofCwd(std::string_view output);

// The listeners of the whole `lsof -nP -iTCP -sTCP:LISTEN` output (its first line is the
// heading), one per port, sorted by port. Sockets bound to one other address only are left out.
// On one port a socket on every address wins over loopback ones (the first such row wins), and
// among loopback sockets the last row wins. Output that is not UTF-8 gives nothing.
std::vector<ServiceListener> parseLsofListeners(std::string_view output);

} // namespace zelto::ToolOutput
