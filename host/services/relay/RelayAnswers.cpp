/*
 * Maps the turns where a relayed connection has no backend response to pass on into an answer
 * status, a line for the page, or a log line, all built from the port and the request's own
 * fields.
 */
#include "host/services/relay/RelayAnswers.h"

#include "host/base/Log.h"
#include "kit/base/Utf8.h"

namespace zelto {

RelayEnding relayEndingAtLimit(RelayLimit limit, std::uint16_t port, bool answered) {
    switch (limit) {
    // A head that never completed gets no answer, only this log line; a passed connect limit
    // answers like an unreachable port.
    case RelayLimit::head:
        return RelayEnding{{}, {}, "relay: handshake timeout, dropping idle connection"};
    case RelayLimit::connect:
        return RelayEnding{RelayStatus::badGateway,
                           "Port " + std::to_string(port) +
                               " on this computer did not accept a connection.",
                           {}};
    case RelayLimit::response:
        if (answered)
            return RelayEnding{}; // no error response can follow the backend's bytes
        return RelayEnding{RelayStatus::gatewayTimeout,
                           "The service on port " + std::to_string(port) +
                               " did not answer in time.",
                           {}};
    case RelayLimit::none:
    // Linger ends after the response has gone, so it closes quietly, neither answered nor logged.
    case RelayLimit::linger:
        break;
    }
    return RelayEnding{};
}

RelayEnding relayEndingOfConnect(std::uint16_t port, bool refused) {
    return RelayEnding{
        RelayStatus::badGateway,
        refused ? "Nothing is listening on port " + std::to_string(port) + " on this computer."
                : "Port " + std::to_string(port) + " on this computer could not be reached.",
        {}};
}

std::optional<std::string> relayRefusalLogLine(const RelayRefusal& refusal) {
    // Refusals for a token or a route give no line; only a port outside the allowlist is logged.
    if (!refusal.disallowedPort)
        return std::nullopt;
    return "relay REJECT :" + std::to_string(*refusal.disallowedPort) +
           " \xE2\x80\x94 not in known-service allowlist";
}

std::string relayForwardLogLine(const RelayForward& forward) {
    // The path follows the port directly, as in "relay GET :8080/index.html".
    return "relay " + Log::escape(sanitizeUtf8(forward.method)) + " :" +
           std::to_string(forward.port) + Log::escape(sanitizeUtf8(forward.backendPath));
}

} // namespace zelto
