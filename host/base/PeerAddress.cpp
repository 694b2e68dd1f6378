/*
 * Normalises peer addresses: each function first unmaps an IPv4-mapped address, so text and
 * admission counts treat it as IPv4.
 */
#include "host/base/PeerAddress.h"

#include <algorithm>

namespace zelto {

asio::ip::address unmappedAddress(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

std::optional<asio::ip::address> peerAddress(const asio::ip::tcp::endpoint& peer) {
    // An endpoint with zero size or port is taken as no peer.
    if (peer.size() == 0 || peer.port() == 0)
        return std::nullopt;
    return unmappedAddress(peer.address());
}

std::string sourceBlock(const asio::ip::address& address) {
    const auto plain = unmappedAddress(address);
    if (plain.is_v4())
        return plain.to_string();
    auto bytes = plain.to_v6().to_bytes();
    // Keeping the first 8 bytes and zeroing the rest yields the /64 prefix.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

WaitingRoom::Source admissionSource(const asio::ip::address& address) {
    const auto plain = unmappedAddress(address);
    // IPv4 sources get an empty block.
    return {plain.to_string(), plain.is_v6() ? sourceBlock(plain) : std::string()};
}

} // namespace zelto
