// Opening below a folder with no link allowed on the way, by openat2 and by the walk that stands
// in for it on kernels without it: both must give the same answers.
#include "host/base/OpenBeneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tests/support/TempDir.h"

namespace zelto {
namespace {

namespace fs = std::filesystem;

TEST(OpenBeneathTest, OpensWhatLiesBelowAndRefusesEveryLinkOnTheWay) {
    test::TempDir dir{"zelto-beneath"};
    const std::string root = fs::canonical(dir.path()).string();
    fs::create_directories(root + "/a/b");
    test::writeFile(root + "/a/b/file", "inside");
    fs::create_symlink("a", root + "/ln");
    fs::create_symlink("/etc", root + "/abs");
    fs::create_symlink("a/b/file", root + "/fl");
    const struct {
        const char* relative;
        int flags;
        int error;           // 0: opens
        const char* content; // read back when it opens a file
    } rows[] = {
        {"a/b/file", O_RDONLY, 0, "inside"},
        {"./a//b/file", O_RDONLY, 0, "inside"},
        {"", O_RDONLY | O_DIRECTORY, 0, nullptr},
        {"a/b", O_RDONLY | O_DIRECTORY, 0, nullptr},
        {"ln/b/file", O_RDONLY, ELOOP, nullptr},
        {"abs/passwd", O_RDONLY, ELOOP, nullptr},
        {"abs", O_RDONLY | O_DIRECTORY, ELOOP, nullptr},
        {"fl", O_RDONLY, ELOOP, nullptr},
        {"a/../a/b/file", O_RDONLY, EXDEV, nullptr},
        {"../etc/passwd", O_RDONLY, EXDEV, nullptr},
        {"missing/x", O_RDONLY, ENOENT, nullptr},
        {"a/b/file/x", O_RDONLY, ENOTDIR, nullptr},
        {"a/b/file", O_RDONLY | O_DIRECTORY, ENOTDIR, nullptr},
    };
    for (auto method : {BeneathMethod::openat2, BeneathMethod::walk}) {
        for (const auto& r : rows) {
            SCOPED_TRACE(std::string(r.relative) +
                         (method == BeneathMethod::walk ? " (walk)" : " (openat2)"));
            auto opened = openBeneath(root, r.relative, r.flags, method);
            if (method == BeneathMethod::openat2 && opened.error == ENOSYS)
                GTEST_SKIP() << "this kernel has no openat2";
            EXPECT_EQ(opened.error, r.error) << std::strerror(opened.error);
            EXPECT_EQ(static_cast<bool>(opened.fd), r.error == 0);
            if (r.content && opened.fd) {
                char buffer[32] = {};
                const auto n = ::read(opened.fd.get(), buffer, sizeof buffer);
                EXPECT_EQ(std::string(buffer, n > 0 ? std::size_t(n) : 0), r.content);
            }
            if (opened.fd) {
                EXPECT_NE(::fcntl(opened.fd.get(), F_GETFD) & FD_CLOEXEC, 0);
            }
        }
    }
    // The folder itself must be a real one.
    EXPECT_EQ(openBeneath(root + "/ln", "b/file", O_RDONLY).error, ELOOP);
}

} // namespace
} // namespace zelto
