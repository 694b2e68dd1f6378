// zelto-x-app: a small X application for window tests, a process of its own (so its windows have
// an owner other than the test). It opens one top-level window per --window argument, each
// filled with one colour, with WM_CLASS, _NET_WM_NAME and user-given position and size (so a
// window manager places it where asked), then prints
//   ready <window id> [<window id>...]            (decimal)
// and one line per pointer button pressed or released in one of its windows, flushed at once:
//   press <button> <x> <y> <window id>            release <button> <x> <y> <window id>
// with x and y relative to that window. It exits when standard input closes.
//
//   zelto-x-app --class NAME --title TITLE --window WxH+X+Y:RRGGBB [--window ...] [--managed]
// With several windows the titles get " 1", " 2"... appended.
//   --title-file PATH
//                the title is the bytes of that file, whatever their length and value (a title
//                longer than a command line's word may be, or with control bytes).
//   --noise N    repaints N random 24x24 squares of random colours in every window about 60 times
//                a second: content no encoder can make small, for tests of slow links.
//   --typing     the first window takes the keyboard focus and shows each key pressed in it as
//                the next character cell of 8x16 pixels (left to right from its top left, a
//                pattern of its own per key code), then prints, once the cell is on the screen,
//                  typed <count> <x> <y>          (the cell's top left in the window)
//   --managed    after `ready` (its windows mapped), prints `managed` once the window manager has
//                taken in every window (set its WM_STATE to Normal, after framing and placing
//                it), waiting on the property's change event rather than polling; the caller's own
//                deadline bounds the wait. Button lines come only after it.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct WindowLayout {
    int width = 0, height = 0, x = 0, y = 0;
    std::uint32_t rgb = 0;
};

bool parseLayout(const char* text, WindowLayout& layout) {
    unsigned rgb = 0;
    if (std::sscanf(text, "%dx%d+%d+%d:%x", &layout.width, &layout.height, &layout.x, &layout.y,
                    &rgb) != 5 ||
        layout.width <= 0 || layout.height <= 0)
        return false;
    layout.rgb = rgb;
    return true;
}

// Whether the window manager has set the window's WM_STATE to NormalState (1).
bool managedNormal(xcb_connection_t* c, xcb_window_t w, xcb_atom_t wmState) {
    auto* reply =
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, wmState, wmState, 0, 2), nullptr);
    const bool normal = reply && xcb_get_property_value_length(reply) >= 4 &&
                        *static_cast<const std::uint32_t*>(xcb_get_property_value(reply)) == 1;
    std::free(reply);
    return normal;
}

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    auto* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

} // namespace

