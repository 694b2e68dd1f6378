#pragma once
// The persisted agent launch presets: built-in entries and the user's own.
//
// Threads: every call is a synchronous read or change of the catalog, made from a client
// connection's or the registry's queue, so any thread; the catalog calls no other service.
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

// `entry` put into `entries` as a user preset (its built-in flag off): in the place of the entry
// with the same id, or appended when there is none. Every catalog keeps its list this way, so a
// preset edited on the client stays where the user sees it.
void upsertUserPreset(std::vector<AgentCatalogEntry>& entries, const AgentCatalogEntry& entry);

} // namespace zelto
