// zelto-x-painter: keeps the whole root window of $DISPLAY changing, for the display-stream
// benchmarks. Eight vertical bands of flat colour, each a new colour on every step; a step every
// 2 ms (several per 120 Hz capture tick), each step waited for by a round trip so the server is
// never flooded. Prints "ready" once the first step is on the screen; runs until killed.
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "zelto-x-painter: cannot open the display\n");
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const std::uint16_t width = screen->width_in_pixels;
    const std::uint16_t height = screen->height_in_pixels;
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, screen->root, 0, nullptr);
    for (std::uint32_t step = 0;; ++step) {
        for (std::uint32_t band = 0; band < 8; ++band) {
            const std::uint32_t colour = ((step * 37 + band * 91) & 0xff) << 16 |
                                         ((step * 13 + band * 53) & 0xff) << 8 |
                                         ((step * 7 + band * 29) & 0xff);
            xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
            const xcb_rectangle_t rect{static_cast<std::int16_t>(band * width / 8), 0,
                                       static_cast<std::uint16_t>(width / 8 + 1), height};
            xcb_poly_fill_rectangle(c, screen->root, gc, 1, &rect);
        }
        auto* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
        if (!reply)
            return 1; // the server went away
        std::free(reply);
        if (step == 0) {
            std::printf("ready\n");
            std::fflush(stdout);
        }
        usleep(2000);
    }
}
