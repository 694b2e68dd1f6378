#pragma once
// An XDG desktop entry (a ".desktop" file) as far as starting its application needs it: the keys
// of its [Desktop Entry] group, and the argument vector its Exec key stands for.
//
// Threads: a plain value and pure functions; any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto {

struct DesktopEntry {
    // The first occurrence of each key in the [Desktop Entry] group, its escapes (\s \n \t \r \\)
    // undone; localised variants ("Name[de]") and other groups are ignored.
    std::optional<std::string> type, exec, name, icon, hidden, startupWMClass, dbusActivatable;

    static DesktopEntry parse(std::string_view text);

    // The argument vector: Exec split by its quoting rules, field codes replaced (%f %F %u %U
    // dropped, %i the icon, %c the name, %k `entryPath`, %% a percent sign). Nothing when the
    // entry is not an application, is hidden or has no usable Exec.
    std::optional<std::vector<std::string>> commandLine(const std::string& entryPath) const;
    // The file name of the program Exec starts, past an "env" with its assignments; empty when
    // there is none.
    std::string program() const;
};

} // namespace zelto
