#pragma once
// Where received files go and under which name: the user's download folder (the XDG download
// directory, else ~/Downloads), the hidden temporary name a file is received under, and the first
// free name for an offered one ("report.pdf", "report 2.pdf", "report 3.pdf", ...), which the file
// gets only once its digest matched. Names are claimed without ever replacing anything: the
// temporary file is created exclusively, and the final name is given by a rename that fails on
// any existing entry (a file, a folder, a symbolic link, dangling or not), so two uploads never
// share a file and nothing already in the folder is opened, followed or overwritten. A file under
// a final name is therefore always one whose digest matched; a host that stops mid-upload leaves
// only temporary names, removed at the next start.
//
// Stateless; called on the file engine's receive queue.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zelto {

struct NameParts {
    std::string base;
    std::string extension; // without the dot; empty when the name has none
};

// The path-extension rule: the extension is the text after the last dot, unless that dot begins
// the name or ends it ("archive.tar.gz" -> "archive.tar" + "gz", ".profile" -> ".profile" + "").
NameParts splitExtension(std::string_view name);

// The offered name with every "/", NUL, other control character (C0, DEL, C1, so CR and LF too)
// and bidirectional control (U+202A-U+202E, U+2066-U+2069) replaced by "_"; nothing else
// changes. A file manager would otherwise show "a<U+202E>txt.exe" as "aexe.txt".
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
    int fd = -1; // open for reading and writing, close-on-exec
    std::filesystem::path path;
};

// Creates a new empty file in `folder` (which must exist) under a fresh hidden temporary name
// (".zelto-upload-<UUID>.part"). Throws std::system_error when it cannot be created.
CreatedFile createUploadFile(const std::filesystem::path& folder);
// Whether `name` is such a temporary name.
bool isUploadTemporaryName(std::string_view name);

// Renames `file` (in `folder`) to the first free name for `offeredName`: the safe name, then
// numbered names from 2 to 99999, then the base, "-", a fresh UUID and the extension. Returns the
// new path. Throws std::system_error when no name can be given for any reason other than being
// taken; `file` is then where it was.
std::filesystem::path claimFreeName(const std::filesystem::path& folder,
                                    const std::filesystem::path& file,
                                    std::string_view offeredName);

// Removes the temporary files of uploads a stopped host left in `folder`; what it removed.
// Nothing but regular files under the temporary names is touched.
std::vector<std::filesystem::path> removeLeftoverUploads(const std::filesystem::path& folder);

} // namespace zelto
