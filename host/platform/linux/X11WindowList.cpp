/*
 * Lists the top-level client windows and the applications that own them. `clients` takes the
 * window manager's stacking list, or else the root's input-output children that are not
 * override-redirect. `read` turns that list into front-to-back order and reads each window's
 * frame, title, type and state to set its layer and whether it is on screen. Windows are grouped
 * into applications by the class part of WM_CLASS, and a last pass gives every window the final
 * form of its application.
 */
#include "host/platform/linux/X11WindowList.h"

#include <xcb/res.h>

#include <algorithm>
#include <map>

#include "kit/base/Utf8.h"

namespace zelto {

namespace {

bool contains(const std::vector<std::uint32_t>& atoms, xcb_atom_t atom) {
    // NONE never matches, even when the list holds a zero.
    return atom != XCB_ATOM_NONE && std::find(atoms.begin(), atoms.end(), atom) != atoms.end();
}

std::optional<std::string> windowTitle(X11Connection& x, xcb_window_t window) {
    // The UTF-8 name is preferred; otherwise WM_NAME of any type is used. Nothing comes back only
    // when neither is set.
    if (auto name = x.property(window, x.atom("_NET_WM_NAME"), x.atom("UTF8_STRING"), 65536))
        return std::string(name->begin(), name->end());
    auto name = x.property(window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 65536);
    if (!name)
        return std::nullopt;
    std::string text(name->begin(), name->end());
    // STRING is Latin-1; anything else (UTF8_STRING, COMPOUND_TEXT) is passed through and made
    // valid UTF-8 where it goes on the wire.
    auto typed = x.property(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 65536);
    return typed ? latin1ToUtf8(text) : text;
}

} // namespace

std::vector<xcb_window_t> X11WindowList::clients(X11Connection& x) {
    // Both this list and the tree query list windows bottom to top, which `read` reverses.
    if (auto stacking = x.cardinals(x.root(), x.atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW);
        stacking && !stacking->empty())
        return {stacking->begin(), stacking->end()};
    std::vector<xcb_window_t> result;
    auto tree = xreply(xcb_query_tree_reply(x.get(), xcb_query_tree(x.get(), x.root()), nullptr));
    if (!tree)
        return result;
    const auto* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    std::vector<xcb_get_window_attributes_cookie_t> cookies;
    cookies.reserve(count);
    // All attribute requests go out before any reply is awaited: one round trip instead of one per
    // child.
    for (int i = 0; i < count; ++i)
        cookies.push_back(xcb_get_window_attributes(x.get(), children[i]));
    for (int i = 0; i < count; ++i) {
        auto attributes = xreply(xcb_get_window_attributes_reply(x.get(), cookies[i], nullptr));
        // Menus and tooltips (override-redirect) and input-only windows are skipped, as is a child
        // that vanished and so gives no reply.
        if (attributes && !attributes->override_redirect &&
            attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT)
            result.push_back(children[i]);
    }
    return result;
}

// Returns an empty string when WM_CLASS is missing or has no NUL. For example, "xterm\0XTerm\0"
// splits at 5 and ends at 11, so substr(6, 5) gives "XTerm". When there is no second NUL, the
// class runs to the end.
std::string X11WindowList::windowClass(X11Connection& x, xcb_window_t window) {
    auto bytes = x.property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 4096);
    if (!bytes)
        return {};
    // "instance\0class\0": the class is the second string.
    const std::string both(bytes->begin(), bytes->end());
    const auto split = both.find('\0');
    if (split == std::string::npos)
        return {};
    const auto end = both.find('\0', split + 1);
    return both.substr(split + 1, end == std::string::npos ? std::string::npos : end - split - 1);
}

