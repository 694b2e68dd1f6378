/*
 * Sorts the entries of trust.json into readable paired devices and damaged ones. readTrustList
 * passes each array entry to readEntry, which decodes it and checks its token. Each entry then
 * lands in devices, or in damaged with its index, its compact JSON and the reason.
 * damagedEntriesText turns the damaged ones back into a store-formatted array.
 */
#include "host/base/TrustListReading.h"

#include <nlohmann/json.hpp>

#include "host/base/StoreList.h"
#include "kit/base/Base64.h"

namespace zelto {

namespace {

constexpr std::size_t kTokenBytes = 32;

// Why the entry cannot be a paired device; nothing when it can, with `device` read.
std::optional<std::string> readEntry(const JsonReader& entry, TrustedDevice& device) {
    try {
        readJson(entry, device);
    } catch (const DecodeError& e) {
        // The path inside the entry: "[3].deviceID" -> "deviceID".
        std::string where = e.pathString();
        // A path of only "[3]" means the entry itself has the wrong shape, so the reason carries
        // no key prefix.
        if (const auto dot = where.find('.'); dot != std::string::npos)
            where = where.substr(dot + 1);
        else if (!where.empty() && where.front() == '[')
            where.clear();
        return (where.empty() ? "" : where + ": ") + e.description();
    }
    const auto token = base64Decode(device.tokenBase64);
    if (!token)
        return "tokenBase64: not Base64";
    // Valid Base64 of the wrong length is still refused: 16 decoded bytes give "tokenBase64: 16
    // bytes, not 32".
    if (token->size() != kTokenBytes)
        return "tokenBase64: " + std::to_string(token->size()) + " bytes, not " +
               std::to_string(kTokenBytes);
    return std::nullopt;
}

} // namespace

std::optional<TrustListReading> readTrustList(std::string_view text) {
    TrustListReading reading;
    const bool isList = readListEntries(text, [&](std::size_t i, const JsonReader& entry) {
        TrustedDevice device;
        if (auto why = readEntry(entry, device))
            reading.damaged.push_back(DamagedTrustEntry{i, entry.value().dump(), std::move(*why)});
        else
            reading.devices.push_back(std::move(device));
    });
    // False means the text is not a JSON array, so the caller can set the whole file aside.
    if (!isList)
        return std::nullopt;
    return reading;
}

std::string damagedEntriesText(const std::vector<DamagedTrustEntry>& damaged) {
    JsonDocument doc;
    nlohmann::json& root = doc.root();
    root = nlohmann::json::array();
    for (const auto& entry : damaged)
        root.push_back(nlohmann::json::parse(entry.json));
    return doc.storeText();
}

} // namespace zelto
