/*
 * Lists kwin's windows and raises one by running JavaScript inside kwin through runKwinScript,
 * then parsing the JSON each script hands to zeltoReport. parseReport turns the text into a JSON
 * object; parseKwinWindows and parseKwinActivation read the list or the flag out of it.
 * kwinWindowID hashes kwin's braced id into the host's window number, and each KwinWindowControl
 * method looks that number up in a list read fresh for its own call. A failed read makes most
 * methods act as if kwin had no windows, while raising logs what went wrong.
 */
#include "host/platform/kde/KwinWindows.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "host/base/Log.h"
#include "host/platform/kde/KwinScript.h"
#include "host/platform/wayland/WaylandScreenContent.h"

namespace zelto {
namespace {

// kwin 5 calls windows clients (clientList, activeClient); kwin 6 says windows.
constexpr const char* kListScript = R"js(
var all = typeof workspace.windowList === "function" ? workspace.windowList()
                                                     : workspace.clientList();
var active = workspace.activeWindow !== undefined ? workspace.activeWindow
                                                  : workspace.activeClient;
var windows = [];
for (var i = 0; i < all.length; i++) {
    var w = all[i];
    if (w.deleted || !(w.normalWindow || w.dialog))
        continue;
    var g = w.frameGeometry;
    windows.push({id: String(w.internalId), "class": String(w.resourceClass), pid: w.pid,
                  caption: String(w.caption), x: g.x, y: g.y, width: g.width, height: g.height,
                  active: w == active, minimized: !!w.minimized, stacking: w.stackingOrder});
}
zeltoReport(JSON.stringify({windows: windows}));
)js";

// `target` is not defined here: activateKwinWindow puts `var target = "..."` in front of this
// text, so the script cannot run alone. The loop stops at the first match, and a minimised window
// is restored before it becomes active.
constexpr const char* kActivateScript = R"js(
var all = typeof workspace.windowList === "function" ? workspace.windowList()
                                                     : workspace.clientList();
var found = false;
for (var i = 0; i < all.length && !found; i++) {
    var w = all[i];
    if (String(w.internalId) !== target)
        continue;
    if (w.minimized)
        w.minimized = false;
    if (workspace.activeWindow !== undefined)
        workspace.activeWindow = w;
    else
        workspace.activeClient = w;
    found = true;
}
zeltoReport(JSON.stringify({activated: found}));
)js";

// A parse error, or valid JSON that is not an object (an array, a number), both become KwinError,
// so callers catch a single error type.
nlohmann::json parseReport(const std::string& report) {
    nlohmann::json answer;
    try {
        answer = nlohmann::json::parse(report);
    } catch (const nlohmann::json::exception& e) {
        throw KwinError("kwin's script reported something unreadable: " + std::string(e.what()));
    }
    if (!answer.is_object())
        throw KwinError("kwin's script reported something unreadable");
    return answer;
}

// kwin's ids are braced UUIDs: anything else is not put into a script.
bool isKwinID(std::string_view id) {
    // The shortest id accepted is three characters, so "{}" with nothing inside is rejected. Only
    // hex digits and dashes may sit between the braces, which keeps quotes and backslashes out of
    // the script text.
    if (id.size() < 3 || id.front() != '{' || id.back() != '}')
        return false;
    return std::all_of(id.begin() + 1, id.end() - 1, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
               c == '-';
    });
}

// For the query methods a failed script counts as an empty list, so they answer empty or nullopt
// instead of throwing.
std::vector<KwinWindow> readWindowsOrNone() {
    try {
        return readKwinWindows();
    } catch (const KwinError&) {
        return {};
    }
}

} // namespace

