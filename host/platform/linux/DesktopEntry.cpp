/*
 * Reads the [Desktop Entry] group of a desktop entry file into DesktopEntry's optional keys, and
 * turns its Exec value into an argument vector or a program name. parse walks the text line by
 * line, undoes the general string escapes and keeps each key's first value. commandLine and
 * program both split Exec with splitExec: the first replaces field codes and refuses entries that
 * are not visible applications, and the second skips a leading env and its assignments.
 */
#include "host/platform/linux/DesktopEntry.h"

#include <filesystem>

#include "kit/base/AsciiText.h"

namespace zelto {

namespace {

// A carriage return left by a file with CRLF line ends goes with the trailing blanks.
std::string_view trimmed(std::string_view s) {
    return trimAsciiEnd(trimAsciiStart(s, kAsciiSpaceAndTab), " \t\r");
}

// The general escapes of a desktop entry's string values: \s \n \t \r \\.
std::string unescapeValue(std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        // A backslash as the last character has nothing to escape and is copied as it stands.
        if (v[i] != '\\' || i + 1 == v.size()) {
            out += v[i];
            continue;
        }
        switch (v[++i]) {
        case 's':
            out += ' ';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case '\\':
            out += '\\';
            break;
        // Any other escape, such as \; in list values, keeps both characters, so "a\;b" stays
        // "a\;b".
        default:
            out += '\\';
            out += v[i];
        }
    }
    return out;
}

// One Exec word. quoted records that a quote appeared anywhere in it, which keeps an empty result
// of a field code as an empty argument.
struct Word {
    std::string text;
    bool quoted = false;
};

// Splits Exec into words: unquoted words end at spaces; inside double quotes a backslash escapes
// '"', '`', '$' and '\'. An unterminated quote makes the whole line unusable.
std::optional<std::vector<Word>> splitExec(std::string_view exec) {
    std::vector<Word> words;
    std::size_t i = 0;
    while (i < exec.size()) {
        while (i < exec.size() && (exec[i] == ' ' || exec[i] == '\t'))
            ++i;
        if (i == exec.size())
            break;
        Word word;
        // A quote may open in the middle of a word, and the word goes on after it closes: a"b c"d
        // gives one quoted word "ab cd". Outside quotes a backslash is an ordinary character.
        while (i < exec.size() && exec[i] != ' ' && exec[i] != '\t') {
            if (exec[i] != '"') {
                word.text += exec[i++];
                continue;
            }
            word.quoted = true;
            ++i;
            for (;;) {
                if (i == exec.size())
                    return std::nullopt;
                char c = exec[i++];
                if (c == '"')
                    break;
                if (c == '\\' && i < exec.size() &&
                    (exec[i] == '"' || exec[i] == '`' || exec[i] == '$' || exec[i] == '\\'))
                    c = exec[i++];
                word.text += c;
            }
        }
        words.push_back(std::move(word));
    }
    return words;
}

} // namespace

DesktopEntry DesktopEntry::parse(std::string_view text) {
    DesktopEntry entry;
    bool inMain = false;
    std::size_t start = 0;
    // The <= lets a last line without a newline be read. On text ending in "\n", one more empty
    // line is seen and skipped, after which start passes the size and the loop ends.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        auto line = trimmed(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            // Any other group header, including localised or action groups, stops reading until
            // [Desktop Entry] appears again.
            inMain = line == "[Desktop Entry]";
            continue;
        }
        if (!inMain)
            continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        auto key = trimmed(line.substr(0, eq));
        auto value = unescapeValue(trimmed(line.substr(eq + 1)));
        std::optional<std::string>* slot = nullptr;
        if (key == "Type")
            slot = &entry.type;
        else if (key == "Exec")
            slot = &entry.exec;
        else if (key == "Name")
            slot = &entry.name;
        else if (key == "Icon")
            slot = &entry.icon;
        else if (key == "Hidden")
            slot = &entry.hidden;
        else if (key == "StartupWMClass")
            slot = &entry.startupWMClass;
        else if (key == "DBusActivatable")
            slot = &entry.dbusActivatable;
        if (slot && !*slot) // the first occurrence of a key counts
            *slot = std::move(value);
    }
    return entry;
}

std::optional<std::vector<std::string>>
DesktopEntry::commandLine(const std::string& entryPath) const {
    // An absent Type also fails this test, since an empty optional never equals "Application".
    // Hidden hides only when it is exactly "true".
    if (type != "Application" || !exec || hidden == "true")
        return std::nullopt;
    const auto words = splitExec(*exec);
    if (!words)
        return std::nullopt;

    std::vector<std::string> argv;
    for (const auto& word : *words) {
        // %i standing alone as a whole word becomes the two arguments --icon and the icon name, or
        // nothing when there is no icon. Inside a longer word it is dropped below, like the file
        // codes.
        if (word.text == "%i") {
            if (icon && !icon->empty()) {
                argv.emplace_back("--icon");
                argv.push_back(*icon);
            }
            continue;
        }
        std::string out;
        bool fromCode = false; // a field code stood here: an empty result is dropped
        for (std::size_t i = 0; i < word.text.size(); ++i) {
            char c = word.text[i];
            if (c != '%' || i + 1 == word.text.size()) {
                out += c;
                continue;
            }
            char code = word.text[++i];
            switch (code) {
            case '%':
                out += '%';
                break;
            case 'c':
                out += name.value_or("");
                fromCode = true;
                break;
            case 'k':
                out += entryPath;
                fromCode = true;
                break;
            case 'f':
            case 'F':
            case 'u':
            case 'U':
            case 'd':
            case 'D':
            case 'n':
            case 'N':
            case 'v':
            case 'm':
            case 'i':
                fromCode = true;
                break;
            default: // an unknown field code makes the line invalid
                return std::nullopt;
            }
        }
        // Example: Exec "app %U" gives the words app and %U. %U leaves "" from a code in an
        // unquoted word, so argv is just [app]. A quoted "%U" would stay as an empty argument.
        if (out.empty() && fromCode && !word.quoted)
            continue;
        argv.push_back(std::move(out));
    }
    // An empty vector, or an empty program name such as one from "" as the first word, cannot be
    // started.
    if (argv.empty() || argv.front().empty())
        return std::nullopt;
    return argv;
}

std::string DesktopEntry::program() const {
    if (!exec)
        return {};
    const auto words = splitExec(*exec);
    if (!words)
        return {};
    std::size_t i = 0;
    // Example: "env LANG=C /usr/bin/app --x" skips env and LANG=C and gives "app". An env followed
    // only by assignments gives empty text.
    if (i < words->size() && std::filesystem::path((*words)[i].text).filename() == "env") {
        ++i;
        while (i < words->size() && (*words)[i].text.find('=') != std::string::npos)
            ++i;
    }
    return i < words->size() ? std::filesystem::path((*words)[i].text).filename().string()
                             : std::string{};
}

} // namespace zelto
