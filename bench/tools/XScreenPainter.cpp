// zelto-x-painter: keeps the root window of $DISPLAY changing, for the display-stream
// benchmarks. Prints "ready" once the first step is on the screen; runs until killed. Each step
// is waited for by a round trip, so the server is never flooded.
//
//   zelto-x-painter                    eight vertical bands of flat colour, each a new colour on
//                                      every step, a step every 2 ms (several per 120 Hz tick)
//   zelto-x-painter --squares N        N squares of 24x24 pixels in random places and colours a
//                                      step, 60 steps a second: content no encoder makes small
//   zelto-x-painter --rect WxH+X+Y     only that rectangle, a new colour every 2 ms (a typed
//                                      character is 8x16)
//   --every MS                         a step every MS milliseconds instead (with --rect 2x16
//                                      and 500: a caret blinking in an otherwise still screen)
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

int main(int argc, char** argv) {
    int squares = 0;
    int rw = 0, rh = 0, rx = 0, ry = 0;
    int every = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--squares") == 0) {
            squares = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--every") == 0) {
            every = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--rect") == 0) {
            if (std::sscanf(argv[i + 1], "%dx%d+%d+%d", &rw, &rh, &rx, &ry) != 4 || rw <= 0 ||
                rh <= 0) {
                std::fprintf(stderr, "zelto-x-painter: bad --rect %s\n", argv[i + 1]);
                return 2;
            }
        } else {
            std::fprintf(stderr, "zelto-x-painter: unknown option %s\n", argv[i]);
            return 2;
        }
    }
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
    std::minstd_rand random(39);
    std::vector<xcb_rectangle_t> batch;
    for (std::uint32_t step = 0;; ++step) {
        if (squares > 0) {
            constexpr int kColours = 16;
            for (int colour = 0; colour < kColours; ++colour) {
                const std::uint32_t pixel = random() & 0xffffff;
                xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &pixel);
                batch.clear();
                for (int k = colour; k < squares; k += kColours)
                    batch.push_back(xcb_rectangle_t{static_cast<std::int16_t>(random() % width),
                                                    static_cast<std::int16_t>(random() % height),
                                                    24, 24});
                xcb_poly_fill_rectangle(c, screen->root, gc,
                                        static_cast<std::uint32_t>(batch.size()), batch.data());
            }
        } else if (rw > 0) {
            const std::uint32_t colour = (step * 2654435761u) & 0xffffff;
            xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
            const xcb_rectangle_t rect{static_cast<std::int16_t>(rx), static_cast<std::int16_t>(ry),
                                       static_cast<std::uint16_t>(rw),
                                       static_cast<std::uint16_t>(rh)};
            xcb_poly_fill_rectangle(c, screen->root, gc, 1, &rect);
        } else {
            for (std::uint32_t band = 0; band < 8; ++band) {
                const std::uint32_t colour = ((step * 37 + band * 91) & 0xff) << 16 |
                                             ((step * 13 + band * 53) & 0xff) << 8 |
                                             ((step * 7 + band * 29) & 0xff);
                xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
                const xcb_rectangle_t rect{static_cast<std::int16_t>(band * width / 8), 0,
                                           static_cast<std::uint16_t>(width / 8 + 1), height};
                xcb_poly_fill_rectangle(c, screen->root, gc, 1, &rect);
            }
        }
        auto* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
        if (!reply)
            return 1; // the server went away
        std::free(reply);
        if (step == 0) {
            std::printf("ready\n");
            std::fflush(stdout);
        }
        usleep(every > 0 ? static_cast<useconds_t>(every) * 1000 : squares > 0 ? 16'000 : 2000);
    }
}
