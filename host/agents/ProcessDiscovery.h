#pragma once
// Finds coding agents the user started by hand in a terminal, outside the host: every process is
// read from /proc (no program is started), those that own a terminal and whose command line names a
// known agent are kept, and each gets an identifier derived from its process id and terminal, so it
// keeps the same one from scan to scan and across restarts of the host. Also looks up the working
// folders of given processes.
//
// The listing reads what ps would print (its terminal and command columns), so the recognition
// rules see the same text (the tests parse ps's and lsof's output to check that). The
// recognition rules are pure functions.
//
// Threads: `scan` and `cwdByPID` run synchronously on the caller's queue (the agent registry's
// reader); the only shared state is the process-wide ProcessTable::UserProcessScan behind
// `readProcessList(true)`, which serialises its passes. The rest are pure functions, any thread.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/Uuid.h"
#include "kit/models/AgentCatalog.h"

namespace zelto::ProcessDiscovery {

// One row of `ps -axo pid=,tty=,command=`.
struct PSRow {
    std::int32_t pid = 0;
    std::string tty;     // as printed: "pts/3", "?"
    std::string command; // the rest of the line, inner spaces kept
    friend bool operator==(const PSRow&, const PSRow&) = default;
};

// One row of the recognition table; the first matching row wins.
struct AgentPattern {
    std::vector<std::string> binaries; // lower-case executable names
    std::vector<std::string> modules;  // names run as `python -m <module>`
    std::string name;
};
const std::vector<AgentPattern>& patterns();

// The agent's display name for a command line and its executable, or nullopt for no agent.
std::optional<std::string> classify(std::string_view command,
                                    std::optional<std::string_view> execPath);
// The MD5 digest of "zelto-external:<pid>:<tty or ->" as the 16 bytes of a UUID.
Uuid stableID(std::int32_t pid, const std::optional<std::string>& tty);

// The agents among the rows, in row order: rows of `ownPID`, of an excluded pid, without a
// terminal or on an excluded terminal are left out, as is a second row with the same identifier.
// Terminals become "/dev/" paths. `terminal`, `adoptable` and `cwd` are left for the caller.
std::vector<ExternalAgent> agentsFrom(const std::vector<PSRow>& rows,
                                      const std::map<std::int32_t, std::string>& execByPID,
                                      std::int32_t ownPID,
                                      const std::set<std::string>& excludingTTYs,
                                      const std::set<std::int32_t>& excludingPIDs);

// What ps prints as a process's command from its /proc command line (the arguments, each ended
// by a NUL byte), its name and state: the arguments joined by single spaces, a line feed as a
// space, every other control character, byte of broken UTF-8 or unassigned character as "?"; a
// process without arguments (a kernel thread, a zombie) as "[name]", a zombie followed by
// " <defunct>". Arguments read only in part (`cut`) lose the character the cut split and end in
// "…".
std::string commandText(std::string_view arguments, std::string_view name, char state,
                        bool cut = false);

// How much of each command line the listing reads: what the client shows of a command in a row,
// and far more than the recognition rules and a resumed session's id need (an executable, a
// module after "-m", an agent's name among the first arguments). A command line of megabytes
// would otherwise cost its size in every scan, and a handful of them would not fit in one
// message to a client.
inline constexpr std::size_t kCommandLineHead = 1024;

// Every process as `ps -axo pid=,tty=,command=` lists it (the command's first kCommandLineHead
// bytes of arguments), in process id order, and the executable name of each (as `ps -o comm=`).
// `onTerminalsOnly`: only the processes that own a terminal, the only ones that can be agents (the
// others' command lines are not read).
struct ProcessListing {
    std::vector<PSRow> rows;
    std::map<std::int32_t, std::string> execByPID;
};
ProcessListing readProcessList(bool onTerminalsOnly = false);

// Reads the process list and classifies every row (see agentsFrom); the host's own process is
// left out.
std::vector<ExternalAgent> scan(const std::set<std::string>& excludingTTYs,
                                const std::set<std::int32_t>& excludingPIDs);
// The working folders of those processes that can be read (from /proc/<pid>/cwd); an empty list
// reads nothing.
std::map<std::int32_t, std::string> cwdByPID(const std::vector<std::int32_t>& pids);

} // namespace zelto::ProcessDiscovery
