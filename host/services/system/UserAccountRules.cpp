/*
 * Pure rules behind the account services: which password-database entries are listed and under
 * which name, their order, the size an account picture is scaled to, and which login session
 * belongs to a uid. The text readers split their input with nonEmptyLines and trim with trimBlank,
 * so carriage returns and tabs around values never reach callers. Nothing here touches the system;
 * callers pass in the entries, command output, file text or session list they gathered.
 */
#include "host/services/system/UserAccountRules.h"

#include <algorithm>
#include <cmath>

#include "kit/base/AsciiText.h"

namespace zelto {
namespace {

// Every ASCII white-space byte but the line break the text is split at.
std::string_view trimBlank(std::string_view s) {
    return trimAscii(s, " \t\v\f\r");
}

// Returns views into `text`, split at each line feed, with empty lines dropped: "a\n\nb\n" gives
// "a" and "b". A line of only blanks is kept because nothing is trimmed here. The views are valid
// only while the viewed text lives.
std::vector<std::string_view> nonEmptyLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty())
            lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

} // namespace

bool isListedAccount(const PasswdEntry& entry) {
    if (entry.uid < kFirstListedUid || entry.uid > kLastListedUid)
        return false;
    if (entry.name.empty() || entry.name.front() == '_')
        return false;
    // Only the last path part is compared, so "/usr/sbin/nologin" and "/bin/false" are both
    // refused. An empty shell yields an empty base and is listed.
    const auto slash = entry.shell.rfind('/');
    const std::string_view base = slash == std::string::npos
                                      ? std::string_view(entry.shell)
                                      : std::string_view(entry.shell).substr(slash + 1);
    return base != "nologin" && base != "false";
}

std::string fullNameOf(const PasswdEntry& entry) {
    // find returns npos when there is no comma, and substr then keeps the whole text. "Ada
    // Lovelace,,," gives "Ada Lovelace"; a blank or empty first field falls back to the login
    // name.
    const auto name = trimBlank(std::string_view(entry.gecos).substr(0, entry.gecos.find(',')));
    return name.empty() ? entry.name : std::string(name);
}

void sortAccounts(std::vector<UserSessionManager::Account>& accounts) {
    std::stable_sort(accounts.begin(), accounts.end(), [](const auto& a, const auto& b) {
        if (a.isActive != b.isActive)
            return a.isActive;
        return a.username < b.username; // std::string compares bytes: code-point order in UTF-8
    });
}

std::optional<std::string> parseDirectoryValue(std::string_view output, std::string_view key) {
    const std::string sameLine = std::string(key) + ": ";
    // The "Key: value" form is searched for anywhere in the output first. When the rest of that
    // line is empty, the next non-empty line becomes the value.
    if (const auto at = output.find(sameLine); at != std::string_view::npos) {
        const auto rest = output.substr(at + sameLine.size());
        for (auto line : nonEmptyLines(rest)) {
            // The first non-empty line, as it stands; blank-only lines trim to nothing.
            return std::string(trimBlank(line));
        }
        return std::nullopt;
    }
    const std::string nextLine = std::string(key) + ":";
    const auto lines = nonEmptyLines(output);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Only the line-ending form is left here: a line starting with "Key:" whose value is the
        // next non-empty line. A key on the last line gives nothing.
        if (lines[i].substr(0, nextLine.size()) != nextLine)
            continue;
        if (i + 1 == lines.size())
            return std::nullopt;
        return std::string(trimBlank(lines[i + 1]));
    }
    return std::nullopt;
}

std::optional<Bytes> dataFromHex(std::string_view text) {
    Bytes bytes;
    int high = -1;
    for (char c : text) {
        const int v = hexDigitValue(c);
        if (v < 0)
            continue;
        // Digits pair up across skipped characters: "0a 1b c" gives 0x0A and 0x1B, and the lone
        // trailing c is dropped.
        if (high < 0) {
            high = v;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (bytes.empty())
        return std::nullopt;
    return bytes;
}

std::optional<std::string> accountsServiceIcon(std::string_view userFile) {
    for (auto line : nonEmptyLines(userFile)) {
        line = trimBlank(line);
        // Lines are trimmed before the prefix test, so an indented "Icon=" counts. The first such
        // line decides, and an empty value gives nothing even if a later line has one.
        if (line.substr(0, 5) == "Icon=") {
            const auto value = trimBlank(line.substr(5));
            if (value.empty())
                return std::nullopt;
            return std::string(value);
        }
    }
    return std::nullopt;
}

ImageTranscoder::Size avatarSize(ImageTranscoder::Size picture) {
    const int longer = std::max(picture.width, picture.height);
    if (longer <= kAvatarSide)
        return picture;
    // Worked: 1024x512 scales by 0.25 to 256x128. 3000x2 scales by about 0.0853; its height rounds
    // to 0, and max keeps it at 1.
    const double scale = static_cast<double>(kAvatarSide) / longer;
    // std::round rounds halves away from zero.
    return {std::max(1, static_cast<int>(std::round(scale * picture.width))),
            std::max(1, static_cast<int>(std::round(scale * picture.height)))};
}

std::optional<std::string> seatSessionOf(const std::vector<LoginSessions::Session>& sessions,
                                         std::uint32_t uid) {
    const LoginSessions::Session* best = nullptr;
    for (const auto& s : sessions) {
        if (s.uid != uid || s.seat.empty())
            continue;
        // A seat0 session returns at once. Otherwise the first session on another seat, in list
        // order, is kept as the fallback.
        if (s.seat == "seat0")
            return s.id;
        if (!best)
            best = &s;
    }
    if (best)
        return best->id;
    return std::nullopt;
}

std::optional<std::string> sessionOf(const std::vector<LoginSessions::Session>& sessions,
                                     std::uint32_t uid) {
    if (auto id = seatSessionOf(sessions, uid))
        return id;
    // Reached only when the user has no session on any seat; returns the first of the user's
    // sessions in list order.
    for (const auto& s : sessions)
        if (s.uid == uid)
            return s.id;
    return std::nullopt;
}

} // namespace zelto
