#include "host/agents/FullScreenKeeper.h"

#include <algorithm>
#include <array>

namespace zelto {

namespace {

// As long as the longest switch sequence.
constexpr std::size_t kCarry = 8;
constexpr std::array<std::string_view, 3> kEnter = {"\x1B[?1049h", "\x1B[?1047h", "\x1B[?47h"};

std::size_t firstEnter(std::string_view text) {
    std::size_t first = std::string_view::npos;
    for (auto sequence : kEnter)
        first = std::min(first, text.find(sequence));
    return first;
}

} // namespace

void FullScreenKeeper::feed(std::string_view chunk) {
    if (!following_) {
        // Every switch starts with ESC: a chunk without one (most of a flood) switches nothing,
        // unless a sequence begun in the carry ends in it.
        if (chunk.find('\x1B') == std::string_view::npos &&
            carry_.find('\x1B') == std::string::npos) {
            keepCarry(chunk);
            return;
        }
        std::string joined = carry_;
        joined.append(chunk);
        const auto at = firstEnter(joined);
        if (at == std::string::npos) {
            keepCarry(chunk);
            return;
        }
        // What the normal screen showed is not wanted: the switch clears the alternate screen.
        screen_.reset();
        following_ = true;
        carry_.clear();
        screen_.feed(std::string_view(joined).substr(at));
    } else {
        screen_.feed(chunk);
    }
    following_ = screen_.isAlternateScreen();
    if (!following_)
        keepCarry(chunk);
}

void FullScreenKeeper::keepCarry(std::string_view chunk) {
    if (chunk.size() >= kCarry) {
        carry_.assign(chunk.substr(chunk.size() - kCarry));
        return;
    }
    carry_.append(chunk);
    if (carry_.size() > kCarry)
        carry_.erase(0, carry_.size() - kCarry);
}

} // namespace zelto
