#pragma once
// The agent catalog kept in "agent-catalog.json" in the data folder: the two built-in presets
// (Claude Code, Codex) always first, then the user's presets in the order saved. Loading drops
// stored copies of built-ins and presets of retired built-in ids and rewrites the file; every
// change rewrites it whole. A file that exists but does not decode is set aside before it is
// replaced.
//
// Threads: every call is a synchronous hop onto the catalog's queue ("zelto.agentcatalog"), from
// the main thread at construction and from client connections' queues after; the catalog waits
// on nobody.
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "host/agents/AgentCatalog.h"
#include "host/base/SerialQueue.h"

namespace zelto {

class FileAgentCatalog final : public AgentCatalog {
public:
    static constexpr const char* kFileName = "agent-catalog.json";
    static const Uuid kClaudeID;
    static const Uuid kCodexID;
    // Ids of former built-in presets; entries under them are dropped at load.
    static const std::set<Uuid>& retiredIDs();
    // The two built-in presets, with the current user's home folder as working directory.
    static std::vector<AgentCatalogEntry> builtins();

    // Creates the folder (0700) when missing, then loads and rewrites the file.
    explicit FileAgentCatalog(const std::filesystem::path& directory);

    const std::filesystem::path& url() const { return url_; }

    std::vector<AgentCatalogEntry> all() override;
    std::optional<AgentCatalogEntry> entry(const Uuid& id) override;
    // Built-in ids are refused (nothing written); an existing id is replaced in place, a new one
    // appended; the stored copy never claims to be built in.
    std::vector<AgentCatalogEntry> upsert(const AgentCatalogEntry& entry) override;
    // Built-in ids are refused; every entry with the id goes; the file is written either way.
    std::vector<AgentCatalogEntry> deleteEntry(const Uuid& id) override;

private:
    // On the queue only (each asserts it).
    void load();
    void save();

    const std::filesystem::path url_;
    std::vector<AgentCatalogEntry> entries_; // on queue_
    SerialQueue queue_{"zelto.agentcatalog"};
};

} // namespace zelto
