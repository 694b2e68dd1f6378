#include "host/platform/wlroots/SwayIpc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "host/platform/wayland/ConnectorDisplays.h"

namespace zelto {
namespace {

constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr std::size_t kHeaderSize = sizeof(kMagic) + 8;
// sway answers at once; a compositor that hangs must not hang the provider's queue for good.
constexpr int kReplyTimeoutMs = 5000;
// A tree of thousands of windows is a few megabytes; anything far larger is not sway talking.
constexpr std::uint32_t kMaxReply = 64u << 20;

void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw SwayIpcError(std::string("sway IPC write failed: ") + std::strerror(errno));
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void readAll(int fd, char* data, std::size_t size) {
    while (size > 0) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, kReplyTimeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            throw SwayIpcError("sway IPC did not answer in time");
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw SwayIpcError("sway IPC connection closed");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

nlohmann::json parse(const std::string& text) {
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw SwayIpcError(std::string("sway IPC answer is not JSON: ") + e.what());
    }
}

Rect rectOf(const nlohmann::json& node) {
    const auto& r = node.at("rect");
    return Rect{r.at("x").get<double>(), r.at("y").get<double>(), r.at("width").get<double>(),
                r.at("height").get<double>()};
}

bool isKnown(const std::string& s) {
    return !s.empty() && s != "Unknown" && s != "unknown" && s != "headless";
}

std::string stringOr(const nlohmann::json& node, const char* key) {
    auto it = node.find(key);
    return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct Walk {
    std::vector<SwayWindow> windows;
    // Per window: its workspace is shown, it floats.
    std::vector<std::pair<bool, bool>> placement;
};

void walk(const nlohmann::json& node, const std::string& output, bool workspaceVisible,
          bool floating, Walk& into) {
    const std::string type = stringOr(node, "type");
    std::string here = output;
    if (type == "output")
        here = stringOr(node, "name");
    if (type == "workspace")
        workspaceVisible = false; // decided by its windows' own "visible", see below
    const auto pid = node.find("pid");
    if ((type == "con" || type == "floating_con") && pid != node.end() && pid->is_number() &&
        pid->get<std::int64_t>() > 0) {
        SwayWindow w;
        w.conID = node.at("id").get<std::int64_t>();
        w.pid = pid->get<std::int32_t>();
        w.appID = stringOr(node, "app_id");
        if (w.appID.empty()) {
            // An Xwayland window has its X11 class instead.
            auto props = node.find("window_properties");
            if (props != node.end() && props->is_object())
                w.appID = stringOr(*props, "class");
        }
        w.title = stringOr(node, "name");
        w.rect = rectOf(node);
        w.focused = node.value("focused", false);
        w.visible = node.value("visible", false);
        w.output = here;
        into.windows.push_back(std::move(w));
        into.placement.emplace_back(workspaceVisible, floating);
        return;
    }
    if (here == "__i3")
        return; // the scratchpad: windows the user put away
    for (const auto& child : node.value("floating_nodes", nlohmann::json::array()))
        walk(child, here, workspaceVisible, true, into);
    for (const auto& child : node.value("nodes", nlohmann::json::array()))
        walk(child, here, workspaceVisible, floating, into);
}

} // namespace

SwayIpc::SwayIpc(std::string socketPath) {
    if (socketPath.empty()) {
        const char* env = std::getenv("SWAYSOCK");
        if (env == nullptr || *env == '\0')
            throw SwayIpcError("SWAYSOCK is not set");
        socketPath = env;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof(address.sun_path))
        throw SwayIpcError("sway IPC socket path is too long");
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw SwayIpcError(std::string("cannot make a socket: ") + std::strerror(errno));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0) {
        const int error = errno;
        ::close(fd_);
        throw SwayIpcError("cannot connect to sway IPC at " + socketPath + ": " +
                           std::strerror(error));
    }
}

SwayIpc::~SwayIpc() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool SwayIpc::available() {
    const char* env = std::getenv("SWAYSOCK");
    return env != nullptr && *env != '\0';
}

std::string SwayIpc::request(std::uint32_t type, const std::string& payload) {
    std::string message(kMagic, sizeof(kMagic));
    const auto length = static_cast<std::uint32_t>(payload.size());
    // The protocol's integers are in the host's own byte order.
    message.append(reinterpret_cast<const char*>(&length), 4);
    message.append(reinterpret_cast<const char*>(&type), 4);
    message += payload;
    writeAll(fd_, message.data(), message.size());

    char header[kHeaderSize];
    readAll(fd_, header, sizeof(header));
    if (std::memcmp(header, kMagic, sizeof(kMagic)) != 0)
        throw SwayIpcError("sway IPC answered without its magic");
    std::uint32_t replyLength = 0;
    std::uint32_t replyType = 0;
    std::memcpy(&replyLength, header + sizeof(kMagic), 4);
    std::memcpy(&replyType, header + sizeof(kMagic) + 4, 4);
    if (replyLength > kMaxReply)
        throw SwayIpcError("sway IPC answer is too large");
    std::string reply(replyLength, '\0');
    readAll(fd_, reply.data(), reply.size());
    if (replyType != type)
        throw SwayIpcError("sway IPC answered another message type");
    return reply;
}

std::vector<SwayOutput> SwayIpc::outputs() {
    return parseSwayOutputs(request(kGetOutputs));
}

std::vector<SwayWindow> SwayIpc::windows() {
    return parseSwayTree(request(kGetTree));
}

bool SwayIpc::command(const std::string& text) {
    return parseSwayCommandResult(request(kRunCommand, text));
}

std::vector<SwayOutput> parseSwayOutputs(const std::string& json) {
    const auto answer = parse(json);
    if (!answer.is_array())
        throw SwayIpcError("sway IPC outputs are not a list");
    std::vector<SwayOutput> outputs;
    std::size_t focused = 0;
    try {
        for (const auto& o : answer) {
            if (!o.value("active", false))
                continue;
            SwayOutput out;
            out.connector = o.at("name").get<std::string>();
            auto& d = out.display;
            d.id = displayIDForConnector(out.connector);
            const std::string make = stringOr(o, "make");
            const std::string model = stringOr(o, "model");
            if (!isKnown(model))
                d.name = out.connector;
            else if (isKnown(make))
                d.name.append(make).append(" ").append(model);
            else
                d.name = model;
            d.bounds = rectOf(o);
            d.scale = o.value("scale", 1.0);
            if (!(d.scale > 0))
                d.scale = 1.0;
            d.desktopScale = d.scale;
            const auto mode = o.find("current_mode");
            if (mode != o.end() && mode->is_object()) {
                d.pixelWidth = mode->at("width").get<std::int64_t>();
                d.pixelHeight = mode->at("height").get<std::int64_t>();
                const std::string transform = stringOr(o, "transform");
                if (transform.find("90") != std::string::npos ||
                    transform.find("270") != std::string::npos)
                    std::swap(d.pixelWidth, d.pixelHeight);
            } else {
                d.pixelWidth = std::llround(d.bounds.width * d.scale);
                d.pixelHeight = std::llround(d.bounds.height * d.scale);
            }
            if (o.value("focused", false))
                focused = outputs.size();
            outputs.push_back(std::move(out));
        }
    } catch (const nlohmann::json::exception& e) {
        throw SwayIpcError(std::string("sway IPC output is malformed: ") + e.what());
    }
    if (!outputs.empty())
        outputs[focused].display.isMain = true;
    return outputs;
}

std::vector<SwayWindow> parseSwayTree(const std::string& json) {
    const auto tree = parse(json);
    Walk found;
    try {
        walk(tree, {}, false, false, found);
    } catch (const nlohmann::json::exception& e) {
        throw SwayIpcError(std::string("sway IPC tree is malformed: ") + e.what());
    }
    // Front to back as far as sway tells: the focused window, the visible ones (floating above
    // tiled), then the rest in tree order.
    std::vector<std::size_t> order(found.windows.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    auto rank = [&](std::size_t i) {
        const auto& w = found.windows[i];
        if (w.focused)
            return 0;
        if (w.visible)
            return found.placement[i].second ? 1 : 2;
        return 3;
    };
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return rank(a) < rank(b); });
    std::vector<SwayWindow> windows;
    windows.reserve(order.size());
    for (auto i : order)
        windows.push_back(std::move(found.windows[i]));
    return windows;
}

bool parseSwayCommandResult(const std::string& json) {
    const auto answer = parse(json);
    if (!answer.is_array() || answer.empty())
        return false;
    return std::all_of(answer.begin(), answer.end(), [](const nlohmann::json& entry) {
        return entry.is_object() && entry.value("success", false);
    });
}

std::string swayConSelector(std::int64_t conID) {
    return "[con_id=" + std::to_string(conID) + "]";
}

} // namespace zelto
