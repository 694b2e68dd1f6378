#pragma once
// The account the host process runs as, from the password database.
#include <optional>
#include <string>

namespace zelto {

// The login name of the process's effective user; nullopt when the database has no entry for it
// (a container with a bare uid, for example) or the name is empty.
std::optional<std::string> processUserName();

} // namespace zelto
