// zelto-x-recorder: a small X client for input tests. It covers the whole screen with one
// override-redirect window that has the keyboard focus, and prints one line per input event it
// receives, flushed at once:
//   ready
//   motion <x> <y> <state> t=<ns>
//   press <button> <x> <y> <state> t=<ns>      release <button> <x> <y> <state> t=<ns>
//   keypress <keycode> <state> <keysym hex> <U+code point or -> t=<ns>
//   keyrelease <keycode> <state> <keysym hex> <U+code point or -> t=<ns>
// The time is CLOCK_MONOTONIC when the event was read. Keysyms are looked up in the mapping in
// force when the event is read (the mapping is read again after every change).
// Commands on standard input, one per line:
//   pointer   -> "pointer <x> <y> <button mask>"   (buttons 1..5 held: mask bits 8..12)
//   keys      -> "keys <keycodes held, space-separated>"
//   mapping   -> "mapping <FNV-1a hash of the keyboard mapping>"
//   sync      -> "sync" once every event before it has been printed
//   fake <n> <x> <y> -> posts n XTEST motions itself, alternating between x and x+1, and answers
//                "fake t=<ns before the first>" (the direct path, a reference for benchmarks)
// It exits when standard input closes.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

xcb_connection_t* conn = nullptr;
xcb_window_t window = 0;
xcb_window_t rootWindow = 0;
std::uint8_t minKeycode = 8, maxKeycode = 255;
int width = 0;
std::vector<xcb_keysym_t> keysyms;

long long now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void readMapping() {
    auto cookie = xcb_get_keyboard_mapping(conn, minKeycode,
                                           static_cast<std::uint8_t>(maxKeycode - minKeycode + 1));
    auto* reply = xcb_get_keyboard_mapping_reply(conn, cookie, nullptr);
    if (!reply)
        return;
    width = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
    free(reply);
}

xcb_keysym_t keysymOf(std::uint8_t keycode, std::uint16_t state) {
    if (width == 0 || keycode < minKeycode)
        return 0;
    const std::size_t at = static_cast<std::size_t>(keycode - minKeycode) * width;
    if (at + width > keysyms.size())
        return 0;
    xcb_keysym_t plain = keysyms[at];
    xcb_keysym_t shifted = width > 1 ? keysyms[at + 1] : 0;
    if ((state & XCB_MOD_MASK_SHIFT) && shifted)
        return shifted;
    return plain;
}

std::string textOf(xcb_keysym_t ks) {
    char buf[32];
    std::uint32_t cp = 0;
    if ((ks >= 0x20 && ks <= 0x7e) || (ks >= 0xa0 && ks <= 0xff))
        cp = ks;
    else if ((ks & 0xff000000u) == 0x01000000u)
        cp = ks & 0x00ffffffu;
    if (cp == 0)
        return "-";
    std::snprintf(buf, sizeof buf, "U+%04X", cp);
    return buf;
}

void handle(xcb_generic_event_t* ev) {
    const long long t = now();
    switch (ev->response_type & 0x7f) {
    case XCB_MOTION_NOTIFY: {
        auto* e = reinterpret_cast<xcb_motion_notify_event_t*>(ev);
        std::printf("motion %d %d %u t=%lld\n", e->root_x, e->root_y, e->state, t);
        break;
    }
    case XCB_BUTTON_PRESS:
    case XCB_BUTTON_RELEASE: {
        auto* e = reinterpret_cast<xcb_button_press_event_t*>(ev);
        std::printf("%s %u %d %d %u t=%lld\n",
                    (ev->response_type & 0x7f) == XCB_BUTTON_PRESS ? "press" : "release", e->detail,
                    e->root_x, e->root_y, e->state, t);
        break;
    }
    case XCB_KEY_PRESS:
    case XCB_KEY_RELEASE: {
        auto* e = reinterpret_cast<xcb_key_press_event_t*>(ev);
        const xcb_keysym_t ks = keysymOf(e->detail, e->state);
        std::printf("%s %u %u %x %s t=%lld\n",
                    (ev->response_type & 0x7f) == XCB_KEY_PRESS ? "keypress" : "keyrelease",
                    e->detail, e->state, ks, textOf(ks).c_str(), t);
        break;
    }
    case XCB_MAPPING_NOTIFY:
        readMapping();
        break;
    default:
        break;
    }
    std::fflush(stdout);
}

void drain() {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
        handle(ev);
        free(ev);
    }
}

void command(const std::string& line) {
    if (line == "pointer") {
        auto* r = xcb_query_pointer_reply(conn, xcb_query_pointer(conn, window), nullptr);
        if (r) {
            std::printf("pointer %d %d %u\n", r->root_x, r->root_y, r->mask);
            free(r);
        }
    } else if (line == "keys") {
        auto* r = xcb_query_keymap_reply(conn, xcb_query_keymap(conn), nullptr);
        std::printf("keys");
        if (r) {
            for (int k = 0; k < 256; ++k)
                if (r->keys[k / 8] & (1 << (k % 8)))
                    std::printf(" %d", k);
            free(r);
        }
        std::printf("\n");
    } else if (line == "mapping") {
        readMapping();
        std::uint64_t h = 1469598103934665603ULL;
        for (auto s : keysyms) {
            h ^= s;
            h *= 1099511628211ULL;
        }
        std::printf("mapping %d %016llx\n", width, static_cast<unsigned long long>(h));
    } else if (line.rfind("fake ", 0) == 0) {
        int n = 0, x = 0, y = 0;
        std::sscanf(line.c_str() + 5, "%d %d %d", &n, &x, &y);
        const long long t = now();
        for (int i = 0; i < n; ++i)
            xcb_test_fake_input(conn, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, rootWindow,
                                static_cast<std::int16_t>(x + (i % 2)),
                                static_cast<std::int16_t>(y), 0);
        xcb_flush(conn);
        std::printf("fake t=%lld\n", t);
    } else if (line == "sync") {
        // A round trip: every event the server sent before the reply is in xcb's queue after it.
        free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
        drain();
        std::printf("sync\n");
    }
    std::fflush(stdout);
}

} // namespace

int main() {
    int screenNumber = 0;
    conn = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(conn)) {
        std::fprintf(stderr, "zelto-x-recorder: cannot open the display\n");
        return 2;
    }
    const xcb_setup_t* setup = xcb_get_setup(conn);
    minKeycode = setup->min_keycode;
    maxKeycode = setup->max_keycode;
    auto it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screenNumber; ++i)
        xcb_screen_next(&it);
    xcb_screen_t* screen = it.data;
    rootWindow = screen->root;

    window = xcb_generate_id(conn);
    const std::uint32_t values[] = {
        1, // override redirect
        XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
            XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION};
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0,
                      screen->width_in_pixels, screen->height_in_pixels, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(conn, window);
    const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
    xcb_configure_window(conn, window, XCB_CONFIG_WINDOW_STACK_MODE, above);
    xcb_set_input_focus(conn, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    readMapping();
    free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    drain();
    std::printf("ready\n");
    std::fflush(stdout);

    std::string line;
    pollfd fds[2] = {{xcb_get_file_descriptor(conn), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
        drain();
        if (xcb_connection_has_error(conn))
            return 1;
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buf[256];
            const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0)
                return 0;
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] == '\n') {
                    drain();
                    command(line);
                    line.clear();
                } else {
                    line += buf[i];
                }
            }
        }
    }
}
