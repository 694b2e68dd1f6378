/*
 * Runs a private dbus-daemon with python-dbusmock's logind template on it, then drives and queries
 * the mock by running dbus-send and parsing its printed replies. The constructor checks for the
 * tools, makes the bus socket in a temporary folder, spawns the daemon and then the mock, and
 * polls until the mock answers. Any failure returns early with the reason in whyNot_, and a
 * process already started is still stopped by the destructor, mock first, then daemon.
 */
#include "tests/support/LogindMock.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <thread>

#include "host/base/ProcessRunner.h"

extern char** environ;

namespace zelto::test {
namespace {

// Starts argv[0] as a full path with the current environment, where `extraEnv` entries replace
// same-named ones, and with standard output and error sent to /dev/null. Returns -1 when
// posix_spawn fails. The char pointers point into `argv` and `env`, which outlive the call.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        // The variables given replace inherited ones of the same name.
        const std::string entry(*e);
        // The name keeps its '=', so only a whole name matches: "A=" does not match "AB=1". An
        // entry without '=' gives npos + 1 = 0, an empty name, which every extra entry starts
        // with, so such an entry is dropped whenever `extraEnv` is not empty.
        const auto name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& extra : extraEnv)
            replaced = replaced || extra.rfind(name, 0) == 0;
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> args, envp;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waiting after SIGTERM reaps the child; the -1 of a failed spawn is skipped.
void stop(pid_t pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

constexpr const char* kDest = "--dest=org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";

} // namespace

LogindMock::LogindMock() {
    const char* daemon = "/usr/bin/dbus-daemon";
    const char* python = "/usr/bin/python3";
    if (!std::filesystem::exists(daemon) || !std::filesystem::exists("/usr/bin/dbus-send")) {
        whyNot_ = "dbus-daemon or dbus-send is not installed";
        return;
    }
    if (!std::filesystem::exists("/usr/lib/python3/dist-packages/dbusmock")) {
        whyNot_ = "python3-dbusmock is not installed";
        return;
    }
    dir_ = std::make_unique<TempDir>("zelto-logind");
    // The socket lives in the temporary folder, so the bus is reachable only through this address.
    address_ = "unix:path=" + (dir_->path() / "bus").string();
    daemon_ = spawn({daemon, "--config-file=/usr/share/dbus-1/session.conf", "--nofork",
                     "--nopidfile", "--address=" + address_},
                    {});
    if (daemon_ < 0) {
        whyNot_ = "dbus-daemon did not start";
        return;
    }
    // The mock serves "--system", and DBUS_SYSTEM_BUS_ADDRESS, given only to this child, points
    // that system bus at the private daemon.
    mock_ = spawn({python, "-m", "dbusmock", "--system", "--template", "logind"},
                  {"DBUS_SYSTEM_BUS_ADDRESS=" + address_});
    if (mock_ < 0) {
        whyNot_ = "dbusmock did not start";
        return;
    }
    // Ready once the manager answers; python start-up takes a second or two.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        try {
            // This call throws until the mock owns the logind name. Each try may take up to send's
            // 10-second timeout, so the deadline can be passed by up to one try.
            send({kDest, kPath, "org.freedesktop.login1.Manager.ListSessions"});
            break;
        } catch (const std::exception&) {
        }
        if (std::chrono::steady_clock::now() > deadline) {
            whyNot_ = "the logind stand-in did not come up";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

LogindMock::~LogindMock() {
    stop(mock_);
    stop(daemon_);
}

// Prepends the private bus address and --print-reply so the reply text can be parsed. A failed or
// timed-out run throws with dbus-send's standard error.
std::string LogindMock::send(const std::vector<std::string>& args) {
    ProcessRequest request;
    request.argv = {"/usr/bin/dbus-send", "--bus=" + address_, "--print-reply"};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.timeout = std::chrono::seconds(10);
    const auto result = ProcessRunner::run(request);
    if (!result.succeeded())
        throw std::runtime_error("dbus-send failed: " + result.standardError);
    return result.standardOutput;
}

void LogindMock::addSession(const std::string& id, const std::string& seat, std::uint32_t uid,
                            const std::string& user, bool active) {
    send({kDest, kPath, "org.freedesktop.DBus.Mock.AddSession", "string:" + id, "string:" + seat,
          "uint32:" + std::to_string(uid), "string:" + user,
          std::string("boolean:") + (active ? "true" : "false")});
}

std::vector<std::string> LogindMock::inhibitors() {
    const auto out = send({kDest, kPath, "org.freedesktop.login1.Manager.ListInhibitors"});
    // Each inhibitor prints as a struct of four strings and two numbers.
    static const std::regex entry(
        R"re(struct \{\s*string "([^"]*)"\s*string "([^"]*)"\s*string "([^"]*)"\s*string "([^"]*)")re");
    std::vector<std::string> found;
    // A reply holding struct { string "sleep" string "me" string "why" string "block" ... }
    // becomes "sleep:me:why:block".
    for (std::sregex_iterator it(out.begin(), out.end(), entry), end; it != end; ++it)
        found.push_back((*it)[1].str() + ":" + (*it)[2].str() + ":" + (*it)[3].str() + ":" +
                        (*it)[4].str());
    return found;
}

std::vector<std::string> LogindMock::calls() {
    const auto out = send({kDest, kPath, "org.freedesktop.DBus.Mock.GetCalls"});
    // Each call prints as: uint64 <time>, string "<method>", array [ <arguments> ].
    static const std::regex call(
        R"re(string "([A-Za-z]+)"\s*array \[\s*(?:variant\s+string "([^"]*)")?)re");
    std::vector<std::string> found;
    // Method names are letters only. The optional group is filled only when the first argument is
    // a variant holding a string: "LockSession" with variant string "c1" gives "LockSession c1",
    // and a call whose first argument has another type gives the name alone.
    for (std::sregex_iterator it(out.begin(), out.end(), call), end; it != end; ++it) {
        std::string text = (*it)[1].str();
        if ((*it)[2].matched)
            text += " " + (*it)[2].str();
        found.push_back(text);
    }
    return found;
}

void LogindMock::setLocked(const std::string& id, bool locked) {
    send({kDest, "/org/freedesktop/login1/session/" + id,
          "org.freedesktop.login1.Session.SetLockedHint",
          std::string("boolean:") + (locked ? "true" : "false")});
}

} // namespace zelto::test
