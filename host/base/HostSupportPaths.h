#pragma once
// The host's per-user data folder and the one way its JSON store files are written.
//
// The folder is $XDG_DATA_HOME/ZeltoHost when XDG_DATA_HOME is an absolute path, else
// ~/.local/share/ZeltoHost; a folder given in the configuration is used exactly as given.
// Created folders get 0700. Store files are replaced whole and atomically: the new content goes
// to a temporary file (created 0600) in the same folder, is synced, renamed over the old file, and
// the file is set to 0600. A file that exists but no longer decodes is first renamed aside to
// "<name>.corrupt-<seconds since 1970>", so a write never destroys what a person might recover;
// a store that finds its file so when it reads it at start sets it aside at once and says what
// that cost (setAsideAtStart), so nothing is lost without a word.
// Every store write reports its outcome to StoreHealth, and a failed one reaches standard error as
// well as the journal: a change the host cannot keep must not go unnoticed.
//
// Threads: stateless, any thread; `writeJSON` runs on the writing store's own queue (each file
// has one writer).
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "host/base/Log.h"
#include "kit/json/Json.h"

namespace zelto {

class HostSupportPaths {
public:
    using Path = std::filesystem::path;

    // The data folder cannot be written.
    class FolderError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // `override` unchanged when present, else the default data folder. Creates nothing.
    static Path directory(const std::optional<Path>& override);
    // $HOME, else the home folder of the password database, else "/".
    static Path homeFolder();

    // Creates the folder and any missing parents with 0700; leaves existing folders as they are.
    // Errors are ignored: later reads find nothing and later writes fail and are logged.
    static void ensure(const Path& folder);

    // Throws FolderError ("cannot write in the data folder <folder>: <reason>") unless a file can
    // be created in `folder` (one is made and removed again).
    static void requireWritable(const Path& folder);
    // Removes the temporary files that writes interrupted by a crash left in `folder`
    // (".<name>.json.XXXXXX"); they may hold copies of secrets. Returns what it removed.
    static std::vector<Path> removeLeftoverTemporaries(const Path& folder);

    // Writes `value` in the store form (sorted keys, indented) to `file`. An unencodable value
    // writes nothing and logs nothing; a failed write logs "host store write failed (%s): %s" on
    // Log::agent with the file name (journal and standard error), and leaves the previous content
    // in place. True when the file now holds the value.
    template <class T> static bool writeJSON(const T& value, const Path& file);

    // The building blocks, for stores that report failures their own way.
    //
    // When `file` exists and `decodes` refuses its content (or this user may not read it),
    // renames it to "<name>.corrupt-<seconds>" beside it and returns the new path. A read that
    // fails for a passing reason (no descriptor to spare) leaves the file where it is.
    static std::optional<Path>
    setAsideIfUndecodable(const Path& file, const std::function<bool(std::string_view)>& decodes);
    // For a store read at start: when `file` exists and `decodes` refuses it, sets it aside as
    // setAsideIfUndecodable does and says so, because the store now starts from its defaults and
    // the user has lost something: "<consequence>: <what> could not be read; it was kept as
    // <path>" goes to standard error and the journal through `log`, and to StoreHealth, which
    // shows it in the panel until the user has seen it. The path it was kept as.
    static std::optional<Path> setAsideAtStart(const Path& file,
                                               const std::function<bool(std::string_view)>& decodes,
                                               const Logger& log, std::string_view consequence,
                                               std::string_view what);
    template <class T>
    static std::optional<Path> setAsideAtStart(const Path& file, const Logger& log,
                                               std::string_view consequence,
                                               std::string_view what) {
        return setAsideAtStart(file, &decodesAs<T>, log, consequence, what);
    }
    // Atomically replaces `file` with `content`, then sets it to 0600. Throws std::system_error
    // whose what() describes the failed step; `file` is then unchanged.
    static void replaceFile(const Path& file, std::string_view content);
    // replaceFile, with the outcome reported to StoreHealth; the error when it failed.
    static std::optional<std::system_error> saveStore(const Path& file, std::string_view content);

    // Whether `text` reads as a T, the way the stores read their files.
    template <class T> static bool decodesAs(std::string_view text);
};

template <class T> bool HostSupportPaths::decodesAs(std::string_view text) {
    try {
        (void)fromJson<T>(text);
        return true;
    } catch (const DecodeError&) {
        return false;
    }
}

namespace hostsupportdetail {
void logWriteFailure(const std::filesystem::path& file, const char* description);
void logSetAside(const std::filesystem::path& file, const std::filesystem::path& to);
} // namespace hostsupportdetail

template <class T> bool HostSupportPaths::writeJSON(const T& value, const Path& file) {
    std::string text;
    try {
        text = toStoreJson(value);
    } catch (const EncodeError&) {
        return false;
    }
    if (auto aside = setAsideIfUndecodable(file, &decodesAs<T>))
        hostsupportdetail::logSetAside(file, *aside);
    if (auto failure = saveStore(file, text)) {
        hostsupportdetail::logWriteFailure(file, failure->what());
        return false;
    }
    return true;
}

} // namespace zelto
