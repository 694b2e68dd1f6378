/*
 * Creates the test folder with mkdtemp and removes it recursively on destruction, plus small
 * binary file read and write helpers for paths inside it.
 */
#include "tests/support/TempDir.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace zelto::test {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp rewrites the trailing six X's of `pattern` in place, so the buffer then holds the
    // real folder name.
    if (!::mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code form keeps the destructor from throwing; a failed removal is left as it is.
    fs::remove_all(path_, ignored);
}

std::vector<std::string> TempDir::entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path_))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void TempDir::clear() const {
    std::vector<fs::path> inside;
    for (const auto& e : fs::directory_iterator(path_))
        inside.push_back(e.path());
    for (const auto& p : inside)
        fs::remove_all(p);
}

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const fs::path& file, const std::string& content, mode_t mode) {
    // The temporary stream closes at the end of this statement, so the content is written before
    // chmod runs.
    std::ofstream(file, std::ios::binary) << content;
    ::chmod(file.c_str(), mode);
}

mode_t modeOf(const fs::path& file) {
    struct stat st {};
    ::stat(file.c_str(), &st);
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
    return st.st_mode & 07777;
}

} // namespace zelto::test
