#include "host/base/ProcessUser.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace zelto {

std::optional<std::string> processUserName() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_name || !*found->pw_name)
        return std::nullopt;
    return std::string(found->pw_name);
}

} // namespace zelto
