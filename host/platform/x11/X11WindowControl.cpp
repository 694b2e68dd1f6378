/*
 * Carries out window requests on an X server, each over a connection fetched from the connect
 * function, so a missing server just yields empty or false answers. Each operation that changes or
 * picks a window first checks whether a window manager runs. With one, it asks the manager through
 * EWMH and ICCCM client messages sent to the root; without one, it maps, unmaps, moves, raises and
 * focuses windows directly and keeps WM_STATE itself so minimised windows read as such. Exceptions
 * thrown inside an operation are caught by guarded and become that operation's fallback answer.
 */
#include "host/platform/x11/X11WindowControl.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/base/Guarded.h"
#include "host/platform/x11/X11ScreenContent.h"
#include "host/platform/x11/X11WindowList.h"

namespace zelto {

namespace {

// ICCCM window states and EWMH message details.
constexpr std::uint32_t kNormalState = 1;
// Static gravity, carried in the low byte of a _NET_MOVERESIZE_WINDOW flags word.
constexpr std::uint32_t kStaticGravity = 10;
// Source indication 2: the request acts for the user, as a pager or taskbar would (EWMH), not for
// the application.
constexpr std::uint32_t kSourcePager = 2;
// Bits 8 to 11 say which of x, y, width and height the message carries: 0xF << 8 is 0xF00, all
// four.
constexpr std::uint32_t kMoveResizeAll = 0xF << 8; // x, y, width and height present
// _NET_WM_STATE action 0, which removes the listed states.
constexpr std::uint32_t kStateRemove = 0;

// Whether a window manager runs: the root names a check window that names itself (a window
// manager that died leaves the root's property pointing at nothing).
bool windowManagerRuns(X11Connection& x) {
    const xcb_atom_t check = x.atom("_NET_SUPPORTING_WM_CHECK");
    const auto onRoot = x.cardinals(x.root(), check, XCB_ATOM_WINDOW);
    if (!onRoot || onRoot->empty() || onRoot->front() == XCB_NONE)
        return false;
    const auto onChild = x.cardinals(onRoot->front(), check, XCB_ATOM_WINDOW);
    // Both reads must name the same window; a stale id left on the root points at a window that no
    // longer carries the property, and the check fails here.
    return onChild && !onChild->empty() && onChild->front() == onRoot->front();
}

bool supports(X11Connection& x, const char* name) {
    // False when the root has no _NET_SUPPORTED list or the name has no atom, so a missing list
    // counts as no support.
    const auto supported = x.cardinals(x.root(), x.atom("_NET_SUPPORTED"), XCB_ATOM_ATOM);
    const xcb_atom_t wanted = x.atom(name);
    return supported && wanted != XCB_ATOM_NONE &&
           std::find(supported->begin(), supported->end(), wanted) != supported->end();
}

// A message to the window manager about `window`, sent to the root as EWMH and ICCCM ask.
void tellWindowManager(X11Connection& x, xcb_window_t window, const char* type,
                       std::initializer_list<std::uint32_t> data) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = x.atom(type);
    std::size_t i = 0;
    // At most five 32-bit values fit in a client message; any beyond the fifth are dropped, and
    // unused slots stay zero from the value-initialised event.
    for (std::uint32_t value : data)
        if (i < 5)
            event.data.data32[i++] = value;
    // Not propagated; it reaches the clients selecting substructure redirect or notify on the
    // root, where a window manager listens. The flush sends it at once, since no reply follows to
    // push it out.
    xcb_send_event(x.get(), 0, x.root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(x.get());
}

// True when the server accepted the request.
bool accepted(X11Connection& x, xcb_void_cookie_t cookie) {
    // xcb_request_check waits for the server's verdict on a checked request, so each call costs a
    // round trip; only the pointer's nullness is used after the free.
    xcb_generic_error_t* error = xcb_request_check(x.get(), cookie);
    ::free(error);
    return error == nullptr;
}

std::optional<X11ClientWindow> describeOne(X11Connection& x, xcb_window_t window) {
    // An empty description is taken as no such window.
    auto described = X11WindowList::describe(x, {window});
    if (described.empty())
        return std::nullopt;
    return std::move(described.front());
}

// The child of the root that holds `window` (itself when it is one); 0 when there is none.
xcb_window_t topLevelOf(X11Connection& x, xcb_window_t window) {
    // Walks up parents until one whose parent is the root; the 64-level cap ends a walk that never
    // reaches it with 0. A focused subwindow two levels inside a top-level window, for example,
    // takes three queries.
    for (int depth = 0; window != XCB_NONE && depth < 64; ++depth) {
        auto tree = xanswer(x.get(), xcb_query_tree_reply, xcb_query_tree(x.get(), window));
        if (!tree)
            return XCB_NONE;
        if (tree->parent == x.root())
            return window;
        window = tree->parent;
    }
    return XCB_NONE;
}

// The window the user works in: the window manager's active window, else (without one) the
// top-level window that holds the input focus. 0 when there is none.
xcb_window_t activeWindow(X11Connection& x, bool managed) {
    if (managed) {
        // The first value of _NET_ACTIVE_WINDOW; an absent or empty property means no active
        // window.
        const auto active = x.cardinals(x.root(), x.atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
        return active && !active->empty() ? active->front() : XCB_NONE;
    }
    auto focus = xanswer(x.get(), xcb_get_input_focus_reply, xcb_get_input_focus(x.get()));
    // None (0) and PointerRoot (1) name no window.
    if (!focus || focus->focus <= 1 || focus->focus == x.root())
        return XCB_NONE;
    // Focus may sit on a subwindow; the answer is the top-level window that holds it.
    return topLevelOf(x, focus->focus);
}

void setWMState(X11Connection& x, xcb_window_t window, std::uint32_t state) {
    const xcb_atom_t wmState = x.atom("WM_STATE");
    // WM_STATE holds the state and an icon window, here none, and is of its own type WM_STATE.
    const std::uint32_t value[] = {state, XCB_NONE};
    accepted(x, xcb_change_property_checked(x.get(), XCB_PROP_MODE_REPLACE, window, wmState,
                                            wmState, 32, 2, value));
}

// The process's ordinary windows, front to back.
std::vector<X11ClientWindow> windowsOf(X11Connection& x, std::int32_t pid) {
    std::vector<X11ClientWindow> result;
    // Non-positive pids match no windows.
    if (pid <= 0)
        return result;
    for (auto& w : X11WindowList::frontToBack(x))
        if (w.pid == pid && w.ordinary && !w.desktop)
            result.push_back(std::move(w));
    return result;
}

std::optional<std::uint32_t> mainWindowOf(X11Connection& x, std::int32_t pid) {
    const auto windows = windowsOf(x, pid);
    if (windows.empty())
        return std::nullopt;
    // The active window wins when it belongs to the process.
    const xcb_window_t active = activeWindow(x, windowManagerRuns(x));
    for (const auto& w : windows)
        if (w.window == active)
            return w.window;
    // The stacking order is the order of activation: the topmost window shown was active last.
    for (const auto& w : windows)
        if (w.viewable && !w.minimized())
            return w.window;
    // Every window is hidden or minimised: the frontmost one still stands for the process.
    return windows.front().window;
}

// Runs work and answers fallback for any std::exception it throws, so a connection lost midway
// gives the operation's empty answer instead of an exception.
template <class T, class F> T guarded(T fallback, F&& work) {
    try {
        return work();
    } catch (const std::exception&) {
        return fallback;
    }
}

} // namespace

// Each value is rounded to whole pixels and must then fit X's 16-bit fields: positions in
// -32768..32767, sizes in 1..32767. A width of 0.4, for example, rounds to 0 and is refused, and
// an x of -12.6 becomes -13; any NaN or infinity is refused before rounding.
std::optional<XWindowGeometry> xWindowGeometry(const Rect& frame) {
    if (!std::isfinite(frame.x) || !std::isfinite(frame.y) || !std::isfinite(frame.width) ||
        !std::isfinite(frame.height))
        return std::nullopt;
    const double x = std::round(frame.x);
    const double y = std::round(frame.y);
    const double width = std::round(frame.width);
    const double height = std::round(frame.height);
    if (x < -32768 || x > 32767 || y < -32768 || y > 32767 || width < 1 || width > 32767 ||
        height < 1 || height > 32767)
        return std::nullopt;
    return XWindowGeometry{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                           static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
}

X11WindowControl::X11WindowControl(Connect connect) : connect_(std::move(connect)) {}

// Each control made here owns its display name and cached connection; the lock serialises
// reopening, and an unhealthy connection is replaced on the next call. Open failures reach
// connection(), which turns them into nullptr.
std::shared_ptr<X11WindowControl> X11WindowControl::forDisplay(std::string display) {
    struct Own {
        std::string display;
        Mutex mutex;
        std::shared_ptr<X11Connection> connection ZELTO_GUARDED_BY(mutex);
    };
    auto own = std::make_shared<Own>();
    own->display = std::move(display);
    return std::make_shared<X11WindowControl>([own] {
        LockGuard lock(own->mutex);
        if (!own->connection || !own->connection->healthy())
            own->connection =
                X11Connection::open(own->display.empty() ? nullptr : own->display.c_str());
        return own->connection;
    });
}

// Any failure to connect answers nullptr, which every operation below turns into its empty answer.
std::shared_ptr<X11Connection> X11WindowControl::connection() {
    try {
        return connect_();
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::optional<Rect> X11WindowControl::windowFrame(std::uint32_t windowID) {
    auto x = connection();
    if (!x)
        return std::nullopt;
    return guarded<std::optional<Rect>>(std::nullopt,
                                        [&] { return X11WindowList::frame(*x, windowID); });
}

std::vector<ListedWindow> X11WindowControl::listWindows() {
    auto x = connection();
    if (!x)
        return {};
    return guarded<std::vector<ListedWindow>>({}, [&] {
        std::vector<ListedWindow> listed;
        for (auto& w : X11WindowList::frontToBack(*x)) {
            // Desktop windows are left out; a window without a title is listed with an empty one.
            if (w.desktop)
                continue;
            listed.push_back(ListedWindow{w.window, w.pid, w.layer(), w.frame,
                                          w.title.value_or(std::string{}), w.onScreen});
        }
        return listed;
    });
}

std::vector<ApplicationWindow> X11WindowControl::applicationWindows(std::int32_t pid) {
    auto x = connection();
    if (!x)
        return {};
    return guarded<std::vector<ApplicationWindow>>({}, [&] {
        std::vector<ApplicationWindow> result;
        // Only the process's ordinary, non-desktop windows, front to back; the title is moved out
        // because the description is not used again.
        for (auto& w : windowsOf(*x, pid))
            result.push_back(
                ApplicationWindow{w.window, std::move(w.title), w.frame, w.minimized()});
        return result;
    });
}

std::optional<std::uint32_t> X11WindowControl::focusedWindow(std::int32_t pid) {
    auto x = connection();
    if (!x || pid <= 0)
        return std::nullopt;
    return guarded<std::optional<std::uint32_t>>(
        std::nullopt, [&]() -> std::optional<std::uint32_t> {
            // Answers only when the active window is one of the process's own; focus in another
            // process's window gives nothing.
            const xcb_window_t active = activeWindow(*x, windowManagerRuns(*x));
            if (active == XCB_NONE)
                return std::nullopt;
            for (const auto& w : windowsOf(*x, pid))
                if (w.window == active)
                    return w.window;
            return std::nullopt;
        });
}

std::optional<std::uint32_t> X11WindowControl::mainWindow(std::int32_t pid) {
    auto x = connection();
    if (!x)
        return std::nullopt;
    return guarded<std::optional<std::uint32_t>>(std::nullopt,
                                                 [&] { return mainWindowOf(*x, pid); });
}

bool X11WindowControl::setWindowFrame(std::uint32_t windowID, const Rect& frame) {
    // An unrepresentable frame is refused before any server request.
    const auto geometry = xWindowGeometry(frame);
    auto x = connection();
    if (!geometry || !x)
        return false;
    return guarded(false, [&] {
        // Without a window manager nothing intercepts configure requests, so the window is moved
        // and resized directly. The values follow the mask's bit order x, y, width, height, and
        // negative positions travel as their 32-bit two's complement.
        if (!windowManagerRuns(*x)) {
            const std::uint32_t values[] = {
                static_cast<std::uint32_t>(static_cast<std::int32_t>(geometry->x)),
                static_cast<std::uint32_t>(static_cast<std::int32_t>(geometry->y)), geometry->width,
                geometry->height};
            return accepted(*x, xcb_configure_window_checked(
                                    x->get(), windowID,
                                    XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y |
                                        XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                                    values));
        }
        // Checks that the window exists before messaging the window manager, because those
        // messages get no answer and could not report an unknown window.
        const auto window = describeOne(*x, windowID);
        if (!window)
            return false;
        // A maximised window keeps its size whatever it is asked; it is put back to normal first,
        // as a user would before dragging its edges.
        const auto states = x->cardinals(windowID, x->atom("_NET_WM_STATE"), XCB_ATOM_ATOM)
                                .value_or(std::vector<std::uint32_t>{});
        const xcb_atom_t vertical = x->atom("_NET_WM_STATE_MAXIMIZED_VERT");
        const xcb_atom_t horizontal = x->atom("_NET_WM_STATE_MAXIMIZED_HORZ");
        // Either maximised state counts; the remove message names both, so one message clears
        // both.
        if (std::find(states.begin(), states.end(), vertical) != states.end() ||
            std::find(states.begin(), states.end(), horizontal) != states.end())
            tellWindowManager(*x, windowID, "_NET_WM_STATE",
                              {kStateRemove, vertical, horizontal, kSourcePager, 0});
        // Static gravity: the position is that of the window's own area, the same frame the
        // window list reports, whatever decorations the window manager draws around it.
        tellWindowManager(*x, windowID, "_NET_MOVERESIZE_WINDOW",
                          {kStaticGravity | kMoveResizeAll | (kSourcePager << 12),
                           static_cast<std::uint32_t>(static_cast<std::int32_t>(geometry->x)),
                           static_cast<std::uint32_t>(static_cast<std::int32_t>(geometry->y)),
                           geometry->width, geometry->height});
        // True once the messages are sent; whether the window manager obeyed is not known here.
        // The flags word is 10 | 0xF00 | 0x2000 = 0x2F0A.
        return true;
    });
}

bool X11WindowControl::setMinimized(std::uint32_t windowID, bool minimized) {
    auto x = connection();
    if (!x)
        return false;
    return guarded(false, [&] {
        // Unknown windows are refused before anything is sent.
        const auto window = describeOne(*x, windowID);
        if (!window)
            return false;
        const bool managed = windowManagerRuns(*x);
        if (minimized) {
            if (managed) {
                // With a window manager, WM_CHANGE_STATE to the iconic state is the ICCCM request
                // to minimise; the answer is true once it is sent.
                tellWindowManager(*x, windowID, "WM_CHANGE_STATE", {kIconicState});
                return true;
            }
            // Nobody else can hide it: the host does what a window manager would, and marks it
            // iconic so that it reads as minimised.
            if (!accepted(*x, xcb_unmap_window_checked(x->get(), windowID)))
                return false;
            setWMState(*x, windowID, kIconicState);
            return true;
        }
        // A window that is viewable and not minimised needs nothing; one that is unmapped or
        // marked minimised is restored below.
        if (!window->minimized() && window->viewable)
            return true; // nothing to restore
        // Activation restores and raises the window; the third value gives the currently active
        // window as the requestor's, with the current time as timestamp.
        if (managed && supports(*x, "_NET_ACTIVE_WINDOW")) {
            tellWindowManager(*x, windowID, "_NET_ACTIVE_WINDOW",
                              {kSourcePager, XCB_CURRENT_TIME, activeWindow(*x, true)});
            return true;
        }
        // A window manager that does not take activations turns a map request of an iconic
        // window into a restore (ICCCM); without one the window is simply shown again.
        if (!accepted(*x, xcb_map_window_checked(x->get(), windowID)))
            return false;
        // A window manager updates WM_STATE itself; only without one does the host mark the window
        // normal again.
        if (!managed)
            setWMState(*x, windowID, kNormalState);
        return true;
    });
}

std::vector<ScreenArea> X11WindowControl::screens() {
    auto x = connection();
    if (!x)
        return {};
    return guarded<std::vector<ScreenArea>>({}, [&] {
        std::optional<Rect> workArea;
        // _NET_WORKAREA holds four values (x, y, width, height) per desktop, and the current
        // desktop's group is used. With 8 values and current desktop 3, for example, the group
        // would start at index 12, beyond the list, so desktop 0's values 0..3 are used. Too few
        // values for even one group leave no work area.
        if (auto values = x->cardinals(x->root(), x->atom("_NET_WORKAREA"), XCB_ATOM_CARDINAL)) {
            std::size_t desktop = 0;
            if (auto current =
                    x->cardinals(x->root(), x->atom("_NET_CURRENT_DESKTOP"), XCB_ATOM_CARDINAL);
                current && !current->empty())
                desktop = current->front();
            if (values->size() < 4 * (desktop + 1))
                desktop = 0;
            if (values->size() >= 4 * (desktop + 1)) {
                const auto* v = values->data() + 4 * desktop;
                // x and y are cast through int32 so that a negative offset stored as a CARDINAL
                // comes back negative.
                workArea = Rect{static_cast<double>(static_cast<std::int32_t>(v[0])),
                                static_cast<double>(static_cast<std::int32_t>(v[1])),
                                static_cast<double>(v[2]), static_cast<double>(v[3])};
            }
        }
        std::vector<ScreenArea> result;
        for (const auto& display : X11ScreenContent::readDisplays(*x)) {
            // Without a work area, or where it misses the monitor, the visible frame stays the
            // whole monitor.
            ScreenArea area{display.bounds, display.bounds, display.isMain};
            if (workArea) {
                // EWMH gives one work area for all monitors together; each monitor may use its
                // part of it.
                const double left = std::max(display.bounds.x, workArea->x);
                const double top = std::max(display.bounds.y, workArea->y);
                const double right = std::min(display.bounds.x + display.bounds.width,
                                              workArea->x + workArea->width);
                const double bottom = std::min(display.bounds.y + display.bounds.height,
                                               workArea->y + workArea->height);
                // A 1920×1080 monitor at the origin and a work area at 0,32 of 1920×1048, for
                // example, give a visible frame of 0,32 1920×1048; on a monitor wholly outside the
                // work area the intersection is empty and the full bounds stay.
                if (right > left && bottom > top)
                    area.visibleFrame = Rect{left, top, right - left, bottom - top};
            }
            result.push_back(area);
        }
        return result;
    });
}

std::optional<std::int32_t> X11WindowControl::frontmostPID() {
    auto x = connection();
    if (!x)
        return std::nullopt;
    return guarded<std::optional<std::int32_t>>(std::nullopt, [&]() -> std::optional<std::int32_t> {
        // The process of the active window, or of the focused top-level window without a window
        // manager; zero or negative pids are not reported.
        const xcb_window_t active = activeWindow(*x, windowManagerRuns(*x));
        if (active == XCB_NONE)
            return std::nullopt;
        const auto pid = X11WindowList::windowPID(*x, active);
        if (pid <= 0)
            return std::nullopt;
        return pid;
    });
}

void X11WindowControl::activate(std::int32_t pid) {
    auto x = connection();
    if (!x)
        return;
    guarded(false, [&] {
        // Activating a process means activating its main window, chosen as mainWindowOf chooses
        // it.
        const auto main = mainWindowOf(*x, pid);
        if (!main)
            return false;
        // A window manager that takes _NET_ACTIVE_WINDOW does the restoring, raising and focusing
        // itself.
        if (windowManagerRuns(*x) && supports(*x, "_NET_ACTIVE_WINDOW")) {
            tellWindowManager(*x, *main, "_NET_ACTIVE_WINDOW",
                              {kSourcePager, XCB_CURRENT_TIME, activeWindow(*x, true)});
            return true;
        }
        const auto window = describeOne(*x, *main);
        if (!window)
            return false;
        // Otherwise the host does each step itself: it maps a hidden window and marks it normal,
        // raises it above its siblings, then focuses it; the results of these requests are
        // ignored.
        if (!window->viewable) {
            accepted(*x, xcb_map_window_checked(x->get(), *main));
            setWMState(*x, *main, kNormalState);
        }
        const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
        accepted(
            *x, xcb_configure_window_checked(x->get(), *main, XCB_CONFIG_WINDOW_STACK_MODE, above));
        // A focus request the server refuses (the window not yet viewable) is not an error the
        // caller can act on.
        accepted(*x, xcb_set_input_focus_checked(x->get(), XCB_INPUT_FOCUS_PARENT, *main,
                                                 XCB_CURRENT_TIME));
        return true;
    });
}

bool X11WindowControl::activateApplication(const std::string& appClass) {
    auto x = connection();
    if (!x || appClass.empty())
        return false;
    // The process is that of the frontmost ordinary, non-desktop window of the class; classes are
    // compared exactly.
    const auto pid = guarded<std::int32_t>(0, [&] {
        for (const auto& w : X11WindowList::frontToBack(*x))
            if (w.ordinary && !w.desktop && w.pid > 0 && w.appClass == appClass)
                return w.pid;
        return 0;
    });
    if (pid <= 0)
        return false;
    // True only says a window of the class was found; activate does not report whether it took
    // effect.
    activate(pid);
    return true;
}

} // namespace zelto
