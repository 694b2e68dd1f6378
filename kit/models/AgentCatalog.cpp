/*
 * Builds the address a custom service is opened at and names an external agent's project after its
 * working folder. normalizeURLInput reads input as a port through portNumber before anything else
 * and formats ports with loopbackAddress; fullURLString uses the same formatting when no usable
 * stored address exists.
 */
#include "kit/models/AgentCatalog.h"

#include "kit/base/TextHelpers.h"

namespace zelto {

namespace {

std::string loopbackAddress(unsigned port) {
    return "http://localhost:" + std::to_string(port) + "/";
}

// The text as an unsigned 16-bit decimal number: an optional single "+" or "-", then ASCII
// digits only; after "-" only a zero value reads.
std::optional<unsigned> portNumber(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after every digit, so the value stays below 655360 and cannot wrap; "65536"
        // fails on its last digit.
        if (value > 65535)
            return std::nullopt;
    }
    // "-0" reads as 0, while "-5" fails.
    if (negative && value != 0)
        return std::nullopt;
    return value;
}

} // namespace

std::optional<std::string> ExternalAgent::projectName() const {
    if (!cwd || cwd->empty())
        return std::nullopt;
    // For "/a/b//" this skips the trailing slashes, leaving "/a/b", and the last component is "b".
    const std::size_t lastKept = cwd->find_last_not_of('/');
    if (lastKept == std::string::npos)
        return std::nullopt; // the root folder
    const std::string_view folder = std::string_view(*cwd).substr(0, lastKept + 1);
    const std::size_t slash = folder.rfind('/');
    const std::string_view component =
        slash == std::string_view::npos ? folder : folder.substr(slash + 1);
    if (component.empty())
        return std::nullopt;
    return std::string(component);
}

std::string CustomService::fullURLString() const {
    if (urlString) {
        const std::string_view trimmed = trimSpacesAndTabs(*urlString);
        if (!trimmed.empty())
            return std::string(trimmed);
    }
    if (port)
        return loopbackAddress(*port);
    return {};
}

std::string CustomService::normalizeURLInput(std::string_view input) {
    const std::string_view trimmed = trimSpacesAndTabs(input);
    if (trimmed.empty())
        return {};
    if (const auto port = portNumber(trimmed))
        return loopbackAddress(*port);
    if (trimmed.find("://") != std::string_view::npos)
        return std::string(trimmed);
    return "http://" + std::string(trimmed);
}

} // namespace zelto