// The id and the four frame values are required: at() throws on a missing key or a wrong type, and
// that error is rethrown as KwinError. The class, pid, caption and flags fall back to defaults.
std::vector<KwinWindow> parseKwinWindows(const std::string& report) {
    const auto answer = parseReport(report);
    const auto list = answer.find("windows");
    if (list == answer.end() || !list->is_array())
        throw KwinError("kwin's script reported no window list");
    struct Entry {
        KwinWindow window;
        double stacking;
    };
    std::vector<Entry> entries;
    try {
        for (const auto& w : *list) {
            Entry e;
            e.window.internalID = w.at("id").get<std::string>();
            e.window.resourceClass = w.value("class", std::string());
            e.window.pid = w.value("pid", 0);
            e.window.caption = w.value("caption", std::string());
            e.window.frame = Rect{w.at("x").get<double>(), w.at("y").get<double>(),
                                  w.at("width").get<double>(), w.at("height").get<double>()};
            e.window.active = w.value("active", false);
            e.window.minimized = w.value("minimized", false);
            // Without a stacking place a window keeps its place in the list (oldest first).
            e.stacking = w.value("stacking", static_cast<double>(entries.size()));
            entries.push_back(std::move(e));
        }
    } catch (const nlohmann::json::exception& e) {
        throw KwinError("kwin's script reported an unreadable window: " + std::string(e.what()));
    }
    // Sorts by descending stacking so the topmost window comes first; stable_sort keeps equal
    // values in report order. For example, stacking values 3, 7, 5 come out in the order 7, 5, 3.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.stacking > b.stacking; });
    std::vector<KwinWindow> windows;
    windows.reserve(entries.size());
    for (auto& e : entries)
        windows.push_back(std::move(e.window));
    return windows;
}

// A missing "activated" key, or one that is not a boolean, throws, so false only ever means the
// script found no window with that id.
bool parseKwinActivation(const std::string& report) {
    const auto answer = parseReport(report);
    const auto activated = answer.find("activated");
    if (activated == answer.end() || !activated->is_boolean())
        throw KwinError("kwin's script reported no activation");
    return activated->get<bool>();
}

std::uint32_t kwinWindowID(std::string_view internalID) {
    // FNV-1a, as the displays' ids: the same window keeps its number while it lives.
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : internalID) {
        hash ^= c;
        hash *= 16777619u;
    }
    // A hash of 0 is moved to 1, which keeps 0 free; an id hashing to 0 and an id hashing to 1
    // then share the number 1.
    return hash == 0 ? 1 : hash;
}

// Windows keep their given order. An empty caption leaves the title unset, a minimised window is
// marked as not on screen, and a window without a class gets no owning application.
ShareableContent kwinContent(std::vector<ContentDisplay> displays,
                             const std::vector<KwinWindow>& windows) {
    ShareableContent content;
    content.displays = std::move(displays);
    for (const auto& w : windows) {
        ContentWindow info;
        info.windowID = kwinWindowID(w.internalID);
        info.frame = w.frame;
        if (!w.caption.empty())
            info.title = w.caption;
        info.isOnScreen = !w.minimized;
        if (!w.resourceClass.empty())
            info.owningApplication =
                windowApplication(content.applications, w.resourceClass, w.pid);
        content.windows.push_back(std::move(info));
    }
    return content;
}

std::optional<KwinWindow> kwinApplicationWindow(const std::vector<KwinWindow>& windows,
                                                std::string_view appID) {
    // An empty appID returns nullopt right away, so it never matches windows whose class is empty.
    if (appID.empty())
        return std::nullopt;
    const auto found = std::find_if(windows.begin(), windows.end(),
                                    [&](const KwinWindow& w) { return w.resourceClass == appID; });
    return found == windows.end() ? std::nullopt : std::optional<KwinWindow>(*found);
}

std::vector<KwinWindow> readKwinWindows() {
    return parseKwinWindows(runKwinScript(kListScript));
}

bool activateKwinWindow(const std::string& internalID) {
    // Checked before any script runs, because the id is pasted into the script text.
    if (!isKwinID(internalID))
        throw KwinError("not a kwin window id: " + internalID);
    // The id is hex digits, dashes and braces: it stands in quotes as it is.
    return parseKwinActivation(
        runKwinScript("var target = \"" + internalID + "\";\n" + kActivateScript));
}

