#include "host/platform/wayland/OwnerBoard.h"

namespace zelto {

ClipboardSession::Owner OwnerBoard::owner() const {
    std::lock_guard lock(mutex_);
    return {alive_.load(), ours_, types_};
}

void OwnerBoard::another(std::optional<std::vector<std::string>> types, bool counted) {
    {
        std::lock_guard lock(mutex_);
        ours_.reset();
        types_ = std::move(types);
    }
    if (counted)
        ++changes_;
}

std::int64_t OwnerBoard::ours(std::shared_ptr<const waylandclipboard::Offer> offer,
                              std::vector<std::string> types) {
    {
        std::lock_guard lock(mutex_);
        ours_ = std::move(offer);
        types_ = std::move(types);
    }
    return ++changes_;
}

bool OwnerBoard::end() {
    if (!alive_.exchange(false))
        return false;
    std::lock_guard lock(mutex_);
    ours_.reset();
    types_.reset();
    return true;
}

} // namespace zelto
