// Writes the coder-made fuzz seeds (see ControlCorpus.h) below a corpus root:
//   zelto-control-corpus <source>/fuzz/corpus
// Seeds of that form ("sample-…") no longer made are removed; other files are left alone.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/kit/protocol/ControlCorpus.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus root>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path root = argv[1];
    for (const auto& [target, seeds] : zelto::controltest::controlCorpusSeeds()) {
        const auto folder = root / target;
        std::filesystem::create_directories(folder);
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("sample-") && !seeds.contains(name))
                std::filesystem::remove(entry.path());
        }
        for (const auto& [name, bytes] : seeds) {
            std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
            if (!out) {
                std::fprintf(stderr, "cannot write %s\n", (folder / name).c_str());
                return 1;
            }
        }
        std::printf("%zu seeds written to %s\n", seeds.size(), folder.c_str());
    }
    return 0;
}
