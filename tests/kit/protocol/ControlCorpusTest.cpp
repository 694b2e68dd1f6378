#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <set>
#include <string>

#include "tests/kit/protocol/ControlCorpus.h"

namespace zelto {
namespace {

// The fuzzers' seed folders in the source tree.
std::filesystem::path corpusRoot() {
    const char* source = std::getenv("ZELTO_SOURCE_DIR");
    return std::filesystem::path(source ? source : ".") / "fuzz/corpus";
}

Bytes readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ControlCorpus, HoldsADecodableInstanceOfEveryCase) {
    const auto folder = corpusRoot() / "ControlCoderFuzz";
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
    std::set<std::string> decoded;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        try {
            decoded.insert(std::string(ControlCoder::decode(readFile(entry.path())).name()));
        } catch (const DecodeError&) {
            // Seeds of malformed messages are kept on purpose.
        }
    }
    for (const auto name : ControlMessage::kCaseNames)
        EXPECT_TRUE(decoded.contains(std::string(name))) << "no seed decodes as " << name;
    EXPECT_EQ(decoded.size(), ControlMessage::kCaseCount);
}

// The stored seeds are what the coder makes of the samples today; when a case or the coder
// changes, rerun `zelto-control-corpus <source>/fuzz/corpus`.
TEST(ControlCorpus, SeedsAreTheCodersOutput) {
    for (const auto& [target, seeds] : controltest::controlCorpusSeeds()) {
        const auto folder = corpusRoot() / target;
        for (const auto& [name, bytes] : seeds) {
            const auto file = folder / name;
            ASSERT_TRUE(std::filesystem::exists(file)) << "missing seed " << file;
            EXPECT_EQ(readFile(file), bytes) << "stale seed " << file;
        }
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("sample-")) {
                EXPECT_TRUE(seeds.contains(name)) << "stray seed " << entry.path();
            }
        }
    }
}

} // namespace
} // namespace zelto
