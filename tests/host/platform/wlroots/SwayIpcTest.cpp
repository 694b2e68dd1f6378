/*
 * Checks how sway's IPC answers become host data and how SwayIpc talks to the socket.
 * parseSwayOutputs turns a get_outputs answer into ConnectorDisplays, and parseSwayTree flattens a
 * get_tree answer into SwayWindows front to back. swayContent joins the two into displays, windows
 * and one application per app id and process. OneAnswerServer stands in for sway on a UNIX socket:
 * it reads one framed request and sends one framed answer, so the tests can check the request and
 * the errors raised for a wrong answer.
 */
#include "host/platform/wlroots/SwayIpc.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <ostream>
#include <thread>
#include <utility>

#include "host/platform/wayland/ConnectorDisplays.h"
#include "host/platform/wlroots/WlrootsScreenContent.h"

namespace zelto {

// Lets gtest print a ContentApplication readably when a vector comparison fails; it sits in
// namespace zelto so that argument-dependent lookup finds it.
void PrintTo(const ContentApplication& a, std::ostream* os) {
    *os << a.bundleID << " (" << a.applicationName << ") pid " << a.processID
        << (a.isRegular ? "" : " not regular");
}

namespace {

// sway 1.7's get_outputs answer for two headless outputs (trimmed to the fields it reads), the
// second at scale 2, plus an output that is switched off and a rotated monitor.
constexpr const char* kOutputs = R"([
 {"id": 3, "type": "output", "name": "HEADLESS-1", "rect": {"x": 0, "y": 0, "width": 1280,
  "height": 720}, "focused": false, "active": true, "make": "headless", "model": "headless",
  "scale": 1.0, "transform": "normal", "current_mode": {"width": 1280, "height": 720,
  "refresh": 60000}},
 {"id": 5, "type": "output", "name": "HEADLESS-2", "rect": {"x": 1280, "y": 0, "width": 400,
  "height": 300}, "focused": true, "active": true, "make": "headless", "model": "headless",
  "scale": 2.0, "transform": "normal", "current_mode": {"width": 800, "height": 600,
  "refresh": 60000}},
 {"id": 7, "type": "output", "name": "DP-3", "rect": {"x": 0, "y": 0, "width": 0, "height": 0},
  "active": false, "make": "Dell Inc.", "model": "U2720Q", "scale": -1.0},
 {"id": 9, "type": "output", "name": "HDMI-A-1", "rect": {"x": -1080, "y": 0, "width": 1080,
  "height": 1920}, "focused": false, "active": true, "make": "Unknown", "model": "P24",
  "scale": 1.0, "transform": "90", "current_mode": {"width": 1920, "height": 1080,
  "refresh": 60000}}
])";

TEST(SwayIpcTest, ActiveOutputsBecomeDisplaysInPointsWithTheirPixelsAndScale) {
    const auto outputs = parseSwayOutputs(kOutputs);
    // DP-3 is not active and is dropped, leaving three of the four outputs in their answer order.
    ASSERT_EQ(outputs.size(), 3u);
    struct Expected {
        const char* connector;
        const char* name;
        Rect bounds;
        std::int64_t pixelWidth, pixelHeight;
        double scale;
        bool isMain;
    } expected[] = {
        // A headless output has no make or model worth showing: its connector names it.
        {"HEADLESS-1", "HEADLESS-1", Rect{0, 0, 1280, 720}, 1280, 720, 1.0, false},
        {"HEADLESS-2", "HEADLESS-2", Rect{1280, 0, 400, 300}, 800, 600, 2.0, true},
        // A monitor turned a quarter: its mode is the panel's, its pixels on screen are upright.
        {"HDMI-A-1", "P24", Rect{-1080, 0, 1080, 1920}, 1080, 1920, 1.0, false},
    };
    // HEADLESS-2 is main because it is focused; its bounds are the rect in points, while its
    // pixels come from current_mode, 800 x 600 at scale 2. For HDMI-A-1, transform 90 swaps the
    // 1920 x 1080 mode into 1080 x 1920.
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const auto& d = outputs[i].display;
        const auto& e = expected[i];
        EXPECT_EQ(outputs[i].connector, e.connector);
        EXPECT_EQ(d.name, e.name);
        // The display id follows from the connector name alone.
        EXPECT_EQ(d.id, displayIDForConnector(e.connector));
        EXPECT_EQ(d.bounds, e.bounds) << e.connector;
        EXPECT_EQ(d.pixelWidth, e.pixelWidth) << e.connector;
        EXPECT_EQ(d.pixelHeight, e.pixelHeight) << e.connector;
        EXPECT_EQ(d.scale, e.scale) << e.connector;
        // desktopScale is expected to equal scale for every sway output.
        EXPECT_EQ(d.desktopScale, e.scale) << e.connector;
        EXPECT_EQ(d.isMain, e.isMain) << e.connector;
    }
}

