/*
 * Tests readFileText and readFileTextIfReadable: whole reads, reads cut at a byte cap, a cap of
 * zero and an empty file. It also covers the two forms a failure takes, a std::system_error
 * carrying errno from the first function and an empty optional from the second.
 */
#include "host/base/FileText.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "tests/support/TempDir.h"

namespace zelto {
namespace {

TEST(FileText, ReadsAFileWholeOrUpToTheCap) {
    test::TempDir dir;
    const auto file = dir.path() / "f";
    // Longer than one read of the reader's buffer, with bytes a text stream could mangle.
    std::string content(40000, '\0');
    // The bytes cycle through 0 to 250, so the content includes NUL. With 40000 bytes, a cap of
    // 20000 cuts it partway through.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i % 251);
    // Index 10 held byte 10, a newline; a lone carriage return there is a byte that text-mode
    // translation could change.
    content[10] = '\r';
    test::writeFile(file, content);
    test::writeFile(dir.path() / "empty", "");

    EXPECT_EQ(readFileText(file), content);
    EXPECT_EQ(readFileText(file, 20000), content.substr(0, 20000));
    EXPECT_EQ(readFileText(file, 0), "");
    EXPECT_EQ(readFileText(dir.path() / "empty"), "");
    EXPECT_EQ(readFileTextIfReadable(file, 5), content.substr(0, 5));
}

TEST(FileText, AFailureCarriesItsErrnoOrReadsAsNothing) {
    test::TempDir dir;
    const struct {
        std::filesystem::path path;
        int error;
    } cases[] = {
        {dir.path() / "missing", ENOENT},
        {dir.path(), EISDIR},
    };
    // Each path must throw from readFileText with exactly the listed errno and must read as
    // nullopt from readFileTextIfReadable.
    for (const auto& c : cases) {
        try {
            readFileText(c.path);
            ADD_FAILURE() << c.path << " was read";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), c.error) << c.path;
        }
        EXPECT_EQ(readFileTextIfReadable(c.path), std::nullopt) << c.path;
    }
}

} // namespace
} // namespace zelto