int main(int argc, char** argv) {
    std::string appClass = "ZeltoTestApp";
    std::string title = "Test window";
    std::vector<WindowLayout> layouts;
    int noiseSquares = 0;
    bool typing = false;
    bool waitManaged = false;
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--typing" || option == "--managed") {
            (option == "--typing" ? typing : waitManaged) = true;
            --i; // takes no value
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s needs a value\n", option.c_str());
            return 2;
        }
        if (option == "--class") {
            appClass = argv[i + 1];
        } else if (option == "--title") {
            title = argv[i + 1];
        } else if (option == "--title-file") {
            std::FILE* file = std::fopen(argv[i + 1], "rb");
            if (!file) {
                std::fprintf(stderr, "cannot read %s\n", argv[i + 1]);
                return 2;
            }
            title.clear();
            char piece[65536];
            for (std::size_t n; (n = std::fread(piece, 1, sizeof piece, file)) > 0;)
                title.append(piece, n);
            std::fclose(file);
        } else if (option == "--noise") {
            noiseSquares = std::atoi(argv[i + 1]);
        } else if (option == "--window") {
            WindowLayout layout;
            if (!parseLayout(argv[i + 1], layout)) {
                std::fprintf(stderr, "bad --window %s\n", argv[i + 1]);
                return 2;
            }
            layouts.push_back(layout);
        } else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }
    if (layouts.empty())
        layouts.push_back(WindowLayout{400, 300, 100, 100, 0x3366CC});

    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "cannot open display\n");
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_atom_t netName = intern(c, "_NET_WM_NAME");
    const xcb_atom_t utf8 = intern(c, "UTF8_STRING");
    const xcb_atom_t wmState = intern(c, "WM_STATE");

    std::vector<xcb_window_t> windows;
    for (std::size_t n = 0; n < layouts.size(); ++n) {
        const WindowLayout& s = layouts[n];
        const xcb_window_t w = xcb_generate_id(c);
        // Property changes: the window manager's WM_STATE, for --managed.
        const std::uint32_t keys = typing && n == 0 ? XCB_EVENT_MASK_KEY_PRESS : 0;
        const std::uint32_t values[] = {s.rgb, XCB_EVENT_MASK_BUTTON_PRESS |
                                                   XCB_EVENT_MASK_BUTTON_RELEASE |
                                                   XCB_EVENT_MASK_PROPERTY_CHANGE | keys};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, static_cast<std::int16_t>(s.x),
                          static_cast<std::int16_t>(s.y), static_cast<std::uint16_t>(s.width),
                          static_cast<std::uint16_t>(s.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        const std::string both = "zelto-x-app" + std::string(1, '\0') + appClass + '\0';
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            static_cast<std::uint32_t>(both.size()), both.data());
        const std::string name = layouts.size() > 1 ? title + " " + std::to_string(n + 1) : title;
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, netName, utf8, 8,
                            static_cast<std::uint32_t>(name.size()), name.data());
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            static_cast<std::uint32_t>(name.size()), name.data());
        xcb_size_hints_t hints{};
        xcb_icccm_size_hints_set_position(&hints, 1, s.x, s.y);
        xcb_icccm_size_hints_set_size(&hints, 1, s.width, s.height);
        xcb_icccm_set_wm_normal_hints(c, w, &hints);
        xcb_map_window(c, w);
        windows.push_back(w);
    }
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (typing) {
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, windows[0], XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }

    std::printf("ready");
    for (auto w : windows)
        std::printf(" %u", w);
    std::printf("\n");
    std::fflush(stdout);

    // The event mask was set at creation, before the map request: no change can be missed, so
    // each WM_STATE change is read when its event comes, and the wait blocks in between.
    std::vector<xcb_generic_event_t*> early; // button and key events while waiting, handled below
    auto allManaged = [&] {
        for (auto w : windows)
            if (!managedNormal(c, w, wmState))
                return false;
        return true;
    };
    while (waitManaged && !allManaged()) {
        // Blocks until the next WM_STATE change of one of the windows.
        for (;;) {
            xcb_generic_event_t* event = xcb_wait_for_event(c);
            if (!event)
                return 1;
            const auto type = event->response_type & 0x7f;
            const bool stateChanged =
                type == XCB_PROPERTY_NOTIFY &&
                reinterpret_cast<xcb_property_notify_event_t*>(event)->atom == wmState;
            if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE || type == XCB_KEY_PRESS)
                early.push_back(event);
            else
                std::free(event);
            if (stateChanged)
                break;
        }
    }
    if (waitManaged) {
        std::printf("managed\n");
        std::fflush(stdout);
    }

    std::minstd_rand random(39);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, screen->root, 0, nullptr);
    // Squares in a few colours per step, each colour one request.
    auto paintNoise = [&] {
        constexpr int kColours = 16;
        std::vector<xcb_rectangle_t> squares;
        for (std::size_t n = 0; n < windows.size(); ++n) {
            const WindowLayout& s = layouts[n];
            for (int colour = 0; colour < kColours; ++colour) {
                const std::uint32_t pixel = random() & 0xffffff;
                xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &pixel);
                squares.clear();
                for (int k = colour; k < noiseSquares; k += kColours)
                    squares.push_back(xcb_rectangle_t{
                        static_cast<std::int16_t>(random() % static_cast<unsigned>(s.width)),
                        static_cast<std::int16_t>(random() % static_cast<unsigned>(s.height)), 24,
                        24});
                xcb_poly_fill_rectangle(c, windows[n], gc,
                                        static_cast<std::uint32_t>(squares.size()), squares.data());
            }
        }
        // A round trip per step: the server is never flooded.
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    };

    // One character cell per key press: ink where the bits of a pattern of the key code are set.
    int typed = 0;
    auto typeCell = [&](std::uint8_t keycode) {
        const int columns = std::max(1, layouts[0].width / 8);
        const int x = (typed % columns) * 8;
        const int y = (typed / columns) * 16;
        ++typed;
        std::vector<xcb_rectangle_t> ink;
        std::uint32_t bits = keycode * 2654435761u;
        for (int row = 0; row < 16; ++row) {
            bits = bits * 1664525u + 1013904223u;
            for (int column = 0; column < 8; ++column)
                if ((bits >> (24 + column)) & 1)
                    ink.push_back(xcb_rectangle_t{static_cast<std::int16_t>(x + column),
                                                  static_cast<std::int16_t>(y + row), 1, 1});
        }
        const std::uint32_t black = 0x000000;
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &black);
        xcb_poly_fill_rectangle(c, windows[0], gc, static_cast<std::uint32_t>(ink.size()),
                                ink.data());
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        std::printf("typed %d %d %d\n", typed, x, y);
        std::fflush(stdout);
    };

    pollfd fds[2] = {{0, POLLIN, 0}, {xcb_get_file_descriptor(c), POLLIN, 0}};
    for (;;) {
        if (noiseSquares > 0)
            paintNoise();
        for (;;) {
            xcb_generic_event_t* event = nullptr;
            if (!early.empty()) {
                event = early.front();
                early.erase(early.begin());
            } else if (!(event = xcb_poll_for_event(c))) {
                break;
            }
            const auto type = event->response_type & 0x7f;
            if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
                const auto* b = reinterpret_cast<xcb_button_press_event_t*>(event);
                std::printf("%s %u %d %d %u\n", type == XCB_BUTTON_PRESS ? "press" : "release",
                            b->detail, b->event_x, b->event_y, b->event);
                std::fflush(stdout);
            } else if (type == XCB_KEY_PRESS && typing) {
                typeCell(reinterpret_cast<xcb_key_press_event_t*>(event)->detail);
            }
            std::free(event);
        }
        if (xcb_connection_has_error(c))
            return 1;
        if (poll(fds, 2, noiseSquares > 0 ? 16 : -1) < 0)
            continue;
        if (fds[0].revents) {
            char buffer[256];
            if (read(0, buffer, sizeof buffer) <= 0)
                break;
        }
    }
    xcb_disconnect(c);
    return 0;
}
