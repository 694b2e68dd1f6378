#pragma once
// Where received files go and under which name: the user's download folder (the XDG download
// directory, else ~/Downloads) and the first free name for an offered one ("report.pdf",
// "report 2.pdf", "report 3.pdf", ...). The name is claimed by creating the file exclusively, so
// two uploads never share a file and nothing already in the folder (a file, a folder, a symbolic
// link, dangling or not) is ever opened or followed.
//
// Stateless; called on the file engine's receive queue.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zelto {

struct NameParts {
    std::string base;
    std::string extension; // without the dot; empty when the name has none
};

// The path-extension rule: the extension is the text after the last dot, unless that dot begins
// the name or ends it ("archive.tar.gz" -> "archive.tar" + "gz", ".profile" -> ".profile" + "").
NameParts splitExtension(std::string_view name);

// The offered name with every "/" and NUL replaced by "_"; nothing else changes.
std::string safeFileName(std::string_view offered);

// The n-th candidate for a taken name: "base n.ext", or "base n" without an extension.
std::string numberedName(const NameParts& parts, unsigned n);

// XDG_DOWNLOAD_DIR from user-dirs.dirs in the configuration folder ($XDG_CONFIG_HOME when
// absolute, else ~/.config), when it names "$HOME/..." or an absolute path; else ~/Downloads.
std::filesystem::path userDownloadFolder();
// The same rule for a given home folder and the text of user-dirs.dirs, if there is one.
std::filesystem::path downloadFolderFrom(const std::filesystem::path& home,
                                         const std::optional<std::string>& userDirs);

struct CreatedFile {
    int fd = -1; // open for writing, close-on-exec
    std::filesystem::path path;
};

// Creates a new empty file in `folder` (which must exist) under the first free name for
// `offeredName`: the safe name, then numbered names from 2 to 99999, then the base, "-", a fresh
// UUID and the extension. Throws std::system_error when a name cannot be created for any reason
// other than being taken.
CreatedFile createFreeFile(const std::filesystem::path& folder, std::string_view offeredName);

} // namespace zelto