TEST(SwayIpcTest, WithoutAFocusedOutputTheFirstIsMain) {
    const auto outputs = parseSwayOutputs(
        R"([{"name": "eDP-1", "active": true, "make": "BOE", "model": "0x0BCA",
             "rect": {"x": 0, "y": 0, "width": 1504, "height": 1003}, "scale": 2.0},
            {"name": "DP-1", "active": true, "rect": {"x": 1504, "y": 0, "width": 1920,
             "height": 1080}}])");
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_TRUE(outputs[0].display.isMain);
    EXPECT_FALSE(outputs[1].display.isMain);
    // Make and model joined with a space name the display; HDMI-A-1 above shows that a make of
    // "Unknown" is left out, giving just "P24".
    EXPECT_EQ(outputs[0].display.name, "BOE 0x0BCA");
    // No current mode: the pixels follow from the points and the scale.
    EXPECT_EQ(outputs[0].display.pixelWidth, 3008);
    // 1504 x 1003 points at scale 2 give 3008 x 2006 pixels.
    EXPECT_EQ(outputs[0].display.pixelHeight, 2006);
    // DP-1 has no scale field and reads as 1.
    EXPECT_EQ(outputs[1].display.scale, 1.0);
}

// A tree with a tiled and a floating window on the shown workspace, a focused one on the second
// output, a window on a hidden workspace, an Xwayland window and one in the scratchpad.
constexpr const char* kTree = R"({"id": 1, "type": "root", "name": "root", "rect": {"x": 0,
 "y": 0, "width": 1680, "height": 720}, "nodes": [
 {"id": 2147483647, "type": "output", "name": "__i3", "rect": {"x": 0, "y": 0, "width": 1680,
  "height": 720}, "nodes": [{"id": 2147483646, "type": "workspace", "name": "__i3_scratch",
  "rect": {"x": 0, "y": 0, "width": 1680, "height": 720}, "nodes": [], "floating_nodes": [
   {"id": 40, "type": "floating_con", "name": "put away", "pid": 400, "app_id": "foot",
    "rect": {"x": 0, "y": 0, "width": 10, "height": 10}, "visible": false, "focused": false,
    "nodes": []}]}]},
 {"id": 3, "type": "output", "name": "HEADLESS-1", "rect": {"x": 0, "y": 0, "width": 1280,
  "height": 720}, "nodes": [
  {"id": 4, "type": "workspace", "name": "1", "rect": {"x": 0, "y": 0, "width": 1280,
   "height": 720}, "nodes": [
    {"id": 10, "type": "con", "name": "tiled", "pid": 100, "app_id": "org.gnome.gedit",
     "rect": {"x": 0, "y": 0, "width": 1280, "height": 720}, "visible": true, "focused": false,
     "nodes": []}],
   "floating_nodes": [
    {"id": 11, "type": "floating_con", "name": "float", "pid": 110, "app_id": null,
     "window_properties": {"class": "XTerm", "instance": "xterm"},
     "rect": {"x": 100, "y": 100, "width": 300, "height": 200}, "visible": true,
     "focused": false, "nodes": []}]},
  {"id": 5, "type": "workspace", "name": "3", "rect": {"x": 0, "y": 0, "width": 1280,
   "height": 720}, "nodes": [
    {"id": 12, "type": "con", "name": "", "pid": 120, "app_id": "org.gnome.gedit",
     "rect": {"x": 0, "y": 0, "width": 1280, "height": 720}, "visible": false,
     "focused": false, "nodes": []}], "floating_nodes": []}]},
 {"id": 6, "type": "output", "name": "HEADLESS-2", "rect": {"x": 1280, "y": 0, "width": 400,
  "height": 300}, "nodes": [
  {"id": 7, "type": "workspace", "name": "2", "rect": {"x": 1280, "y": 0, "width": 400,
   "height": 300}, "nodes": [
    {"id": 13, "type": "con", "name": "split", "pid": null, "rect": {"x": 1280, "y": 0,
     "width": 400, "height": 300}, "nodes": [
      {"id": 14, "type": "con", "name": "focused one", "pid": 140, "app_id": "firefox",
       "rect": {"x": 1280, "y": 0, "width": 400, "height": 300}, "visible": true,
       "focused": true, "nodes": []}]}], "floating_nodes": []}]}]})";

