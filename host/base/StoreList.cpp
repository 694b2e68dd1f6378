/*
 * Parses the whole text once, then hands each list element to the caller's callback with its
 * index.
 */
#include "host/base/StoreList.h"

#include <optional>

namespace zelto {

bool readListEntries(std::string_view text,
                     const std::function<void(std::size_t index, const JsonReader& entry)>& each) {
    std::optional<JsonDocument> doc;
    try {
        doc = JsonDocument::parse(text);
    } catch (const DecodeError&) {
        return false;
    }
    const JsonReader list = doc->reader();
    if (!list.isArray())
        return false;
    const std::size_t n = list.arraySize();
    for (std::size_t i = 0; i < n; ++i)
        each(i, list.element(i));
    return true;
}

} // namespace zelto
