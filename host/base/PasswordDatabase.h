#pragma once
// Lookups in the system's password database (files, LDAP, systemd-userdb: whatever NSS is set
// to), with a buffer that grows until a long entry fits.
//
// Threads: any thread; each call may block on a directory service. Walking every entry holds a
// process-wide lock, since the database's cursor is shared by the whole process.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/HostSupportPaths.h"

namespace zelto {

// One row of the password database; a field the database leaves unset is empty.
struct PasswdEntry {
    std::string name;
    std::uint32_t uid = 0;
    std::string gecos;
    std::string home;
    std::string shell;
};

// The entry of `uid`, or nothing when the database has none (a container's bare uid) or fails.
std::optional<PasswdEntry> passwdEntryOfUid(uid_t uid);
// The entry of login name `name`, or nothing.
std::optional<PasswdEntry> passwdEntryNamed(const std::string& name);
// Every entry, in the database's order; the entries read so far when a read fails.
std::vector<PasswdEntry> allPasswdEntries();

// A path a person typed, with a leading tilde read as a shell reads it: "~" and "~/x" are in
// `home`, "~name" and "~name/x" in that user's home folder; a user the database does not know
// leaves the path as it stands, as does a tilde anywhere but first. "" is `home` too (an unset
// folder is the home folder).
std::string expandTilde(std::string_view path,
                        const std::string& home = HostSupportPaths::homeFolder().string());

} // namespace zelto