TEST(SwayIpcTest, TheTreesWindowsComeFrontToBackWithoutTheScratchpad) {
    const auto windows = parseSwayTree(kTree);
    std::vector<std::int64_t> order;
    // Window 40 sits in the scratchpad under the __i3 output and is left out; container 13 holds
    // window 14 and is not listed itself.
    for (const auto& w : windows)
        order.push_back(w.conID);
    // Focused, visible floating, visible tiled, hidden.
    EXPECT_EQ(order, (std::vector<std::int64_t>{14, 11, 10, 12}));
    ASSERT_EQ(windows.size(), 4u);
    // Each window takes the name of the output it sits under, and keeps its rect as sway gives it
    // in points.
    EXPECT_EQ(windows[0].output, "HEADLESS-2");
    EXPECT_EQ(windows[0].pid, 140);
    EXPECT_EQ(windows[0].rect, (Rect{1280, 0, 400, 300}));
    EXPECT_TRUE(windows[0].focused);
    // An Xwayland window is known by its X11 class.
    EXPECT_EQ(windows[1].appID, "XTerm");
    EXPECT_EQ(windows[1].output, "HEADLESS-1");
    EXPECT_FALSE(windows[3].visible);
}

TEST(SwayIpcTest, ContentNamesEachWindowsOwnProcessAndOneApplicationPerAppIDAndProcess) {
    // Each application is named by its app id, as both bundle id and name, and the applications
    // appear in window order: firefox, XTerm, then gedit for pid 100 and again for pid 120.
    const auto content = swayContent(parseSwayOutputs(kOutputs), parseSwayTree(kTree));
    ASSERT_EQ(content.displays.size(), 3u);
    ASSERT_EQ(content.windows.size(), 4u);
    EXPECT_EQ(content.applications,
              (std::vector<ContentApplication>{{"firefox", "firefox", 140, true},
                                               {"XTerm", "XTerm", 110, true},
                                               {"org.gnome.gedit", "org.gnome.gedit", 100, true},
                                               {"org.gnome.gedit", "org.gnome.gedit", 120, true}}));
    // Two processes of one program: each window raises its own.
    EXPECT_EQ(content.windows[2].owningApplication->processID, 100);
    EXPECT_EQ(content.windows[3].owningApplication->processID, 120);
    EXPECT_EQ(content.windows[3].owningApplication->bundleID, "org.gnome.gedit");
    // Window 12 has an empty name, so it has no title, and its visible false makes it not on
    // screen.
    EXPECT_FALSE(content.windows[3].title.has_value());
    EXPECT_FALSE(content.windows[3].isOnScreen);
    // A window's id is its sway con id.
    EXPECT_EQ(content.windows[0].windowID, 14u);
}

