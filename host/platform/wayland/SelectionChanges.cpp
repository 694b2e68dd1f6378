#include "host/platform/wayland/SelectionChanges.h"

namespace zelto {

std::uint64_t SelectionChanges::owned() {
    settled_ = false;
    owning_ = true;
    return ++last_;
}

void SelectionChanges::settled(std::uint64_t token) {
    if (token == last_)
        settled_ = true;
}

bool SelectionChanges::selection() {
    if (!settled_)
        return false;
    owning_ = false;
    return true;
}

bool SelectionChanges::cancelled(std::uint64_t token) {
    if (token != last_ || !owning_)
        return false;
    owning_ = false;
    return true;
}

} // namespace zelto