// Hashes each listed id until one equals windowID; an unknown number and a failed read both give
// nullopt.
std::optional<Rect> KwinWindowControl::windowFrame(std::uint32_t windowID) {
    for (const auto& w : readWindowsOrNone())
        if (kwinWindowID(w.internalID) == windowID)
            return w.frame;
    return std::nullopt;
}

std::vector<ListedWindow> KwinWindowControl::listWindows() {
    std::vector<ListedWindow> listed;
    // Each call runs the list script again; nothing is cached between calls.
    for (const auto& w : readWindowsOrNone())
        listed.push_back(
            ListedWindow{kwinWindowID(w.internalID), w.pid, 0, w.frame, w.caption, !w.minimized});
    return listed;
}

std::vector<ApplicationWindow> KwinWindowControl::applicationWindows(std::int32_t pid) {
    std::vector<ApplicationWindow> found;
    for (const auto& w : readWindowsOrNone())
        if (w.pid == pid)
            found.push_back(ApplicationWindow{
                kwinWindowID(w.internalID),
                w.caption.empty() ? std::nullopt : std::optional<std::string>(w.caption), w.frame,
                w.minimized});
    return found;
}

std::optional<std::uint32_t> KwinWindowControl::focusedWindow(std::int32_t pid) {
    // Only a window that kwin reports as active counts, so a process with windows but none active
    // gives nullopt.
    for (const auto& w : readWindowsOrNone())
        if (w.pid == pid && w.active)
            return kwinWindowID(w.internalID);
    return std::nullopt;
}

std::optional<std::uint32_t> KwinWindowControl::mainWindow(std::int32_t pid) {
    // Front to back: the first of the process's windows is the one it last had in front.
    for (const auto& w : readWindowsOrNone())
        if (w.pid == pid)
            return kwinWindowID(w.internalID);
    return std::nullopt;
}

// Reports failure without contacting kwin.
bool KwinWindowControl::setWindowFrame(std::uint32_t, const Rect&) {
    return false;
}

// Reports failure without contacting kwin, as setWindowFrame does.
bool KwinWindowControl::setMinimized(std::uint32_t, bool) {
    return false;
}

std::vector<ScreenArea> KwinWindowControl::screens() {
    std::vector<ScreenArea> areas;
    // Each display's bounds fill both areas of the ScreenArea, and kwin is not queried; the list
    // comes only from displays_.
    for (const auto& d : displays_())
        areas.push_back(ScreenArea{d.bounds, d.bounds, d.isMain});
    return areas;
}

std::optional<std::int32_t> KwinWindowControl::frontmostPID() {
    // The pid of the active window; when no window is active, or the read fails, the result is
    // nullopt.
    for (const auto& w : readWindowsOrNone())
        if (w.active)
            return w.pid;
    return std::nullopt;
}

// Unlike the query methods, this one logs a failed read. Only the process's frontmost window is
// raised, and the method then returns; a pid with no windows does nothing.
void KwinWindowControl::activate(std::int32_t pid) {
    std::vector<KwinWindow> windows;
    try {
        windows = readKwinWindows();
    } catch (const KwinError& e) {
        Log::stream.trace(std::string("kwin's windows unreadable, nothing raised: ") + e.what());
        return;
    }
    for (const auto& w : windows)
        if (w.pid == pid) {
            try {
                if (!activateKwinWindow(w.internalID))
                    Log::stream.trace("the window to raise is gone from kwin");
            } catch (const KwinError& e) {
                Log::stream.alert("kwin did not raise the window: %s", e.what());
            }
            return;
        }
}

// A failure either to read the list or to activate is caught here. A missing window also returns
// false, but without any log line.
bool KwinAppActivation::bringForward(const std::string& appID) {
    try {
        const auto window = kwinApplicationWindow(readKwinWindows(), appID);
        return window && activateKwinWindow(window->internalID);
    } catch (const KwinError& e) {
        // After the script's own retries: the person at the phone sees nothing come forward, and
        // whoever runs the host is told why, verbose or not.
        Log::app.alert("kwin did not bring %s forward: %s", Log::escape(appID).c_str(), e.what());
        return false;
    }
}

} // namespace zelto
