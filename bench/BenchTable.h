#pragma once
// One row per measure for the closing table of scripts/bench.sh: what was measured, the
// reference measured in the same run, their ratio, the target and whether it was met. A
// benchmark body may run several times while the library settles its iteration count; a row
// set again under the same key replaces the earlier one. When the program ends the rows are
// printed (each with its target and whether it was met) and appended to the file named by
// $ZELTO_BENCH_TABLE (nothing is written without it).
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace zelto::bench {

class Table {
public:
    static void row(const std::string& key, const std::string& measure,
                    const std::string& reference, double ratio, const std::string& target,
                    bool met) {
        char ratioText[32];
        std::snprintf(ratioText, sizeof ratioText, "%.2f", ratio);
        // A target of "-": a figure shown beside the targets, with none of its own.
        const char* verdict = target == "-" ? "-" : met ? "met" : "MISSED";
        instance().rows_[key] =
            measure + "\t" + reference + "\t" + ratioText + "\t" + target + "\t" + verdict;
    }

    ~Table() {
        for (const auto& [key, line] : rows_) {
            std::string shown = line;
            for (std::size_t at = 0; (at = shown.find('\t', at)) != std::string::npos;)
                shown.replace(at, 1, " | ");
            std::printf("  table: %s\n", shown.c_str());
        }
        const char* path = std::getenv("ZELTO_BENCH_TABLE");
        if (!path || !*path || rows_.empty())
            return;
        if (std::FILE* out = std::fopen(path, "a")) {
            for (const auto& [key, line] : rows_)
                std::fprintf(out, "%s\n", line.c_str());
            std::fclose(out);
        }
    }

private:
    static Table& instance() {
        static Table table;
        return table;
    }
    std::map<std::string, std::string> rows_;
};

// "12.3 unit" with the given precision.
inline std::string value(double v, const char* unit, int precision = 1) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f %s", precision, v, unit);
    return text;
}

} // namespace zelto::bench
