/*
 * Puts a preset into a catalog's list as a user entry, replacing the entry with the same id in
 * place or appending it.
 */
#include "host/agents/AgentCatalog.h"

namespace zelto {

void upsertUserPreset(std::vector<AgentCatalogEntry>& entries, const AgentCatalogEntry& entry) {
    AgentCatalogEntry user = entry;
    user.builtin = false;
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const auto& e) { return e.id == entry.id; });
    if (it != entries.end())
        *it = std::move(user);
    else
        entries.push_back(std::move(user));
}

} // namespace zelto
