/*
 * Looks up password-database rows through the reentrant getpw* calls, copying each row into a
 * PasswdEntry of owned strings. Each call builds its own buffer. lookUp retries with a doubled
 * buffer on ERANGE. Walking every entry goes through the process-wide setpwent/getpwent_r cursor,
 * held under one static mutex for the whole walk. expandTilde resolves a named user through
 * passwdEntryNamed.
 */
#include "host/base/PasswordDatabase.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>

#include "host/base/Guarded.h"

namespace zelto {
namespace {

// Past this an entry is taken for broken rather than long.
constexpr std::size_t kMaxBuffer = 1u << 20;

std::vector<char> initialBuffer() {
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when the limit is indeterminate; the buffer then starts at 16384 bytes.
    return std::vector<char>(size > 0 ? static_cast<std::size_t>(size) : 16384);
}

PasswdEntry entryFrom(const passwd& row) {
    const auto text = [](const char* field) { return std::string(field ? field : ""); };
    return PasswdEntry{text(row.pw_name), row.pw_uid, text(row.pw_gecos), text(row.pw_dir),
                       text(row.pw_shell)};
}

// One reentrant lookup: `call(entry, buffer, size, result)` as getpw*_r take them; the buffer
// doubles while the entry does not fit.
template <class Call> std::optional<PasswdEntry> lookUp(Call call) {
    std::vector<char> buffer = initialBuffer();
    for (;;) {
        passwd entry{};
        passwd* result = nullptr;
        const int rc = call(&entry, buffer.data(), buffer.size(), &result);
        // Doubling stops once the buffer reaches kMaxBuffer: from 16384 that takes six doublings
        // to 1 MiB, after which an ERANGE falls through and returns nothing.
        if (rc == ERANGE && buffer.size() < kMaxBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // An rc of 0 with a null result means no such entry; for getpwent_r it ends the loop in
        // allPasswdEntries.
        if (rc != 0 || result == nullptr)
            return std::nullopt;
        return entryFrom(*result);
    }
}

Mutex& cursorMutex() {
    static Mutex m;
    return m;
}

} // namespace

std::optional<PasswdEntry> passwdEntryOfUid(uid_t uid) {
    return lookUp([uid](passwd* entry, char* buffer, std::size_t size, passwd** result) {
        return ::getpwuid_r(uid, entry, buffer, size, result);
    });
}

std::optional<PasswdEntry> passwdEntryNamed(const std::string& name) {
    return lookUp([&name](passwd* entry, char* buffer, std::size_t size, passwd** result) {
        return ::getpwnam_r(name.c_str(), entry, buffer, size, result);
    });
}

std::vector<PasswdEntry> allPasswdEntries() {
    LockGuard lock(cursorMutex());
    std::vector<PasswdEntry> entries;
    ::setpwent();
    while (auto entry = lookUp([](passwd* row, char* buffer, std::size_t size, passwd** result) {
               return ::getpwent_r(row, buffer, size, result);
           }))
        entries.push_back(std::move(*entry));
    ::endpwent();
    return entries;
}

std::string expandTilde(std::string_view path, const std::string& home) {
    if (path.empty())
        return home;
    if (path[0] != '~')
        return std::string(path);
    const auto slash = path.find('/');
    const std::string_view user =
        path.substr(1, slash == std::string_view::npos ? slash : slash - 1);
    const std::string_view rest = slash == std::string_view::npos ? "" : path.substr(slash);
    if (user.empty())
        return home + std::string(rest);
    if (auto entry = passwdEntryNamed(std::string(user)))
        return entry->home + std::string(rest);
    return std::string(path);
}

} // namespace zelto