TEST(SwayIpcTest, WindowsBringTheirApplicationsOnePerAppIDAndProcess) {
    const ContentApplication foot500{"foot", "foot", 500, true};
    const ContentApplication foot600{"foot", "foot", 600, true};
    const ContentApplication footclient500{"footclient", "footclient", 500, true};
    const ContentApplication none{};
    struct Row {
        const char* what;
        std::vector<std::pair<std::int32_t, const char*>> windows; // pid and app_id, front first
        std::vector<ContentApplication> applications;
        std::vector<ContentApplication> owners; // per window; `none` for no application
    } rows[] = {
        {"two running copies of one program, their windows interleaved",
         {{500, "foot"}, {600, "foot"}, {500, "foot"}},
         {foot500, foot600},
         {foot500, foot600, foot500}},
        {"the second copy in front",
         {{600, "foot"}, {500, "foot"}},
         {foot600, foot500},
         {foot600, foot500}},
        {"one process, two windows", {{500, "foot"}, {500, "foot"}}, {foot500}, {foot500, foot500}},
        {"one process under two app ids",
         {{500, "foot"}, {500, "footclient"}},
         {foot500, footclient500},
         {foot500, footclient500}},
        {"a window without an app id has no application",
         {{500, ""}, {500, "foot"}},
         {foot500},
         {none, foot500}},
    };
    // Per the rows, an application is one pair of app id and pid, listed at the first window that
    // brings it, and a window with an empty app id owns none.
    for (const auto& row : rows) {
        std::vector<SwayWindow> windows;
        // Windows get con ids 20, 21 and so on by their place in the row, with the given pid and
        // app id and a fixed rect and output.
        for (const auto& [pid, appID] : row.windows)
            windows.push_back(SwayWindow{static_cast<std::int64_t>(20 + windows.size()), pid, appID,
                                         "", Rect{0, 0, 640, 480}, false, true, "HEADLESS-1"});
        // No outputs are given, so which applications appear depends on the windows alone.
        const auto content = swayContent({}, windows);
        EXPECT_EQ(content.applications, row.applications) << row.what;
        std::vector<ContentApplication> owners;
        // value_or(none) puts the empty application in place of a missing owner, so owners lines
        // up with the windows one to one.
        for (const auto& w : content.windows)
            owners.push_back(w.owningApplication.value_or(none));
        EXPECT_EQ(owners, row.owners) << row.what;
    }
}

TEST(SwayIpcTest, CommandResultsAndMalformedAnswers) {
    // A command succeeds only when its answer lists at least one result and every result reports
    // success.
    EXPECT_TRUE(parseSwayCommandResult(R"([{"success": true}])"));
    EXPECT_FALSE(parseSwayCommandResult(
        R"([{"success": false, "parse_error": false, "error": "No matching node."}])"));
    EXPECT_FALSE(parseSwayCommandResult(R"([{"success": true}, {"success": false}])"));
    EXPECT_FALSE(parseSwayCommandResult("[]"));
    // swayConSelector wraps a con id in sway's criteria brackets, in the form used by "[con_id=7]
    // focus" below.
    EXPECT_EQ(swayConSelector(42), "[con_id=42]");
    // Empty text, an unterminated object, an object instead of an array, an active output without
    // name or rect, and a non-numeric x all throw.
    for (const char* bad : {"", "{", "{}", R"([{"active": true}])",
                            R"([{"active": true, "name": "X", "rect": {"x": "a"}}])"})
        EXPECT_THROW(parseSwayOutputs(bad), SwayIpcError) << bad;
    EXPECT_THROW(parseSwayTree("not json"), SwayIpcError);
    // A bare con object given where a tree is expected throws as well.
    EXPECT_THROW(parseSwayTree(R"({"type": "con", "pid": 5, "id": 1})"), SwayIpcError);
}

