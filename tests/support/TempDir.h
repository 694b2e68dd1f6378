#pragma once
// A fresh folder of a test's own below the system's temporary folder, removed with everything in
// it when the object goes, and the few file helpers the store tests use inside it.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::test {

class TempDir {
public:
    // Creates `<temp>/<prefix>-XXXXXX`, owner only; throws std::system_error when it cannot.
    explicit TempDir(std::string_view prefix = "zelto-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The names of the folder's entries, sorted.
    std::vector<std::string> entries() const;
    // Removes everything inside, leaving the folder itself empty.
    void clear() const;

private:
    std::filesystem::path path_;
};

// The whole file, or "" when it cannot be read.
std::string readFile(const std::filesystem::path& file);
// Replaces the file's content and sets its permission bits.
void writeFile(const std::filesystem::path& file, const std::string& content, mode_t mode = 0644);
// The permission bits (07777) of the file.
mode_t modeOf(const std::filesystem::path& file);

} // namespace zelto::test
