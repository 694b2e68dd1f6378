#pragma once
// The decisions of the account services that need no system: which password-database entries
// are listed as accounts and under which name, in which order, how a picture is sized, how the
// values of directory-style text and hexadecimal dumps are read, and which login session belongs
// to a user. Pure functions, any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/PasswordDatabase.h"
#include "host/platform/ImageTranscoder.h"
#include "host/platform/LoginSessions.h"
#include "host/services/system/UserSessionManager.h"
#include "kit/base/Bytes.h"

namespace zelto {

// Regular people's accounts: system accounts sit below this range and "nobody" above it.
inline constexpr std::uint32_t kFirstListedUid = 1000;
inline constexpr std::uint32_t kLastListedUid = 59999;
// The longest side of an account picture, and the largest picture PNG handed out.
inline constexpr int kAvatarSide = 256;
inline constexpr std::size_t kAvatarMaxBytes = 262144;

// Whether the entry is a person who can log in: uid in the listed range, a name that does not
// begin with "_", and a login shell other than nologin or false.
bool isListedAccount(const PasswdEntry& entry);
// The person's name from the first comma-separated field of the GECOS text, else the login name.
std::string fullNameOf(const PasswdEntry& entry);
// Active accounts first; then by login name in byte order ("Zoe" before "adam"). Stable.
void sortAccounts(std::vector<UserSessionManager::Account>& accounts);

// The value printed for `key` in directory-tool style output: "Key: value" on one line, or a line
// "Key:" followed by the value on the next line. White space around the value is trimmed.
std::optional<std::string> parseDirectoryValue(std::string_view output, std::string_view key);
// Bytes from a hexadecimal dump; characters other than hex digits are skipped, an unpaired last
// digit is dropped; nothing when no whole byte results.
std::optional<Bytes> dataFromHex(std::string_view text);
// The "Icon=" path of an AccountsService user file, or nothing.
std::optional<std::string> accountsServiceIcon(std::string_view userFile);

// A picture's size after fitting its longer side into kAvatarSide; smaller pictures keep theirs.
ImageTranscoder::Size avatarSize(ImageTranscoder::Size picture);

// The session of `uid` that its screen shows: one on seat0 first, then one on any seat, then any
// session of that user. Nothing when the user has none.
std::optional<std::string> sessionOf(const std::vector<LoginSessions::Session>& sessions,
                                     std::uint32_t uid);
// The graphical session of `uid` that a switch brings to the screen: one on a seat (seat0 first).
std::optional<std::string> seatSessionOf(const std::vector<LoginSessions::Session>& sessions,
                                         std::uint32_t uid);

} // namespace zelto
