/*
 * Returns the effective uid's login name from the password database, nullopt when missing or
 * empty.
 */
#include "host/base/ProcessUser.h"

#include <unistd.h>

#include "host/base/PasswordDatabase.h"

namespace zelto {

std::optional<std::string> processUserName() {
    auto entry = passwdEntryOfUid(::geteuid());
    if (!entry || entry->name.empty())
        return std::nullopt;
    return std::move(entry->name);
}

} // namespace zelto
