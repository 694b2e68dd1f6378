/*
 * Stores the user's custom services and GUI agent bundle ids in two JSON files, touching both
 * lists only on one serial queue. Each change to the services rebuilds their rows and publishes
 * them as a fresh immutable vector under a mutex. This lets `serviceDescriptors` copy the latest
 * rows without waiting on the queue. A row comes from `customServiceRow`, which takes a service's
 * own port, or else splits its address into scheme, host and port with a small hand-written
 * parser.
 */
#include "host/agents/FileHostExtrasStore.h"

#include <algorithm>

#include "host/agents/StoreFile.h"
#include "host/base/Guarded.h"
#include "host/base/HostSupportPaths.h"
#include "kit/base/TextHelpers.h"
#include "kit/base/Url.h"

namespace zelto {

namespace {

// Each field stays empty when that part is not written in the address.
struct AddressParts {
    std::optional<std::string> scheme;
    std::optional<std::string> host;
    std::optional<std::string> port; // the digits as written, when a port is written
};

bool isSchemeStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isSchemeCharacter(char c) {
    return isSchemeStart(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The generic syntax of an address: [scheme ":"] ["//" [userinfo "@"] host [":" port]] path...
// Text an address may not hold at all does not parse.
std::optional<AddressParts> splitAddress(std::string_view text) {
    // `Url::parse` only gates the text; the split itself is done by hand below.
    if (!Url::parse(text))
        return std::nullopt;
    AddressParts parts;
    std::string_view rest = text;
    // A scheme is taken only when the text before the first colon is non-empty, starts with a
    // letter and holds only scheme characters. For example, "a1:" gives scheme "a1", but "1a:"
    // gives none.
    if (auto colon = rest.find(':');
        colon != std::string_view::npos && colon > 0 && isSchemeStart(rest[0]) &&
        std::all_of(rest.begin(), rest.begin() + colon, isSchemeCharacter)) {
        parts.scheme = std::string(rest.substr(0, colon));
        rest.remove_prefix(colon + 1);
    }
    // Without "//" there is no authority, so the parts carry no host and `customServiceRow` gives
    // no row.
    if (!rest.starts_with("//"))
        return parts;
    rest.remove_prefix(2);
    // The authority runs up to the first slash, question mark or hash, or to the end.
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    // Everything up to the last '@' is userinfo and is dropped.
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host;
    std::string_view afterHost;
    // A bracketed host such as "[::1]:8080" gives host "::1" and port text "8080". Anything after
    // the bracket other than ':' fails.
    if (authority.starts_with("[")) {
        auto close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = authority.substr(1, close - 1);
        afterHost = authority.substr(close + 1);
        if (!afterHost.empty() && afterHost[0] != ':')
            return std::nullopt;
    } else {
        auto colon = authority.find(':');
        host = authority.substr(0, colon);
        afterHost = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    }
    // The port text must be all digits. A bare trailing colon passes but sets no port, so the
    // scheme's default applies.
    if (!afterHost.empty()) {
        auto digits = afterHost.substr(1);
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        if (!digits.empty())
            parts.port = std::string(digits);
    }
    if (!host.empty())
        parts.host = std::string(host);
    return parts;
}

} // namespace

std::optional<ServiceDescriptor> customServiceRow(const CustomService& service) {
    // The note, when present, becomes the title in place of the name.
    const std::string title = service.note ? *service.note : service.name;
    // A service with its own port ignores its address and always gets true in the field the
    // address path fills with the loopback test.
    if (service.port)
        return ServiceDescriptor{*service.port, service.name, 0, title, true};
    if (!service.urlString)
        return std::nullopt;
    auto parts = splitAddress(*service.urlString);
    if (!parts || !parts->host)
        return std::nullopt;
    // The scheme is compared lowercased, and a missing scheme counts as http. Only https defaults
    // to 443; every other scheme gets 80.
    const std::string scheme = parts->scheme ? lowercased(*parts->scheme) : "http";
    std::uint16_t port = scheme == "https" ? 443 : 80;
    // The size check caps the text at 99999, so `stoul` cannot overflow. "65536" passes the size
    // check but then exceeds 65535, giving no row; "0080" reads as 80.
    if (parts->port) {
        // Too many digits is beyond 65535 however they read.
        if (parts->port->size() > 5 || std::stoul(*parts->port) > 65535)
            return std::nullopt;
        port = static_cast<std::uint16_t>(std::stoul(*parts->port));
    }
    const auto& host = *parts->host;
    const bool loopback = host == "127.0.0.1" || host == "localhost" || host == "::1";
    return ServiceDescriptor{port, service.name, 0, title, loopback};
}

std::vector<std::string> cleanedBundleIDs(const std::vector<std::string>& bundles) {
    std::vector<std::string> cleaned;
    for (const auto& b : bundles) {
        // The first occurrence of each trimmed id is kept, in its original position.
        std::string t(trimSpacesAndTabs(b));
        if (!t.empty() && std::find(cleaned.begin(), cleaned.end(), t) == cleaned.end())
            cleaned.push_back(std::move(t));
    }
    return cleaned;
}

FileHostExtrasStore::FileHostExtrasStore(const std::filesystem::path& directory)
    : servicesURL_(directory / kServicesFileName), bundlesURL_(directory / kBundlesFileName) {
    HostSupportPaths::ensure(directory);
    queue_.sync([this] {
        if (auto services = readStoreFile<std::vector<CustomService>>(
                servicesURL_, "The web services added by hand are gone from the list",
                "the list of custom services"))
            services_ = std::move(*services);
        if (auto bundles = readStoreFile<std::vector<std::string>>(
                bundlesURL_, "The extra GUI agent applications are gone from the list",
                "the list of GUI agent applications"))
            bundles_ = std::move(*bundles);
        publishRows();
    });
}

void FileHostExtrasStore::publishRows() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    // A new vector is built each time rather than edited in place, so a reader still holding the
    // old pointer keeps a whole, unchanging copy.
    auto rows = std::make_shared<std::vector<ServiceDescriptor>>();
    for (const auto& service : services_)
        if (auto row = customServiceRow(service))
            rows->push_back(std::move(*row));
    // The lock covers only the pointer swap; the rows are built before it is taken.
    const LockGuard lock(publishedMutex_);
    publishedRows_ = std::move(rows);
}

std::vector<CustomService> FileHostExtrasStore::addService(const CustomService& service) {
    return queue_.sync([&] {
        // Erase-then-append moves an existing id to the end of the list instead of replacing it in
        // place.
        std::erase_if(services_, [&](const auto& s) { return s.id == service.id; });
        services_.push_back(service);
        publishRows();
        // Rows are published before the file is written, so `serviceDescriptors` already shows the
        // change.
        HostSupportPaths::writeJSON(services_, servicesURL_);
        return services_;
    });
}

std::vector<CustomService> FileHostExtrasStore::removeService(const Uuid& id) {
    return queue_.sync([&] {
        std::erase_if(services_, [&](const auto& s) { return s.id == id; });
        publishRows();
        HostSupportPaths::writeJSON(services_, servicesURL_);
        return services_;
    });
}

std::vector<CustomService> FileHostExtrasStore::customServices() {
    return queue_.sync([this] { return services_; });
}

std::vector<ServiceDescriptor> FileHostExtrasStore::serviceDescriptors() {
    // The constructor publishes rows before returning, so this pointer is set. The lock covers
    // only the pointer copy; the vector is copied outside it.
    std::shared_ptr<const std::vector<ServiceDescriptor>> rows;
    {
        const LockGuard lock(publishedMutex_);
        rows = publishedRows_;
    }
    return *rows;
}

std::vector<std::string> FileHostExtrasStore::guiAgentBundles() {
    return queue_.sync([this] { return bundles_; });
}

void FileHostExtrasStore::setGUIAgentBundles(const std::vector<std::string>& bundles) {
    // Cleaning touches no store state, so it is done before hopping onto the queue.
    auto cleaned = cleanedBundleIDs(bundles);
    queue_.sync([&] {
        bundles_ = std::move(cleaned);
        HostSupportPaths::writeJSON(bundles_, bundlesURL_);
    });
}

} // namespace zelto
