#pragma once
// Starts a desktop application for a client's `launchApp`, or brings it forward when it already
// runs. Nothing is reported back to the client: a launch that finds nothing to start is logged.
//
// Threads: `launch` may be called from any thread and returns at once; the launch runs on the
// launcher's own queue.
#include <string>

namespace zelto {

class AppLauncher {
public:
    virtual ~AppLauncher() = default;
    // `identifier`: a path, a running application's identifier or a desktop entry's id, as the
    // host state lists them.
    virtual void launch(const std::string& identifier) = 0;
};

} // namespace zelto
