#pragma once
// What the wlroots backend throws when the compositor or xkbcommon cannot give it what it needs:
// no connection, a protocol the compositor does not offer, a keymap that does not compile. It is
// the backend's own type: the input poster that opens the session takes it as a session it cannot
// open (a log line, another try later), and nothing above host/platform learns of it.
//
// Threads: a plain exception value, thrown and caught on one thread.
#include <stdexcept>

namespace zelto {

class WlrootsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace zelto
