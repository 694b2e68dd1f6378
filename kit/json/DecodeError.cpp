/*
 * Builds DecodeError's what() text from its path and description.
 */
#include "kit/json/DecodeError.h"

namespace zelto {

namespace {
std::string joinPath(const std::vector<std::string>& path) {
    std::string out;
    for (const auto& item : path) {
        // Positions such as "[3]" attach without a dot, so ["entries", "[3]", "name"] joins as
        // "entries[3].name".
        if (!out.empty() && !(item.size() > 1 && item.front() == '['))
            out += '.';
        out += item;
    }
    return out;
}

std::string composeWhat(const std::vector<std::string>& path, const std::string& description) {
    if (path.empty())
        return description;
    return joinPath(path) + ": " + description;
}
} // namespace

// The base is initialised before path_, so composeWhat reads path before it is moved from.
DecodeError::DecodeError(Kind kind, std::vector<std::string> path, std::string description)
    : std::runtime_error(composeWhat(path, description)), kind_(kind), path_(std::move(path)),
      description_(std::move(description)) {}

std::string DecodeError::pathString() const {
    return joinPath(path_);
}

} // namespace zelto
