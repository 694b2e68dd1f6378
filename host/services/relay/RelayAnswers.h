#pragma once
// What a relayed connection answers and logs at the turns where it has no response of the
// backend's to pass on, as pure functions: a request head refused or admitted, a backend that
// cannot be reached, and a time limit that passed. The connection (RelayConnection) only carries
// them out on its sockets.
//
// After admitting a request the relay answers only while nothing of the backend's response has
// reached the client: "502 Bad Gateway" when the backend's port cannot be connected to, "504
// Gateway Timeout" when the backend sends nothing of its response head in time. Every other end
// is a plain close: a head that never completed (logged), a response already under way, or the
// wait for the client to close after the response.
//
// Threads: none of its own; every function may run on any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/services/relay/RelayRequestHead.h"

namespace zelto {

// The time limits of a relayed connection, one running at a time.
enum class RelayLimit { none, head, connect, response, linger };

// How a relayed connection ends without a response of the backend's.
struct RelayEnding {
    // The status the client is answered with (`relayErrorBytes(status, line)`); empty: the
    // connection closes without an answer.
    std::string_view status;
    // The plain-text line of the answer, for the person reading the page.
    std::string line;
    // What is logged about a close without an answer; empty: nothing.
    std::string_view log;

    friend bool operator==(const RelayEnding&, const RelayEnding&) = default;
};

// The running time limit passed for a request to `port` (0 before the head was read);
// `answered`: bytes of the backend's have already gone to the client.
RelayEnding relayEndingAtLimit(RelayLimit limit, std::uint16_t port, bool answered);
// The connection to the backend at `port` failed; `refused`: nothing listens there.
RelayEnding relayEndingOfConnect(std::uint16_t port, bool refused);

// The log line of a refused head: only a port the allowlist refused is logged.
std::optional<std::string> relayRefusalLogLine(const RelayRefusal& refusal);
// The log line of an admitted request: its method, port and path as sent to the backend, made
// safe for the log (they are the client's bytes).
std::string relayForwardLogLine(const RelayForward& forward);

} // namespace zelto
