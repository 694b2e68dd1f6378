#pragma once
// A peer's address as people and per-address limits read it: a dual-stack listener sees an IPv4
// client as an IPv4-mapped IPv6 address (::ffff:192.0.2.7), which is shown and counted as the
// plain IPv4 address it carries.
//
// Threads: pure; any thread.
#include <optional>
#include <string>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "host/base/WaitingRoom.h"

namespace zelto {

// `address` with an IPv4-mapped IPv6 address turned into its IPv4 address; any other unchanged.
asio::ip::address unmappedAddress(const asio::ip::address& address);

// The address of a peer as accept gave it, unmapped; nothing when accept gave none.
std::optional<asio::ip::address> peerAddress(const asio::ip::tcp::endpoint& peer);

// The IPv6 /64 an address belongs to ("2001:db8:1:2::/64"), an IPv4 address as itself. One
// machine is handed a whole /64 and may pick any address in it, so admission also caps a /64 as
// one (a larger share than one address's). An IPv4-mapped address counts as its IPv4 address.
std::string sourceBlock(const asio::ip::address& address);

// Where admission counts a peer from: its address alone (unmapped), and for IPv6 also its /64.
WaitingRoom::Source admissionSource(const asio::ip::address& address);

} // namespace zelto