// A one-answer IPC server on a UNIX socket: it checks the framing of the request and answers
// with the given header fields and payload.
class OneAnswerServer {
public:
    // The socket path is named by the process id, so servers in one process share it and must not
    // overlap.
    OneAnswerServer(std::uint32_t replyType, std::string reply, const char* magic = "i3-ipc")
        : path_(std::filesystem::temp_directory_path() /
                ("zelto-sway-ipc-" + std::to_string(::getpid()) + ".sock")) {
        // Removing a leftover socket file first lets bind succeed, since bind fails when the path
        // already exists.
        std::filesystem::remove(path_);
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // address is zero-filled, so copying at most one byte less than sun_path leaves a
        // terminator in place.
        std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        // The thread serves exactly one connection; it writes requestType and requestPayload,
        // which the tests read only after wait() has joined it.
        thread_ = std::thread([this, replyType, reply = std::move(reply), magic] {
            const int fd = ::accept(listener_, nullptr, nullptr);
            // A request header is 14 bytes: six bytes of magic, then a 4-byte payload length and a
            // 4-byte message type, both in the host's byte order.
            char header[14];
            std::size_t got = 0;
            while (got < sizeof(header)) {
                const auto n = ::recv(fd, header + got, sizeof(header) - got, 0);
                if (n <= 0)
                    break;
                got += static_cast<std::size_t>(n);
            }
            std::uint32_t length = 0;
            std::memcpy(&length, header + 6, 4);
            std::memcpy(&requestType, header + 10, 4);
            requestPayload.resize(length);
            got = 0;
            while (got < length) {
                const auto n = ::recv(fd, requestPayload.data() + got, length - got, 0);
                if (n <= 0)
                    break;
                got += static_cast<std::size_t>(n);
            }
            // The answer repeats that framing: the first six characters of magic, the reply's
            // size, the given reply type, then the reply itself.
            std::string answer(magic, 6);
            const auto size = static_cast<std::uint32_t>(reply.size());
            answer.append(reinterpret_cast<const char*>(&size), 4);
            answer.append(reinterpret_cast<const char*>(&replyType), 4);
            answer += reply;
            (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(fd);
        });
    }
    void wait() {
        if (thread_.joinable())
            thread_.join();
    }
    // Joining comes before closing the listener, since the thread accepts on it.
    ~OneAnswerServer() {
        wait();
        ::close(listener_);
        std::filesystem::remove(path_);
    }
    std::string path() const { return path_.string(); }

    // Holds 99 until the thread reads a request's type.
    std::uint32_t requestType = 99;
    std::string requestPayload;

private:
    std::filesystem::path path_;
    int listener_ = -1;
    std::thread thread_;
};

TEST(SwayIpcTest, ARequestIsFramedAndItsAnswerRead) {
    OneAnswerServer server(SwayIpc::kRunCommand, R"([{"success": true}])");
    SwayIpc ipc(server.path());
    // command sends its text unchanged as the payload of a kRunCommand request and reports the
    // answer's success.
    EXPECT_TRUE(ipc.command("[con_id=7] focus"));
    // Joining the server thread makes its writes to requestType and requestPayload visible here.
    server.wait();
    EXPECT_EQ(server.requestType, SwayIpc::kRunCommand);
    EXPECT_EQ(server.requestPayload, "[con_id=7] focus");
}

TEST(SwayIpcTest, AnAnswerThatIsNotSwaysIsAnError) {
    {
        // Each server lives in its own block, so its destructor joins and removes the shared
        // socket path before the next server binds it.
        OneAnswerServer server(SwayIpc::kGetOutputs, "[]", "i4-ipc");
        SwayIpc ipc(server.path());
        // The answer's magic "i4-ipc" differs from "i3-ipc".
        EXPECT_THROW(ipc.outputs(), SwayIpcError);
    }
    {
        OneAnswerServer server(SwayIpc::kGetTree, "[]");
        SwayIpc ipc(server.path());
        EXPECT_THROW(ipc.outputs(), SwayIpcError); // the answer of another message type
    }
    // The constructor itself throws when nothing listens at the path.
    EXPECT_THROW(SwayIpc("/nonexistent/sway-ipc.sock"), SwayIpcError);
}

} // namespace
} // namespace zelto
