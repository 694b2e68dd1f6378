/*
 * Reads the top-level client windows of an X server and turns them into the content lists.
 * `clients` picks the window ids, either the stacking list or the filtered root children, bottom
 * to top; `frontToBack` reverses them. `describe` sends about ten requests per window for all
 * windows, then collects every reply in the same order, keeping only windows whose attributes,
 * geometry and origin all answered. `read` walks that front-to-back list and builds one
 * ContentWindow per window and one ContentApplication per distinct WM_CLASS class. `frame`,
 * `windowClass` and `windowPID` answer single-window questions with the same requests and
 * fallbacks as `describe`.
 */
#include "host/platform/x11/X11WindowList.h"

#include <xcb/res.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "kit/base/Utf8.h"

namespace zelto {

namespace {

// A title is read only as far as a list shows it, and one byte besides to tell a longer one:
// any program may set a title of megabytes (in four-byte units, as X counts them).
constexpr std::uint32_t kTitleLongs = (kReadableTitleBytes + 1 + 3) / 4;

// XCB_ATOM_NONE is never reported as contained, so an atom that stands as NONE matches no entry of
// a property list.
bool contains(const std::vector<std::uint32_t>& atoms, xcb_atom_t atom) {
    return atom != XCB_ATOM_NONE && std::find(atoms.begin(), atoms.end(), atom) != atoms.end();
}

// One property read whose answer is collected later.
struct PropertyRequest {
    // Holds the cookie of a GetProperty sent with `send`; its reply is taken once, through `bytes`
    // or `cardinals`.
    xcb_get_property_cookie_t cookie{};

