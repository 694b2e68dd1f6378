#include "host/agents/TerminalScrollback.h"

#include <algorithm>

namespace zelto {

namespace {

constexpr std::size_t kCarry = 8;

// The start of the last occurrence of any of the sequences, or npos.
std::size_t lastOf(std::string_view text, std::string_view a, std::string_view b) {
    const auto pa = text.rfind(a);
    const auto pb = text.rfind(b);
    if (pa == std::string_view::npos)
        return pb;
    if (pb == std::string_view::npos)
        return pa;
    return std::max(pa, pb);
}

} // namespace

std::string_view TerminalScrollback::tail(std::size_t count) const {
    auto all = bytes();
    return all.substr(all.size() - std::min(count, all.size()));
}

void TerminalScrollback::append(std::string_view chunk) {
    updateAlternateScreen(chunk);
    storage_.append(chunk);
    trim();
}

void TerminalScrollback::updateAlternateScreen(std::string_view chunk) {
    // Every switch sequence starts with ESC: a chunk without one (most of a flood) switches
    // nothing, unless a sequence begun in the carry ends in it.
    if (chunk.size() >= kCarry && chunk.find('\x1B') == std::string_view::npos &&
        altScanCarry_.find('\x1B') == std::string::npos) {
        altScanCarry_.assign(chunk.substr(chunk.size() - kCarry));
        return;
    }
    std::string joined = altScanCarry_;
    joined.append(chunk);
    const auto enter = lastOf(joined, "\x1B[?1049h", "\x1B[?47h");
    const auto leave = lastOf(joined, "\x1B[?1049l", "\x1B[?47l");
    if (leave != std::string::npos)
        alternate_ = enter != std::string::npos && leave < enter;
    else if (enter != std::string::npos)
        alternate_ = true;
    altScanCarry_ = joined.substr(joined.size() - std::min(kCarry, joined.size()));
}

void TerminalScrollback::trim() {
    const std::size_t size = this->size();
    if (size > limit_) {
        const std::size_t excess = size - limit_;
        const std::size_t limit = std::min(excess + kCutSearch, size);
        const auto live = bytes();
        std::size_t cut = limit;
        for (std::size_t i = excess; i < limit; ++i)
            if (live[i] == '\n' || live[i] == '\x1B') {
                cut = i;
                break;
            }
        head_ += cut;
    }
    if (head_ > 0 && head_ >= storage_.size() - head_) {
        storage_.erase(0, head_);
        head_ = 0;
    }
}

} // namespace zelto
