/*
 * Answers the host identity questions by reading small text files at the configured paths on each
 * call, with a fallback for each. computerName and osVersion parse environment-style files through
 * lookupKey and unquote, and hardwareModel takes the trimmed contents of one file. Every returned
 * text passes through sanitizeUtf8.
 */
#include "host/platform/linux/LinuxHostIdentity.h"

#include <unistd.h>

#include <climits>
#include <optional>
#include <string_view>

#include "host/base/FileText.h"
#include "kit/base/AsciiText.h"
#include "kit/base/Utf8.h"

namespace zelto {
namespace {

// These files are a few hundred bytes; a cap keeps a strange file (or a FIFO) from costing much.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

std::optional<std::string> readSmallFile(const std::string& path) {
    return readFileTextIfReadable(path, kMaxFileBytes);
}

std::string_view trim(std::string_view s) {
    return trimAscii(s, kAsciiWhitespace);
}

// One value of an environment-style file (os-release, machine-info): shell-like quoting with
// double quotes (backslash escapes $ " \ `), single quotes (no escapes) or none (backslash escapes
// the next character).
std::string unquote(std::string_view raw) {
    std::string out;
    // Quoted values end at the first matching closing quote, and anything after it is ignored; an
    // unclosed quote takes the rest. Example: "Lab \"B\" PC" gives Lab "B" PC, while single quotes
    // keep every backslash.
    if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
        const char quote = raw.front();
        for (std::size_t i = 1; i < raw.size(); ++i) {
            const char c = raw[i];
            if (c == quote)
                break;
            if (quote == '"' && c == '\\' && i + 1 < raw.size() &&
                std::string_view("$\"\\`").find(raw[i + 1]) != std::string_view::npos) {
                out += raw[++i];
                continue;
            }
            out += c;
        }
        return out;
    }
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // Unquoted values: a backslash keeps the next character, whatever it is, and a trailing
        // lone backslash stays.
        if (raw[i] == '\\' && i + 1 < raw.size()) {
            out += raw[++i];
            continue;
        }
        out += raw[i];
    }
    return out;
}

// The value of the last assignment to `key`, or nullopt.
std::optional<std::string> lookupKey(const std::string& text, std::string_view key) {
    std::optional<std::string> found;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string_view line = trim(std::string_view(text).substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#')
            continue;
        const std::size_t eq = line.find('=');
        // Keys are compared after trimming, so "PRETTY_NAME = x" matches. Later matching lines
        // overwrite earlier ones.
        if (eq == std::string_view::npos || trim(line.substr(0, eq)) != key)
            continue;
        found = unquote(trim(line.substr(eq + 1)));
    }
    return found;
}

} // namespace

LinuxHostIdentity::LinuxHostIdentity() : LinuxHostIdentity(LinuxHostIdentityPaths{}) {}

// An empty HostnameSource is replaced by kernelHostname.
LinuxHostIdentity::LinuxHostIdentity(LinuxHostIdentityPaths paths, HostnameSource hostname)
    : paths_(std::move(paths)), hostname_(hostname ? std::move(hostname) : kernelHostname) {}

std::string LinuxHostIdentity::computerName() const {
    if (auto info = readSmallFile(paths_.machineInfo)) {
        // An empty PRETTY_HOSTNAME counts as unset and falls through to the kernel host name.
        if (auto pretty = lookupKey(*info, "PRETTY_HOSTNAME"); pretty && !pretty->empty())
            return sanitizeUtf8(*pretty);
    }
    return sanitizeUtf8(hostname_());
}

std::string LinuxHostIdentity::hardwareModel() const {
    if (auto product = readSmallFile(paths_.productName)) {
        const std::string_view model = trim(*product);
        if (!model.empty())
            return sanitizeUtf8(model);
    }
    return kFallbackHostName;
}

std::string LinuxHostIdentity::osVersion() const {
    for (const auto& path : paths_.osRelease) {
        auto release = readSmallFile(path);
        if (!release)
            continue;
        if (auto pretty = lookupKey(*release, "PRETTY_NAME"); pretty && !pretty->empty())
            return sanitizeUtf8(*pretty);
        // Only the first readable file is consulted: if it lacks PRETTY_NAME, the later paths are
        // not tried.
        break;
    }
    return "Linux";
}

std::string LinuxHostIdentity::kernelHostname() {
    char name[HOST_NAME_MAX + 1] = {};
    // The zeroed buffer, with a length one short of its size, keeps a terminating NUL even when
    // the name is cut off.
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

} // namespace zelto
