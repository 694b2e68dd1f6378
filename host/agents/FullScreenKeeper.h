#pragma once
// The screen of a full-screen program, kept to redraw a watcher from: while the program is on
// the terminal's alternate screen, every byte it writes goes into a TerminalScreen; on the normal
// screen nothing does, since the scrollback is what a watcher is shown there. Reading starts at
// the sequence that switches to the alternate screen (which clears it), found even when split
// across two reads, and stops where the program switches back.
//
// Output on the normal screen costs one look for an escape byte per read; on the alternate
// screen every byte goes through the screen's parser.
//
// Threads: a plain value, without a lock. Its session keeps it on the session's own queue
// ("zelto.pty") and touches it nowhere else.
#include <string>
#include <string_view>

#include "host/agents/TerminalScreen.h"

namespace zelto {

class FullScreenKeeper {
public:
    FullScreenKeeper(int rows, int columns) : screen_(rows, columns) {}

    // One chunk read from the terminal.
    void feed(std::string_view chunk);
    void resize(int rows, int columns) { screen_.resize(rows, columns); }

    // A program is on the alternate screen.
    bool isUp() const { return following_; }
    // Bytes that bring a fresh terminal of the screen's size to what the program shows now.
    std::string render() const { return screen_.render(); }
    const TerminalScreen& screen() const { return screen_; }

private:
    void keepCarry(std::string_view chunk);

    TerminalScreen screen_;
    bool following_ = false;
    // The last bytes of the previous chunk, while not following: a switch split across reads.
    std::string carry_;
};

} // namespace zelto
