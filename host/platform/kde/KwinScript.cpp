#include "host/platform/kde/KwinScript.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "host/base/Guarded.h"
#include "host/base/Log.h"

namespace zelto {
namespace {

constexpr const char* kReportPath = "/app/zelto/host/KwinScript";
constexpr const char* kReportInterface = "app.zelto.host.KwinScript";

struct Bus {
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    ~Bus() {
        sd_bus_slot_unref(slot);
        sd_bus_flush_close_unref(bus);
    }
};

struct Report {
    std::string kwin; // kwin's unique name: the only sender listened to
    std::optional<std::string> text;
    bool failed = false; // the text is the exception the script threw
};

int receive(sd_bus_message* message, void* data, bool failed) {
    auto* report = static_cast<Report*>(data);
    const char* sender = sd_bus_message_get_sender(message);
    if (!sender || report->kwin != sender)
        return sd_bus_reply_method_errorf(message, SD_BUS_ERROR_ACCESS_DENIED,
                                          "only kwin reports here");
    const char* text = nullptr;
    const int rc = sd_bus_message_read(message, "s", &text);
    if (rc < 0)
        return rc;
    if (!report->text) {
        report->text = text;
        report->failed = failed;
    }
    return sd_bus_reply_method_return(message, nullptr);
}

int onReport(sd_bus_message* message, void* data, sd_bus_error*) {
    return receive(message, data, false);
}

int onFail(sd_bus_message* message, void* data, sd_bus_error*) {
    return receive(message, data, true);
}

const sd_bus_vtable kReportVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Report", "s", "", onReport, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Fail", "s", "", onFail, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

std::string busMessage(int rc, const sd_bus_error& error) {
    if (error.message)
        return error.message;
    return std::strerror(-rc);
}

// A private file of the script's text, removed when this goes.
class ScriptFile {
public:
    explicit ScriptFile(const std::string& text) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        const std::filesystem::path folder = runtime && *runtime
                                                 ? std::filesystem::path(runtime)
                                                 : std::filesystem::temp_directory_path();
        std::string name = (folder / "zelto-kwin-XXXXXX.js").string();
        // mkstemps makes it 0600 and never follows or reuses a name already there.
        const int fd = ::mkstemps(name.data(), 3);
        if (fd < 0)
            throw KwinError("cannot write kwin's script into " + folder.string() + ": " +
                            std::strerror(errno));
        path_ = name;
        std::size_t written = 0;
        while (written < text.size()) {
            const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                const int err = errno;
                ::close(fd);
                ::unlink(path_.c_str());
                throw KwinError("cannot write kwin's script: " + std::string(std::strerror(err)));
            }
            written += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    ~ScriptFile() { ::unlink(path_.c_str()); }
    ScriptFile(const ScriptFile&) = delete;
    ScriptFile& operator=(const ScriptFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Each load's name in kwin, never used twice by this process: a script loaded under a name
// already taken is refused, and unloading goes by name.
std::string pluginName() {
    static std::atomic<unsigned> counter{0};
    return "zelto-host-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// The host's scripts go into kwin one at a time, each unloaded (and gone from kwin's list) before
// the next is loaded; see runKwinScript.
Mutex& scriptTurn() {
    static Mutex turn;
    return turn;
}

// How a call to kwin went: the result, why it failed, and whether for want of the object.
struct Called {
    int rc = 0;
    std::string why;
    bool unknownObject = false;
};

// kwin's scripting service, asked over one connection.
class Scripting {
public:
    explicit Scripting(sd_bus* bus) : bus_(bus) {}

    template <typename... Args>
    Called call(const std::string& path, const char* interface, const char* method,
                sd_bus_message** reply, const char* types, Args... args) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        Called called;
        called.rc = sd_bus_call_method(bus_, "org.kde.KWin", path.c_str(), interface, method,
                                       &error, reply, types, args...);
        if (called.rc < 0) {
            called.why = busMessage(called.rc, error);
            called.unknownObject = sd_bus_error_has_name(&error, SD_BUS_ERROR_UNKNOWN_OBJECT) ||
                                   sd_bus_error_has_name(&error, SD_BUS_ERROR_UNKNOWN_METHOD);
        }
        sd_bus_error_free(&error);
        return called;
    }

    // The numbers of the script objects kwin has now (an introspection that fails counts none).
    std::set<int> numbersInUse() {
        std::set<int> numbers;
        for (const auto& [path, prefix] : {std::pair{"/", ""}, std::pair{"/Scripting", "Script"}}) {
            sd_bus_message* reply = nullptr;
            if (call(path, "org.freedesktop.DBus.Introspectable", "Introspect", &reply, "").rc >=
                0) {
                const char* xml = nullptr;
                if (sd_bus_message_read(reply, "s", &xml) >= 0 && xml)
                    numbers.merge(kwinScriptNumbers(xml, prefix));
            }
            sd_bus_message_unref(reply);
        }
        return numbers;
    }

    // Loads the file under a new name (kept in `held`) and returns kwin's number for it.
    int load(const std::string& file, std::vector<std::string>& held) {
        const std::string name = pluginName();
        sd_bus_message* loaded = nullptr;
        const Called called = call("/Scripting", "org.kde.kwin.Scripting", "loadScript", &loaded,
                                   "ss", file.c_str(), name.c_str());
        if (called.rc < 0)
            throw KwinError("kwin's scripting did not answer: " + called.why);
        std::int32_t id = -1;
        const int rc = sd_bus_message_read(loaded, "i", &id);
        sd_bus_message_unref(loaded);
        if (rc < 0 || id < 0)
            throw KwinError("kwin refused the host's script");
        held.push_back(name);
        return id;
    }

    // Starts the script numbered `id`: its object is /Scripting/ScriptN on newer kwin, /N on 5.x.
    Called run(int id) {
        const std::string number = std::to_string(id);
        Called called =
            call("/Scripting/Script" + number, "org.kde.kwin.Script", "run", nullptr, "");
        if (called.rc < 0 && called.unknownObject) {
            // Appended, not `"/" + number`: gcc's optimiser misreads that operator as an
            // overlapping copy (-Wrestrict).
            std::string path = "/";
            path += number;
            called = call(path, "org.kde.kwin.Script", "run", nullptr, "");
        }
        return called;
    }

    // Unloads each of `held` and waits (a while at most) until kwin has dropped it from its list:
    // kwin only marks an unloaded script for deletion, and until it is deleted it still counts
    // towards the number of the next.
    void unload(const std::vector<std::string>& held) {
        for (const auto& name : held)
            call("/Scripting", "org.kde.kwin.Scripting", "unloadScript", nullptr, "s",
                 name.c_str());
        const auto until = std::chrono::steady_clock::now() + kUnloadWait;
        for (const auto& name : held)
            while (isLoaded(name)) {
                if (std::chrono::steady_clock::now() >= until) {
                    Log::app.trace("kwin still holds the host's script " + name +
                                   " after unloading it");
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
    }

private:
    static constexpr std::chrono::seconds kUnloadWait{1};

    bool isLoaded(const std::string& name) {
        sd_bus_message* reply = nullptr;
        int loaded = 0;
        const Called called = call("/Scripting", "org.kde.kwin.Scripting", "isScriptLoaded", &reply,
                                   "s", name.c_str());
        if (called.rc < 0 || sd_bus_message_read(reply, "b", &loaded) < 0)
            loaded = 0;
        sd_bus_message_unref(reply);
        return loaded != 0;
    }

    sd_bus* bus_;
};

// Reads the bus until the script has reported, `until` passes or the connection breaks; "" or
// why it broke.
std::string awaitReport(sd_bus* bus, const Report& report,
                        std::chrono::steady_clock::time_point until) {
    while (!report.text) {
        int rc = sd_bus_process(bus, nullptr);
        if (rc < 0)
            return "the session bus connection broke: " + std::string(std::strerror(-rc));
        if (rc > 0)
            continue;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until)
            return {};
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - now);
        rc = sd_bus_wait(bus, static_cast<std::uint64_t>(left.count()));
        if (rc < 0 && rc != -EINTR)
            return "the session bus connection broke: " + std::string(std::strerror(-rc));
    }
    return {};
}

// What became of one load and run.
struct Attempt {
    std::string failure; // "" once the script reported
    bool again = false;  // another load may succeed where this one did not
};

// Loads the file and runs it once. kwin 5.27 numbers a script by how many scripts are loaded and
// gives its object that number's path, so after an unload the next script can be given the
// number of one still loaded: its object is then never made, and running that number runs the
// other script (or finds nothing once that one is gone). A number kwin already has an object for
// is never run: that load stays loaded while the next is made, which kwin numbers one higher,
// until a number is free. The report on this call's own connection is what shows that the script
// that ran was ours.
Attempt loadAndRun(Scripting& kwin, sd_bus* bus, const std::string& file, const Report& report,
                   std::chrono::steady_clock::time_point until) {
    constexpr int kMostLoads = 16;
    // kwin answers a run once the script has been evaluated, and what the script called before
    // its end was sent before that answer: a report not there soon after is not coming.
    constexpr std::chrono::seconds kReportAfterRun{1};
    std::vector<std::string> held;
    struct Unload {
        Scripting& kwin;
        std::vector<std::string>& held;
        ~Unload() { kwin.unload(held); }
    } unload{kwin, held};
    int id = -1;
    for (int loads = 0; loads < kMostLoads && id < 0; ++loads) {
        const auto inUse = kwin.numbersInUse();
        const int given = kwin.load(file, held);
        if (!inUse.contains(given))
            id = given;
    }
    if (id < 0)
        return {"kwin gave the host's script only numbers other scripts hold", false};
    const Called ran = kwin.run(id);
    if (ran.rc < 0)
        return {"kwin did not start the host's script: " + ran.why, ran.unknownObject};
    const auto answered = std::chrono::steady_clock::now();
    if (auto broke = awaitReport(bus, report, std::min(until, answered + kReportAfterRun));
        !broke.empty())
        return {broke, false};
    if (report.text)
        return {};
    return {"kwin's script reported nothing", std::chrono::steady_clock::now() < until};
}

} // namespace

std::set<int> kwinScriptNumbers(std::string_view introspection, std::string_view prefix) {
    std::set<int> numbers;
    constexpr std::string_view kNode = "<node name=\"";
    for (auto at = introspection.find(kNode); at != std::string_view::npos;
         at = introspection.find(kNode, at + 1)) {
        const auto start = at + kNode.size();
        const auto end = introspection.find('"', start);
        if (end == std::string_view::npos)
            break;
        std::string_view name = introspection.substr(start, end - start);
        if (!name.starts_with(prefix))
            continue;
        name.remove_prefix(prefix.size());
        int number = 0;
        const auto [rest, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
        if (!name.empty() && ec == std::errc() && rest == name.data() + name.size() &&
            name.front() != '+' && name.front() != '-')
            numbers.insert(number);
    }
    return numbers;
}

std::string runKwinScript(const std::string& body, std::chrono::milliseconds deadline) {
    LockGuard turn(scriptTurn());
    const auto until = std::chrono::steady_clock::now() + deadline;
    Bus bus;
    int rc = sd_bus_open_user(&bus.bus);
    if (rc < 0)
        throw KwinError("cannot connect to the session bus: " + std::string(std::strerror(-rc)));
    // No call to kwin waits longer than the whole run may.
    sd_bus_set_method_call_timeout(
        bus.bus, static_cast<std::uint64_t>(
                     std::chrono::duration_cast<std::chrono::microseconds>(deadline).count()));
    Report report;
    {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        rc = sd_bus_call_method(bus.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "GetNameOwner", &error, &reply, "s",
                                "org.kde.KWin");
        sd_bus_error_free(&error);
        const char* owner = nullptr;
        if (rc < 0 || sd_bus_message_read(reply, "s", &owner) < 0 || !owner) {
            sd_bus_message_unref(reply);
            throw KwinError("kwin is not on the session bus");
        }
        report.kwin = owner;
        sd_bus_message_unref(reply);
    }
    const char* self = nullptr;
    rc = sd_bus_get_unique_name(bus.bus, &self);
    if (rc < 0 || !self)
        throw KwinError("the session bus gave this connection no name");
    rc = sd_bus_add_object_vtable(bus.bus, &bus.slot, kReportPath, kReportInterface, kReportVtable,
                                  &report);
    if (rc < 0)
        throw KwinError("cannot offer kwin's script a place to report: " +
                        std::string(std::strerror(-rc)));

    // A unique name is ":" and digits and dots: nothing in it needs quoting in the script.
    const std::string callBack = "callDBus(\"" + std::string(self) + "\", \"" + kReportPath +
                                 "\", \"" + kReportInterface + "\", ";
    const std::string text = "function zeltoReport(text) {\n    " + callBack +
                             "\"Report\", String(text));\n}\ntry {\n" + body +
                             "\n} catch (e) {\n    " + callBack + "\"Fail\", String(e));\n}\n";
    ScriptFile file(text);
    Scripting kwin(bus.bus);
    constexpr int kAttempts = 3;
    Attempt attempt;
    for (int n = 1; n <= kAttempts; ++n) {
        attempt = loadAndRun(kwin, bus.bus, file.path(), report, until);
        if (attempt.failure.empty() || !attempt.again || n == kAttempts)
            break;
        Log::app.trace(attempt.failure + "; loading it again");
    }
    if (!attempt.failure.empty())
        throw KwinError(attempt.failure);
    if (report.failed)
        throw KwinError("kwin's script failed: " + *report.text);
    return *report.text;
}

} // namespace zelto
