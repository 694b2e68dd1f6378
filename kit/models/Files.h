#pragma once
// Bodies of the control messages about file transfers, directory listings, host metrics, system
// commands and application launches. Plain values.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kit/json/Json.h"

namespace zelto {

// A file the sender offers (both directions); the transfer's accept, done and file frames carry
// the same `transferID`.
struct FileOffer {
    Uuid transferID;
    std::string fileName;
    std::uint64_t byteCount = 0;
};
ZELTO_RECORD(FileOffer, transferID, fileName, byteCount)

// The receiving host's answer to a FileOffer.
struct FileAccept {
    Uuid transferID;
    bool accepted = false;
};
ZELTO_RECORD(FileAccept, transferID, accepted)

// The end of a transfer: the SHA-256 of the whole file as the side sending this computed it.
struct FileDone {
    Uuid transferID;
    Bytes sha256;
};
ZELTO_RECORD(FileDone, transferID, sha256)

// One sample of the host's load. `thermalState`: 0 nominal, 1 fair, 2 serious, 3 critical; other
// values are carried unchanged.
struct SystemMetrics {
    double cpuUsage = 0;
    std::uint64_t memoryUsedBytes = 0;
    std::uint64_t memoryTotalBytes = 0;
    double uptimeSeconds = 0;
    std::int64_t thermalState = 0;
};
ZELTO_RECORD(SystemMetrics, cpuUsage, memoryUsedBytes, memoryTotalBytes, uptimeSeconds,
             thermalState)

// A command the client asks the host to carry out; the host answers nothing. The volume is a
// fraction of full volume, clamped only when the command is executed.
struct SystemCommand {
    struct Caffeinate {
        bool on;
    };
    struct SleepDisplays {};
    struct WakeDisplays {};
    struct LockScreen {};
    struct SetVolume {
        double fraction;
    };
    std::variant<Caffeinate, SleepDisplays, WakeDisplays, LockScreen, SetVolume> value;
};
ZELTO_CASE(SystemCommand::Caffeinate, "caffeinate", on)
ZELTO_CASE(SystemCommand::SleepDisplays, "sleepDisplays")
ZELTO_CASE(SystemCommand::WakeDisplays, "wakeDisplays")
ZELTO_CASE(SystemCommand::LockScreen, "lockScreen")
ZELTO_CASE_UNLABELLED(SystemCommand::SetVolume, "setVolume", fraction)
ZELTO_PAYLOAD_ENUM(SystemCommand)

// Launch an application: a path when `identifier` begins with "/", else a bundle identifier.
// `soloStream` is the client's wish, carried and not acted on by the host.
struct LaunchApp {
    std::string identifier;
    bool soloStream = false;
};
ZELTO_RECORD(LaunchApp, identifier, soloStream)

// One entry of a listed folder; identified by its path.
struct RemoteFileEntry {
    std::string name;
    std::string path;
    bool isDirectory = false;
    std::uint64_t byteCount = 0;
    Date modified;
    // The name extension without the dot; absent for folders and files without one.
    std::optional<std::string> kind = std::nullopt;

    const std::string& id() const { return path; }
};
ZELTO_RECORD(RemoteFileEntry, name, path, isDirectory, byteCount, modified, kind)

// One listed folder. `requestedPath` is the path exactly as the client asked for it; it is always
// written, and reads as the empty text when missing or null.
struct DirectoryListing {
    std::string path;
    std::optional<std::string> parent = std::nullopt;
    std::vector<RemoteFileEntry> entries;
    std::optional<std::string> error = std::nullopt;
    std::string requestedPath;
};
ZELTO_RECORD_WRITER(DirectoryListing, path, parent, entries, error, requestedPath)
ZELTO_RECORD_EQUALITY(DirectoryListing, path, parent, entries, error, requestedPath)
inline void readJson(const JsonReader& r, DirectoryListing& v) {
    r.expectObject();
    r.field("path", v.path);
    r.field("parent", v.parent);
    r.field("entries", v.entries);
    r.field("error", v.error);
    std::optional<std::string> requested;
    r.field("requestedPath", requested);
    v.requestedPath = requested ? std::move(*requested) : std::string();
}

} // namespace zelto
