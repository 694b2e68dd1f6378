/*
 * Finds who listens on a TCP port from the kernel's /proc files. holding() looks for the port in
 * the IPv6 table, then the IPv4 table. It follows the socket's inode to a process through the
 * /proc/<pid>/fd links, then classifies the result by program name and owner uid. A file that
 * cannot be read is treated as empty, so an unknown holder still yields a PortUse, with no program
 * or pid. Nothing is cached: every call reads /proc again.
 */
#include "host/app/PortHolder.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "host/base/FileText.h"
#include "host/base/ListeningTcpSockets.h"

namespace zelto::PortHolder {

namespace {

// The program name every build of the host runs under.
constexpr std::string_view kHostProgram = "zelto-host";

std::string fileText(const std::filesystem::path& path) {
    return readFileTextIfReadable(path).value_or("");
}

} // namespace

// Scans the descriptor links of every numeric /proc entry for "socket:[inode]". A process whose
// descriptors cannot be listed is skipped quietly. The first match wins, and its comm has its
// trailing newlines removed.
std::optional<HoldingProcess> processHolding(unsigned long inode) {
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = process.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code fdError;
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fdError)) {
            std::error_code linkError;
            if (std::filesystem::read_symlink(fd.path(), linkError).string() != wanted)
                continue;
            std::string comm = fileText(process.path() / "comm");
            while (!comm.empty() && comm.back() == '\n')
                comm.pop_back();
            return HoldingProcess{std::stoi(name), comm};
        }
    }
    return std::nullopt;
}

// The first parsed row on `port` is taken as the listener.
std::optional<PortListener> listenerIn(std::string_view table, std::uint16_t port) {
    for (const auto& socket : parseTcpTable(table))
        if (socket.port == port)
            return PortListener{static_cast<uid_t>(socket.uid), socket.inode};
    return std::nullopt;
}

// A listener whose program is unknown or is not zelto-host counts as another program. Only a
// zelto-host listener is split by uid into this user's host or another user's host.
PortUse classify(const std::optional<PortListener>& listener, uid_t self,
                 const std::optional<std::string>& program) {
    if (!listener)
        return PortUse::free;
    if (program != kHostProgram)
        return PortUse::anotherProgram;
    return listener->uid == self ? PortUse::thisUsersHost : PortUse::anotherUsersHost;
}

PortUse current(std::uint16_t port) {
    return holding(port).use;
}

PortHolding holding(std::uint16_t port) {
    std::optional<PortListener> listener;
    // The IPv4 table is read only when the IPv6 table has no row for the port.
    for (const char* table : {"/proc/net/tcp6", "/proc/net/tcp"}) {
        listener = listenerIn(fileText(table), port);
        if (listener)
            break;
    }
    PortHolding found;
    std::optional<HoldingProcess> process;
    if (listener)
        process = processHolding(listener->inode);
    if (process) {
        found.program = process->program;
        found.pid = process->pid;
    }
    found.use = classify(listener, ::getuid(), found.program);
    // For another uid, the user's name is looked up; if the lookup fails, the numeric uid stands
    // in, e.g. "1001".
    if (listener && listener->uid != ::getuid()) {
        passwd entry{};
        passwd* user = nullptr;
        std::vector<char> buffer(16384);
        ::getpwuid_r(listener->uid, &entry, buffer.data(), buffer.size(), &user);
        found.otherUser =
            user && user->pw_name ? std::string(user->pw_name) : std::to_string(listener->uid);
    }
    return found;
}

} // namespace zelto::PortHolder
