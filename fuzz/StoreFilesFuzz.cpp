// The host's own store files, as a damaged or hand-edited file may hold them: the input is read
// as each of trust.json, settings.json, agent-catalog.json, custom-services.json and
// gui-agent-bundles.json. Whatever a store accepts it must be able to write back (a store that
// cannot write what it loaded silently loses every later change), and what it writes must read
// back as the same value and write again as the very same text. The checks the stores make of
// loaded values (token Base64, service rows, cleaned bundle ids) run on every accepted file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "host/agents/FileHostExtrasStore.h"
#include "host/base/HostSettings.h"
#include "host/base/TrustedDevice.h"
#include "kit/base/Base64.h"
#include "kit/json/Json.h"
#include "kit/models/AgentCatalog.h"

using namespace zelto;

namespace {

[[noreturn]] void fail(const char* file, const char* what) {
    std::fprintf(stderr, "StoreFilesFuzz: %s: %s\n", file, what);
    std::abort();
}

template <class T> bool sameValue(const T& a, const T& b) {
    return jsondetail::fieldEqual(a, b);
}

// Loads `text` as a store would; returns the value when it loads.
template <class T> std::optional<T> roundTrip(const char* file, std::string_view text) {
    T loaded{};
    try {
        loaded = fromJson<T>(text);
    } catch (const DecodeError&) {
        return std::nullopt;
    }
    std::string written;
    try {
        written = toStoreJson(loaded);
    } catch (const EncodeError&) {
        fail(file, "a loaded value cannot be written back");
    }
    T again{};
    try {
        again = fromJson<T>(written);
    } catch (const DecodeError&) {
        fail(file, "what the store wrote does not read back");
    }
    if (!sameValue(again, loaded))
        fail(file, "what the store wrote reads back as another value");
    if (toStoreJson(again) != written)
        fail(file, "writing the value again gives other text");
    return loaded;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto devices = roundTrip<std::vector<TrustedDevice>>("trust.json", text))
        for (const auto& device : *devices)
            (void)base64Decode(device.tokenBase64);
    (void)roundTrip<HostSettings>("settings.json", text);
    (void)roundTrip<std::vector<AgentCatalogEntry>>("agent-catalog.json", text);
    if (auto services = roundTrip<std::vector<CustomService>>("custom-services.json", text))
        for (const auto& service : *services)
            (void)customServiceRow(service);
    if (auto bundles = roundTrip<std::vector<std::string>>("gui-agent-bundles.json", text)) {
        const auto cleaned = cleanedBundleIDs(*bundles);
        if (cleanedBundleIDs(cleaned) != cleaned)
            fail("gui-agent-bundles.json", "cleaning the bundle ids twice changes them");
    }
    return 0;
}
