#pragma once
// The persisted agent launch presets: built-in entries and the user's own. Every call is a
// synchronous read or change of the catalog, made from a client connection's or the registry's
// queue; the catalog calls no other service.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kit/models/AgentCatalog.h"

namespace zelto {

class AgentCatalog {
public:
    // How the host makes its catalog: in the host's data folder.
    using Factory =
        std::function<std::shared_ptr<AgentCatalog>(const std::filesystem::path& dataFolder)>;

    virtual ~AgentCatalog() = default;

    // Every entry, built-in ones first.
    virtual std::vector<AgentCatalogEntry> all() = 0;
    // The first entry with that id.
    virtual std::optional<AgentCatalogEntry> entry(const Uuid& id) {
        auto entries = all();
        auto it =
            std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == id; });
        if (it == entries.end())
            return std::nullopt;
        return *it;
    }
    // Replaces the user preset with the same id or appends it (built-in ids are refused, the
    // built-in flag is forced off), persists, and returns the whole list.
    virtual std::vector<AgentCatalogEntry> upsert(const AgentCatalogEntry& entry) = 0;
    // Removes a user preset (built-in ids are refused), persists, and returns the whole list.
    virtual std::vector<AgentCatalogEntry> deleteEntry(const Uuid& id) = 0;
};

} // namespace zelto
