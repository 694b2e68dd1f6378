#pragma once
// A store file that holds a JSON list, read entry by entry, so that a damaged entry costs only
// itself: the reader of each entry, in order, for the store's own reading to keep or set apart.
//
// Threads: stateless; any thread.
#include <cstddef>
#include <functional>
#include <string_view>

#include "kit/json/Json.h"

namespace zelto {

// Calls `each` with every entry of the list `text` holds, in order, with its position from 0.
// False, and no call, when `text` is not JSON or holds something other than a list.
bool readListEntries(std::string_view text,
                     const std::function<void(std::size_t index, const JsonReader& entry)>& each);

} // namespace zelto
