#pragma once
// Writing a whole buffer to a descriptor, for the few places that talk to files and pipes without
// Asio (store files, the standard-error log line).
#include <string_view>

namespace zelto {

// Any thread. Writes all of `data` to `fd`, continuing a write the kernel cut short or a signal
// interrupted. Returns false at the first other failure, with errno telling why; some of the data
// may have been written by then.
bool writeAll(int fd, std::string_view data);

} // namespace zelto
