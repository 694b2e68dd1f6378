#pragma once
// How many descriptors the process may still open, and the limit itself raised once at start: a
// host that serves many connections must not stop at a desktop's usual soft limit of 1,024 when the
// hard limit allows more.
//
// Threads: any.
#include <cstddef>
#include <optional>

namespace zelto {

// Raises the soft RLIMIT_NOFILE to the hard limit; the new soft limit, or nothing when it could
// not be read or raised. Called once from main.
std::optional<std::size_t> raiseDescriptorLimit();

// `wanted`, or 1/`share` of the descriptors the process may open when that is less (the limit
// read at most four times a second, as descriptorsRunningLow reads it).
std::size_t withinDescriptorShare(std::size_t wanted, std::size_t share);

// Whether fewer than `reserve` descriptors are free after `newest` was just opened. Descriptors
// are handed out lowest first, so a number near the limit says so at once; otherwise the open
// ones are counted, under a large limit only once the numbers reach half of it. The limit itself
// is read again at most four times a second.
bool descriptorsRunningLow(int newest, std::size_t reserve);

} // namespace zelto