    static PropertyRequest send(X11Connection& x, xcb_window_t window, xcb_atom_t property,
                                xcb_atom_t type, std::uint32_t maxLongs) {
        // Reads from offset 0 without deleting the property; at most `maxLongs` four-byte units
        // come back, so a longer value arrives cut short.
        return {xcb_get_property(x.get(), 0, window, property, type, 0, maxLongs)};
    }
    // The value and its type; nullopt when absent (or of another type than asked for).
    std::optional<std::pair<std::string, xcb_atom_t>> bytes(X11Connection& x) const {
        // A failed reply and a property the window lacks (type NONE) both give nullopt.
        auto reply = xanswer(x.get(), xcb_get_property_reply, cookie);
        if (!reply || reply->type == XCB_ATOM_NONE)
            return std::nullopt;
        const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
        const int length = xcb_get_property_value_length(reply.get());
        return std::pair{std::string(data, data + std::max(length, 0)), reply->type};
    }
    // Reinterprets the raw bytes as 32-bit values in host order and drops a trailing remainder: 10
    // bytes give 2 values, and an absent property gives an empty vector.
    std::vector<std::uint32_t> cardinals(X11Connection& x) const {
        std::vector<std::uint32_t> values;
        if (auto value = bytes(x)) {
            values.resize(value->first.size() / 4);
            if (!values.empty())
                std::memcpy(values.data(), value->first.data(), values.size() * 4);
        }
        return values;
    }
};

// _NET_WM_NAME wins whenever it came back, even when it is empty; WM_NAME is only the fallback.
std::optional<std::string> titleFrom(const std::optional<std::pair<std::string, xcb_atom_t>>& net,
                                     const std::optional<std::pair<std::string, xcb_atom_t>>& wm) {
    if (net)
        return net->first;
    if (!wm)
        return std::nullopt;
    // STRING is Latin-1; anything else (UTF8_STRING, COMPOUND_TEXT) is passed through and made
    // valid UTF-8 where it goes on the wire.
    return wm->second == XCB_ATOM_STRING ? latin1ToUtf8(wm->first) : wm->first;
}

// Example: "xterm\0XTerm\0" splits at 5, ends at 11, and substr(6, 5) gives "XTerm"; a value with
// no NUL gives "", and a class without its closing NUL runs to the end.
std::string classFrom(const std::optional<std::pair<std::string, xcb_atom_t>>& value) {
    if (!value)
        return {};
    // "instance\0class\0": the class is the second string.
    const std::string& both = value->first;
    const auto split = both.find('\0');
    if (split == std::string::npos)
        return {};
    const auto end = both.find('\0', split + 1);
    return both.substr(split + 1, end == std::string::npos ? std::string::npos : end - split - 1);
}

// Returns the first process id in the reply of a client-id query, or 0 when the reply fails or
// carries none.
std::int32_t resourcePID(X11Connection& x, xcb_res_query_client_ids_cookie_t cookie) {
    auto reply = xanswer(x.get(), xcb_res_query_client_ids_reply, cookie);
    if (!reply)
        return 0;
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem;
         xcb_res_client_id_value_next(&it)) {
        // Each answer names which kind of client id it carries; only a process id is wanted.
        [[maybe_unused]] const auto& [client, valueBytes] = *it.data;
        // The value is a list of CARD32 whose first entry is the pid; a zero-length value is
        // skipped instead of read.
        if ((client.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
            xcb_res_client_id_value_value_length(it.data) >= 1)
            return static_cast<std::int32_t>(*xcb_res_client_id_value_value(it.data));
    }
    return 0;
}

} // namespace

// Prefers _NET_CLIENT_LIST_STACKING on the root, already bottom to top; an absent or empty list
// falls back to the root's children.
std::vector<xcb_window_t> X11WindowList::clients(X11Connection& x) {
    if (auto stacking = x.cardinals(x.root(), x.atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW);
        stacking && !stacking->empty())
        return {stacking->begin(), stacking->end()};
    std::vector<xcb_window_t> result;
    // QueryTree lists the children in stacking order, bottom first, the same order as the stacking
    // list.
    auto tree = xanswer(x.get(), xcb_query_tree_reply, xcb_query_tree(x.get(), x.root()));
    if (!tree)
        return result;
    const auto* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    std::vector<xcb_get_window_attributes_cookie_t> cookies;
    cookies.reserve(count);
    // All attribute requests go out before any reply is awaited, so the filter costs one round
    // trip however many children there are.
    for (int i = 0; i < count; ++i)
        cookies.push_back(xcb_get_window_attributes(x.get(), children[i]));
    for (int i = 0; i < count; ++i) {
        auto attributes = xanswer(x.get(), xcb_get_window_attributes_reply, cookies[i]);
        // Override-redirect and InputOnly children are dropped, and so is a child whose attributes
        // did not answer.
        if (attributes && !attributes->override_redirect &&
            attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT)
            result.push_back(children[i]);
    }
    return result;
}

std::vector<X11ClientWindow> X11WindowList::describe(X11Connection& x,
                                                     const std::vector<xcb_window_t>& windows) {
    const xcb_atom_t typeAtom = x.atom("_NET_WM_WINDOW_TYPE");
    const xcb_atom_t typeNormal = x.atom("_NET_WM_WINDOW_TYPE_NORMAL");
    const xcb_atom_t typeDialog = x.atom("_NET_WM_WINDOW_TYPE_DIALOG");
    const xcb_atom_t typeDesktop = x.atom("_NET_WM_WINDOW_TYPE_DESKTOP");
    const xcb_atom_t stateAtom = x.atom("_NET_WM_STATE");
    const xcb_atom_t stateHidden = x.atom("_NET_WM_STATE_HIDDEN");
    const xcb_atom_t stateSkipTaskbar = x.atom("_NET_WM_STATE_SKIP_TASKBAR");
    const xcb_atom_t wmState = x.atom("WM_STATE");
    const xcb_atom_t netName = x.atom("_NET_WM_NAME");
    const xcb_atom_t utf8 = x.atom("UTF8_STRING");
    const xcb_atom_t netPID = x.atom("_NET_WM_PID");
    // The root's size bounds the on-screen test below; windows beyond it are still listed, only
    // not on screen.
    const double rootWidth = x.screen()->width_in_pixels;
    const double rootHeight = x.screen()->height_in_pixels;

    // Every question about every window goes out before the first answer is awaited: one round
    // trip for the whole list instead of ten per window.
    struct Pending {
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
        xcb_translate_coordinates_cookie_t origin;
        PropertyRequest types, states, wmState, netName, wmName, wmClass, netPID;
        std::optional<xcb_res_query_client_ids_cookie_t> resource;
    };
    std::vector<Pending> pending;
    pending.reserve(windows.size());
    for (xcb_window_t w : windows) {
        Pending p{};
        p.attributes = xcb_get_window_attributes(x.get(), w);
        p.geometry = xcb_get_geometry(x.get(), w);
        // Translating the window's (0,0) into the root gives the top-left of its own area inside
        // the border; with the geometry's width and height that forms the frame.
        p.origin = xcb_translate_coordinates(x.get(), w, x.root(), 0, 0);
        p.types = PropertyRequest::send(x, w, typeAtom, XCB_ATOM_ATOM, 64);
        p.states = PropertyRequest::send(x, w, stateAtom, XCB_ATOM_ATOM, 64);
        // WM_STATE is asked for with its own atom as the type; two units hold the state and the
        // icon window.
        p.wmState = PropertyRequest::send(x, w, wmState, wmState, 2);
        // With, say, 100 readable bytes, kTitleLongs is (100 + 1 + 3) / 4 = 26 units, 104 bytes,
        // enough to see the 101st byte that marks a longer title.
        p.netName = PropertyRequest::send(x, w, netName, utf8, kTitleLongs);
        p.wmName =
            PropertyRequest::send(x, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, kTitleLongs);
        p.wmClass = PropertyRequest::send(x, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 4096);
        p.netPID = PropertyRequest::send(x, w, netPID, XCB_ATOM_CARDINAL, 1);
        // Without X-Resource no query is sent, and the pid rests on _NET_WM_PID alone.
        if (x.hasResource()) {
            xcb_res_client_id_spec_t wanted{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
            p.resource = xcb_res_query_client_ids(x.get(), 1, &wanted);
        }
        pending.push_back(p);
    }

    std::vector<X11ClientWindow> described;
    described.reserve(windows.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const Pending& p = pending[i];
        // Every answer is collected, also for a window found gone, so none is left behind.
        auto attributes = xanswer(x.get(), xcb_get_window_attributes_reply, p.attributes);
        auto geometry = xanswer(x.get(), xcb_get_geometry_reply, p.geometry);
        auto origin = xanswer(x.get(), xcb_translate_coordinates_reply, p.origin);
        const auto types = p.types.cardinals(x);
        const auto states = p.states.cardinals(x);
        const auto state = p.wmState.cardinals(x);
        const auto title = titleFrom(p.netName.bytes(x), p.wmName.bytes(x));
        const auto appClass = classFrom(p.wmClass.bytes(x));
        const auto netPIDValue = p.netPID.cardinals(x);
        // The server's X-Resource record is preferred; _NET_WM_PID, which the client sets about
        // itself, is used only when that gives 0.
        std::int32_t pid = p.resource ? resourcePID(x, *p.resource) : 0;
        if (pid == 0 && !netPIDValue.empty())
            pid = static_cast<std::int32_t>(netPIDValue.front());
        if (!attributes || !geometry || !origin)
            continue; // gone meanwhile

        X11ClientWindow info;
        info.window = windows[i];
        info.frame =
            Rect{static_cast<double>(origin->dst_x), static_cast<double>(origin->dst_y),
                 static_cast<double>(geometry->width), static_cast<double>(geometry->height)};
        info.title = title;
        info.appClass = appClass;
        info.pid = pid;
        // Only the first window type counts: [DIALOG, NORMAL] is ordinary, [UTILITY, NORMAL] is
        // not, and a window with no type counts as normal.
        const bool normalType =
            types.empty() || types.front() == typeNormal || types.front() == typeDialog;
        info.ordinary = normalType && !attributes->override_redirect;
        info.desktop = contains(types, typeDesktop);
        info.skipTaskbar = contains(states, stateSkipTaskbar);
        info.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        info.hidden = contains(states, stateHidden);
        // Only the first WM_STATE value, the state itself, is compared with IconicState (3).
        info.iconic = !state.empty() && state.front() == kIconicState;
        // Example with a 1920x1080 root: a frame at x = -300 and 200 wide ends at -100 and misses
        // the root; one at x = -100 and 200 wide reaches 100 and intersects.
        const bool intersects = info.frame.x < rootWidth && info.frame.y < rootHeight &&
                                info.frame.x + info.frame.width > 0 &&
                                info.frame.y + info.frame.height > 0;
        info.onScreen = info.viewable && !info.hidden && intersects;
        described.push_back(std::move(info));
    }
    return described;
}

std::vector<X11ClientWindow> X11WindowList::frontToBack(X11Connection& x) {
    auto windows = clients(x);
    // `clients` yields bottom to top; reversing gives the front-to-back order that `read` and the
    // window list report.
    std::reverse(windows.begin(), windows.end());
    return describe(x, windows);
}

std::optional<Rect> X11WindowList::frame(X11Connection& x, xcb_window_t window) {
    // Both requests go out before either reply is awaited, and the frame is built exactly as in
    // `describe`, so it matches the listed one.
    const auto geometryCookie = xcb_get_geometry(x.get(), window);
    const auto originCookie = xcb_translate_coordinates(x.get(), window, x.root(), 0, 0);
    auto geometry = xanswer(x.get(), xcb_get_geometry_reply, geometryCookie);
    auto origin = xanswer(x.get(), xcb_translate_coordinates_reply, originCookie);
    if (!geometry || !origin)
        return std::nullopt;
    return Rect{static_cast<double>(origin->dst_x), static_cast<double>(origin->dst_y),
                static_cast<double>(geometry->width), static_cast<double>(geometry->height)};
}

std::string X11WindowList::windowClass(X11Connection& x, xcb_window_t window) {
    return classFrom(
        PropertyRequest::send(x, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 4096).bytes(x));
}

std::int32_t X11WindowList::windowPID(X11Connection& x, xcb_window_t window) {
    // Same order as `describe`: X-Resource when the server has it, then _NET_WM_PID, then 0.
    if (x.hasResource()) {
        xcb_res_client_id_spec_t wanted{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
        if (auto pid = resourcePID(x, xcb_res_query_client_ids(x.get(), 1, &wanted)))
            return pid;
    }
    if (auto pid = x.cardinals(window, x.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
        pid && !pid->empty())
        return static_cast<std::int32_t>(pid->front());
    return 0;
}

void X11WindowList::read(X11Connection& x, std::vector<ContentWindow>& windows,
                         std::vector<ContentApplication>& applications) {
    // Applications by identifier, in the order their first window appears.
    std::map<std::string, std::size_t> appIndex;

    // Each described window gives one ContentWindow; a window without a WM_CLASS class gets no
    // owning application and adds nothing to `applications`.
    for (auto& client : frontToBack(x)) {
        ContentWindow info;
        info.windowID = client.window;
        info.frame = client.frame;
        info.title = std::move(client.title);
        info.windowLayer = client.layer();
        info.isOnScreen = client.onScreen;
        if (!client.appClass.empty()) {
            const bool regular = client.ordinary && !client.skipTaskbar;
            // The first window of a class fixes the entry's index and pid; later windows of that
            // class can only raise isRegular from false to true.
            auto [it, inserted] = appIndex.try_emplace(client.appClass, applications.size());
            if (inserted) {
                applications.push_back(
                    ContentApplication{client.appClass, client.appClass, client.pid, regular});
            } else if (regular) {
                applications[it->second].isRegular = true;
            }
            // Set from the entry as it stands now; a later window can still make it regular, which
            // the loop below carries back to every window.
            info.owningApplication = applications[it->second];
        }
        windows.push_back(std::move(info));
    }
    // An application is regular when any of its windows is; every window carries the final word.
    for (auto& window : windows)
        if (window.owningApplication)
            window.owningApplication =
                applications[appIndex.at(window.owningApplication->bundleID)];
}

} // namespace zelto
