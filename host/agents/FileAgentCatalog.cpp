/*
 * Keeps the agent catalog in one JSON file and touches the list only on one serial queue.
 * Construction loads synchronously: the built-in entries are rebuilt fresh, stored entries are
 * appended unless they carry a built-in or retired id, and the result is written back at once.
 * Later calls copy entries_ out from the queue. `upsert` and `deleteEntry` refuse built-in ids,
 * and otherwise save the whole list after changing it.
 */
#include "host/agents/FileAgentCatalog.h"

#include <algorithm>

#include "host/agents/StoreFile.h"
#include "host/base/HostSupportPaths.h"

namespace zelto {

namespace {

// The parse result is dereferenced unchecked, so this is only given the literal ids in this file,
// which must parse.
Uuid fixedID(std::string_view text) {
    return *Uuid::parse(text);
}

bool isBuiltinID(const Uuid& id) {
    return id == FileAgentCatalog::kClaudeID || id == FileAgentCatalog::kCodexID;
}

} // namespace

const Uuid FileAgentCatalog::kClaudeID = fixedID("0B0111A0-0000-4000-A000-000000000001");
const Uuid FileAgentCatalog::kCodexID = fixedID("0B0111A0-0000-4000-A000-000000000002");

// A function-local static builds the set on first call, not during static initialization.
const std::set<Uuid>& FileAgentCatalog::retiredIDs() {
    static const std::set<Uuid> ids = {fixedID("0B0111A0-0000-4000-A000-000000000003"),
                                       fixedID("0B0111A0-0000-4000-A000-000000000004"),
                                       fixedID("0B0111A0-0000-4000-A000-000000000005")};
    return ids;
}

std::vector<AgentCatalogEntry> FileAgentCatalog::builtins() {
    // The home folder is read on each call, so the built-ins carry whatever home is current at
    // load.
    const std::string home = HostSupportPaths::homeFolder().string();
    return {
        AgentCatalogEntry{kClaudeID, "Claude Code", "claude", home, {}, true, "sparkles"},
        AgentCatalogEntry{
            kCodexID, "Codex", "codex", home, {}, true, "chevron.left.forwardslash.chevron.right"},
    };
}

FileAgentCatalog::FileAgentCatalog(const std::filesystem::path& directory)
    : url_(directory / kFileName) {
    HostSupportPaths::ensure(directory);
    // `load` and `save` assert they are on queue_, hence the hop. The constructor returns only
    // after the file is read and rewritten.
    queue_.sync([this] { load(); });
}

void FileAgentCatalog::load() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    const auto stored = readStoreFile<std::vector<AgentCatalogEntry>>(
                            url_, "The agents added to the catalog are gone", "the agent catalog")
                            .value_or(std::vector<AgentCatalogEntry>{});
    // Built-ins are rebuilt first on every load, so an edited or stored copy of one never
    // survives.
    entries_ = builtins();
    for (const auto& e : stored)
        if (!isBuiltinID(e.id) && !retiredIDs().contains(e.id))
            entries_.push_back(e);
    // Saving right after loading removes the filtered-out entries from the file itself.
    save();
}

void FileAgentCatalog::save() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    HostSupportPaths::writeJSON(entries_, url_);
}

std::vector<AgentCatalogEntry> FileAgentCatalog::all() {
    return queue_.sync([this] { return entries_; });
}

std::optional<AgentCatalogEntry> FileAgentCatalog::entry(const Uuid& id) {
    return queue_.sync([&]() -> std::optional<AgentCatalogEntry> {
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const auto& e) { return e.id == id; });
        if (it == entries_.end())
            return std::nullopt;
        return *it;
    });
}

std::vector<AgentCatalogEntry> FileAgentCatalog::upsert(const AgentCatalogEntry& entry) {
    return queue_.sync([&] {
        // A built-in id leaves both the list and the file untouched; the caller just gets the
        // current list back.
        if (isBuiltinID(entry.id))
            return entries_;
        upsertUserPreset(entries_, entry);
        save();
        return entries_;
    });
}

std::vector<AgentCatalogEntry> FileAgentCatalog::deleteEntry(const Uuid& id) {
    return queue_.sync([&] {
        if (isBuiltinID(id))
            return entries_;
        // Every entry with the id goes; the save below runs even when nothing matched.
        std::erase_if(entries_, [&](const auto& e) { return e.id == id; });
        save();
        return entries_;
    });
}

} // namespace zelto
