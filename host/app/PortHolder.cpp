#include "host/app/PortHolder.h"

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <vector>

#include "host/base/FileText.h"

namespace zelto::PortHolder {

namespace {

// The program name every build of the host runs under.
constexpr std::string_view kHostProgram = "zelto-host";
constexpr std::string_view kListenState = "0A";

std::string fileText(const std::filesystem::path& path) {
    return readFileTextIfReadable(path).value_or("");
}

// The process that has the socket `inode` open, by its name; only processes this one may inspect
// (its own user's, or every one for root) are found.
std::optional<std::string> programHolding(unsigned long inode) {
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
            return comm;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<PortListener> listenerIn(std::string_view table, std::uint16_t port) {
    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line); // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string field; f.size() < 10 && fields >> field;)
            f.push_back(field);
        if (f.size() < 10 || f[3] != kListenState)
            continue;
        const auto colon = f[1].rfind(':');
        if (colon == std::string::npos)
            continue;
        try {
            if (std::stoul(f[1].substr(colon + 1), nullptr, 16) != port)
                continue;
            return PortListener{static_cast<uid_t>(std::stoul(f[7])), std::stoul(f[9])};
        } catch (const std::exception&) {
            continue;
        }
    }
    return std::nullopt;
}

PortUse classify(const std::optional<PortListener>& listener, uid_t self,
                 const std::optional<std::string>& program) {
    if (!listener)
        return PortUse::free;
    if (program != kHostProgram)
        return PortUse::anotherProgram;
    return listener->uid == self ? PortUse::thisUsersHost : PortUse::anotherUsersHost;
}

PortUse current(std::uint16_t port) {
    std::optional<PortListener> listener;
    for (const char* table : {"/proc/net/tcp6", "/proc/net/tcp"}) {
        listener = listenerIn(fileText(table), port);
        if (listener)
            break;
    }
    std::optional<std::string> program;
    if (listener)
        program = programHolding(listener->inode);
    return classify(listener, ::getuid(), program);
}

} // namespace zelto::PortHolder
