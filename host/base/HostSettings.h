#pragma once
// The host's persisted user choices (settings.json in the data folder). Kept here, below the
// services, because several of them read the settings: the input injector, the agent registry and
// the trust store that owns them.
//
// File form: "magnifyAsCommandScroll" and "recentAgentConfigs" are always written,
// "hostDeviceID" only when present. On reading, every key may be missing or null: the default
// stands in. Anything else that does not decode (a wrong type, one bad configuration) makes the
// whole file unreadable.
//
// Threads: a plain value; the trust store keeps the live copy on its queue and hands out copies.
#include <optional>
#include <vector>

#include "kit/json/Json.h"
#include "kit/models/Agents.h"

namespace zelto {

struct HostSettings {
    // Inject pinch gestures as command-scroll.
    bool magnifyAsCommandScroll = false;
    // The spawn configurations last started, most recent first, at most kMaxRecentAgentConfigs,
    // no two equal.
    std::vector<AgentSpawnConfig> recentAgentConfigs{};
    // The host's own device UUID, made on first need and then kept.
    std::optional<Uuid> hostDeviceID = std::nullopt;

    static constexpr std::size_t kMaxRecentAgentConfigs = 10;
};
ZELTO_RECORD_WRITER(HostSettings, magnifyAsCommandScroll, recentAgentConfigs, hostDeviceID)
ZELTO_RECORD_EQUALITY(HostSettings, magnifyAsCommandScroll, recentAgentConfigs, hostDeviceID)

inline void readJson(const JsonReader& r, HostSettings& v) {
    r.expectObject();
    std::optional<bool> magnify;
    r.field("magnifyAsCommandScroll", magnify);
    std::optional<std::vector<AgentSpawnConfig>> recent;
    r.field("recentAgentConfigs", recent);
    std::optional<Uuid> hostDeviceID;
    r.field("hostDeviceID", hostDeviceID);
    v.magnifyAsCommandScroll = magnify.value_or(false);
    v.recentAgentConfigs = recent ? std::move(*recent) : std::vector<AgentSpawnConfig>{};
    v.hostDeviceID = hostDeviceID;
}

} // namespace zelto
