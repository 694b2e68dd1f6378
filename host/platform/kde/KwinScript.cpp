#include "host/platform/kde/KwinScript.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <tuple>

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

// Each run's name in kwin: a script loaded under a name already taken is refused.
std::string pluginName() {
    static std::atomic<unsigned> counter{0};
    return "zelto-host-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

} // namespace

std::string runKwinScript(const std::string& body, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    Bus bus;
    int rc = sd_bus_open_user(&bus.bus);
    if (rc < 0)
        throw KwinError("cannot connect to the session bus: " + std::string(std::strerror(-rc)));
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
    const std::string name = pluginName();

    auto call = [&](const char* path, const char* interface, const char* method,
                    sd_bus_message** reply, const char* types, auto... args) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int r = sd_bus_call_method(bus.bus, "org.kde.KWin", path, interface, method, &error,
                                         reply, types, args...);
        std::string why = r < 0 ? busMessage(r, error) : std::string();
        const bool unknownObject =
            r < 0 && (sd_bus_error_has_name(&error, SD_BUS_ERROR_UNKNOWN_OBJECT) ||
                      sd_bus_error_has_name(&error, SD_BUS_ERROR_UNKNOWN_METHOD));
        sd_bus_error_free(&error);
        return std::tuple{r, why, unknownObject};
    };

    sd_bus_message* loaded = nullptr;
    auto [loadRc, loadWhy, loadUnknown] = call("/Scripting", "org.kde.kwin.Scripting", "loadScript",
                                               &loaded, "ss", file.path().c_str(), name.c_str());
    (void)loadUnknown;
    if (loadRc < 0)
        throw KwinError("kwin's scripting did not answer: " + loadWhy);
    std::int32_t id = -1;
    rc = sd_bus_message_read(loaded, "i", &id);
    sd_bus_message_unref(loaded);
    if (rc < 0 || id < 0)
        throw KwinError("kwin refused the host's script");

    std::string failure;
    // The script's object is /Scripting/ScriptN on newer kwin and /N on 5.x.
    auto [runRc, runWhy, runUnknown] = call(("/Scripting/Script" + std::to_string(id)).c_str(),
                                            "org.kde.kwin.Script", "run", nullptr, "");
    if (runRc < 0 && runUnknown)
        std::tie(runRc, runWhy, runUnknown) =
            call(("/" + std::to_string(id)).c_str(), "org.kde.kwin.Script", "run", nullptr, "");
    if (runRc < 0)
        failure = "kwin did not start the host's script: " + runWhy;

    while (failure.empty() && !report.text) {
        rc = sd_bus_process(bus.bus, nullptr);
        if (rc < 0) {
            failure = "the session bus connection broke: " + std::string(std::strerror(-rc));
            break;
        }
        if (rc > 0)
            continue;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) {
            failure = "kwin's script reported nothing";
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - now);
        rc = sd_bus_wait(bus.bus, static_cast<std::uint64_t>(left.count()));
        if (rc < 0 && rc != -EINTR) {
            failure = "the session bus connection broke: " + std::string(std::strerror(-rc));
            break;
        }
    }
    // Loaded scripts stay in kwin until unloaded, whatever became of them.
    call("/Scripting", "org.kde.kwin.Scripting", "unloadScript", nullptr, "s", name.c_str());
    if (!failure.empty())
        throw KwinError(failure);
    if (report.failed)
        throw KwinError("kwin's script failed: " + *report.text);
    return *report.text;
}

} // namespace zelto
