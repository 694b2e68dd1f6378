#pragma once
// What a terminal shows now, as a terminal of its size would show it: the characters of every
// cell with their colours and attributes, the cursor, and which screen (the normal one or the
// alternate one of a full-screen program) is up. It reads the bytes a program writes (UTF-8,
// the control sequences of an xterm) and renders the screen as bytes that bring a fresh terminal
// of that size to the same screen: the alternate screen when it is up, a clear, each row's text
// with its colours, the program's current colours and the cursor.
//
// The cells are kept as rows that scrolling moves, not copies: a program scrolling a full screen
// line by line costs a few row moves per line, not a copy of the screen.
//
// Threads: a plain value, without a lock. Its session keeps it on the session's own queue
// ("zelto.pty") and touches it nowhere else.
#include <memory>
#include <string>
#include <string_view>

namespace zelto {

class TerminalScreen {
public:
    // A terminal may be set larger; the screen keeps to this much of it, so a size a client asks
    // for cannot make the host hold more than a few megabytes per terminal.
    static constexpr int kMaxRows = 500;
    static constexpr int kMaxColumns = 1000;

    TerminalScreen(int rows, int columns);
    ~TerminalScreen();
    TerminalScreen(const TerminalScreen&) = delete;
    TerminalScreen& operator=(const TerminalScreen&) = delete;

    // Reads bytes the program wrote, in order; a sequence may be split across two calls.
    void feed(std::string_view bytes);
    // Sizes are kept to 1...kMaxRows and 1...kMaxColumns. What fits of the screen stays where it
    // was.
    void resize(int rows, int columns);
    // Forgets everything: a blank normal screen of the same size, cursor home, default colours.
    void reset();

    int rows() const;
    int columns() const;
    bool isAlternateScreen() const;
    // The text of one row, blanks as spaces, without the blanks that end it.
    std::string rowText(int row) const;

    // Bytes that bring a fresh terminal of this size to this screen.
    std::string render() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace zelto
