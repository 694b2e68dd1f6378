#pragma once
// Where received files go and under which name: the user's download folder (the XDG download
// directory, else ~/Downloads), the file a download is received in, and the first free name for an
// offered one ("report.pdf", "report 2.pdf", "report 3.pdf", ...), which the file gets only once
// its digest matched.
//
// A file is received without a name (O_TMPFILE) where the folder's file system allows it, so
// nothing of it is visible, and nothing is left behind when the host stops mid-upload. Elsewhere
// it is received under a hidden temporary name of the host's exact form
// (".zelto-upload-<UUID>.part", created exclusively), and handled only through its descriptor:
// whatever another program puts at that name later is never taken for the upload.
//
// The final name is given by a hard link from the open descriptor that fails on any existing
// entry (a file, a folder, a symbolic link, dangling or not), so two uploads never share a file
// and nothing already in the folder is opened, followed or overwritten. A file under a final name
// is therefore always one whose digest matched; a host that stops mid-upload leaves at most
// temporary names of the exact form, removed at the next start.
//
// Threads: stateless, without a lock; called on the file engine's receive queue ("zelto.files").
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
    // The hidden temporary name; empty for a file without a name.
    std::filesystem::path path;
};

enum class UploadFileForm {
    unnamedWhereOffered, // without a name, or under a temporary one where the file system has none
    named,               // always under a temporary name
};

// Creates a new empty file in `folder` (which must exist) to receive an upload: without a name
// where the file system offers that (and `form` allows it), else under a fresh hidden temporary
// name. Throws std::system_error when it cannot be created.
CreatedFile createUploadFile(const std::filesystem::path& folder,
                             UploadFileForm form = UploadFileForm::unnamedWhereOffered);
// Whether `name` is a temporary name of the exact form the host gives: ".zelto-upload-", an
// upper-case canonical UUID, ".part". A user's ".zelto-upload-my notes.part" is not one.
bool isUploadTemporaryName(std::string_view name);

// Gives the file open as `file.fd` (created in `folder`) the first free name for `offeredName`:
// the safe name, then numbered names from 2 to 99999, then the base, "-", a fresh UUID and the
// extension; a temporary name it had is removed, if it still names this file. Returns the new
// path. Throws std::system_error when no name can be given for any reason other than being taken;
// the file then keeps the names it had.
std::filesystem::path claimFreeName(const std::filesystem::path& folder, const CreatedFile& file,
                                    std::string_view offeredName);

// Ends an upload file that is not kept: closes it, and removes its temporary name if it still names
// this file.
void discardUploadFile(CreatedFile& file);

// Removes the temporary files of uploads a stopped host left in `folder`; what it removed.
// Nothing but regular files under temporary names of the exact form is touched.
std::vector<std::filesystem::path> removeLeftoverUploads(const std::filesystem::path& folder);

} // namespace zelto
