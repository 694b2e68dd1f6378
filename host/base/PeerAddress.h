#pragma once
// A peer's address as people and per-address limits read it: a dual-stack listener sees an IPv4
// client as an IPv4-mapped IPv6 address (::ffff:192.0.2.7), which is shown and counted as the
// plain IPv4 address it carries.
//
// Threads: pure; any thread.
#include <asio/ip/address.hpp>

namespace zelto {

// `address` with an IPv4-mapped IPv6 address turned into its IPv4 address; any other unchanged.
asio::ip::address unmappedAddress(const asio::ip::address& address);

} // namespace zelto
