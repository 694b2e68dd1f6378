#pragma once
// What a terminal session remembers of its output: the most recent bytes as scrollback, cut at a
// line or escape boundary when it grows past its limit, and whether the program last switched
// the terminal to its alternate screen (a switch sequence split across two reads is still seen).
//
// Threads: a plain value, without a lock. Its session keeps it on the session's own queue
// ("zelto.pty") and touches it nowhere else.
#include <cstddef>
#include <string>
#include <string_view>

namespace zelto {

class TerminalScrollback {
public:
    static constexpr std::size_t kDefaultLimit = 262144;
    // How far past the excess the trim looks for a LF or ESC to cut at.
    static constexpr std::size_t kCutSearch = 4096;

    explicit TerminalScrollback(std::size_t limit = kDefaultLimit) : limit_(limit) {}

    // Adds one chunk read from the terminal: updates the alternate-screen state, appends, trims.
    void append(std::string_view chunk);

    // The scrollback, oldest byte first.
    std::string_view bytes() const { return std::string_view(storage_).substr(head_); }
    std::size_t size() const { return storage_.size() - head_; }
    // The last `count` bytes (all of them when fewer).
    std::string_view tail(std::size_t count) const;
    bool isAlternateScreen() const { return alternate_; }

private:
    void updateAlternateScreen(std::string_view chunk);
    void trim();

    std::size_t limit_;
    // The scrollback is storage_[head_...]; the dead prefix is dropped once it outgrows the live
    // part, so trimming after each read costs no copy of the whole scrollback.
    std::string storage_;
    std::size_t head_ = 0;
    bool alternate_ = false;
    std::string altScanCarry_;
};

} // namespace zelto