std::int32_t X11WindowList::windowPID(X11Connection& x, xcb_window_t window) {
    // The X-Resource extension's local client PID comes first, then _NET_WM_PID, and 0 when
    // neither is available.
    if (x.hasResource()) {
        xcb_res_client_id_spec_t wanted{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
        auto reply = xreply(xcb_res_query_client_ids_reply(
            x.get(), xcb_res_query_client_ids(x.get(), 1, &wanted), nullptr));
        if (reply) {
            for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem;
                 xcb_res_client_id_value_next(&it)) {
                // Only a value tagged as a local PID and holding at least one word counts.
                if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
                    xcb_res_client_id_value_value_length(it.data) >= 1)
                    return static_cast<std::int32_t>(*xcb_res_client_id_value_value(it.data));
            }
        }
    }
    if (auto pid = x.cardinals(window, x.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
        pid && !pid->empty())
        return static_cast<std::int32_t>(pid->front());
    return 0;
}

// Appends to both vectors without clearing them first.
void X11WindowList::read(X11Connection& x, std::vector<ContentWindow>& windows,
                         std::vector<ContentApplication>& applications) {
    auto clientList = clients(x);
    std::reverse(clientList.begin(), clientList.end()); // front to back

    const xcb_atom_t typeAtom = x.atom("_NET_WM_WINDOW_TYPE");
    const xcb_atom_t typeNormal = x.atom("_NET_WM_WINDOW_TYPE_NORMAL");
    const xcb_atom_t typeDialog = x.atom("_NET_WM_WINDOW_TYPE_DIALOG");
    const xcb_atom_t stateAtom = x.atom("_NET_WM_STATE");
    const xcb_atom_t stateHidden = x.atom("_NET_WM_STATE_HIDDEN");
    const xcb_atom_t stateSkipTaskbar = x.atom("_NET_WM_STATE_SKIP_TASKBAR");
    const Rect root{0, 0, static_cast<double>(x.screen()->width_in_pixels),
                    static_cast<double>(x.screen()->height_in_pixels)};

    // Applications by identifier, in the order their first window appears.
    std::map<std::string, std::size_t> appIndex;

    for (xcb_window_t window : clientList) {
        auto attributes = xreply(xcb_get_window_attributes_reply(
            x.get(), xcb_get_window_attributes(x.get(), window), nullptr));
        auto geometry =
            xreply(xcb_get_geometry_reply(x.get(), xcb_get_geometry(x.get(), window), nullptr));
        auto origin = xreply(xcb_translate_coordinates_reply(
            x.get(), xcb_translate_coordinates(x.get(), window, x.root(), 0, 0), nullptr));
        if (!attributes || !geometry || !origin)
            continue; // gone meanwhile

        ContentWindow info;
        info.windowID = window;
        info.frame =
            Rect{static_cast<double>(origin->dst_x), static_cast<double>(origin->dst_y),
                 static_cast<double>(geometry->width), static_cast<double>(geometry->height)};
        info.title = windowTitle(x, window);

        const auto types =
            x.cardinals(window, typeAtom, XCB_ATOM_ATOM).value_or(std::vector<std::uint32_t>{});
        const auto states =
            x.cardinals(window, stateAtom, XCB_ATOM_ATOM).value_or(std::vector<std::uint32_t>{});
        const bool normal =
            types.empty() || types.front() == typeNormal || types.front() == typeDialog;
        // Layer 0 for normal or dialog windows that are not override-redirect; 1 for all others.
        info.windowLayer = (normal && !attributes->override_redirect) ? 0 : 1;
        const bool hidden = contains(states, stateHidden);
        // For example, on a 1920 × 1080 screen, a window at x = -800 that is 800 wide ends at 0,
        // so it does not intersect.
        const bool intersects = info.frame.x < root.width && info.frame.y < root.height &&
                                info.frame.x + info.frame.width > 0 &&
                                info.frame.y + info.frame.height > 0;
        info.isOnScreen = attributes->map_state == XCB_MAP_STATE_VIEWABLE && !hidden && intersects;

        const std::string appID = windowClass(x, window);
        if (!appID.empty()) {
            const bool regular = normal && !contains(states, stateSkipTaskbar);
            // The index is the application's future position and is used only when the entry is
            // new. The PID comes from that application's first window.
            auto [it, inserted] = appIndex.try_emplace(appID, applications.size());
            if (inserted) {
                applications.push_back(
                    ContentApplication{appID, appID, windowPID(x, window), regular});
            } else if (regular) {
                applications[it->second].isRegular = true;
            }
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
