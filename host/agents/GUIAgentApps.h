#pragma once
// The GUI agent applications running on the screen: known agent applications (by bundle id or
// window class), the ones the user listed in the extras store, and local model servers (LM Studio,
// Ollama). Each is listed as running, with an id kept for the life of the host.
//
// Threads: `refresh` and `list` run on the registry's queue ("zelto.agents"); `refresh` waits up to
// 5 s on the screen content's thread for the running applications and reads the extras store.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/agents/HostExtrasStore.h"
#include "host/platform/ScreenContent.h"
#include "kit/models/Agents.h"

namespace zelto {

class GUIAgentApps {
public:
    // How long a refresh waits for the list of running applications.
    static constexpr std::chrono::seconds kApplicationsTimeout{5};

    // Without a screen, nothing is listed.
    GUIAgentApps(std::shared_ptr<ScreenContent> screen, std::shared_ptr<HostExtrasStore> extras)
        : screen_(std::move(screen)), extras_(std::move(extras)) {}

    // Looks at the running applications again.
    void refresh();
    // The applications found by the latest refresh.
    const std::vector<AgentDescriptor>& list() const { return list_; }

private:
    struct AppSnapshot {
        std::optional<std::string> bundleID;
        std::string name;
        std::int32_t pid = 0;
    };
    std::vector<AppSnapshot> runningApplications();

    const std::shared_ptr<ScreenContent> screen_;
    const std::shared_ptr<HostExtrasStore> extras_;
    // The id of each GUI agent application, by bundle id.
    std::map<std::string, Uuid> ids_;
    std::vector<AgentDescriptor> list_;
};

} // namespace zelto
