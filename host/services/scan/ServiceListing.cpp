/*
 * Turns listening TCP sockets and the process table into one row per listening port: sockets are
 * kept only on loopback or every address, matched by inode to the processes holding them, and
 * named with an escaped, shortened process name. extractPageTitle finds the first title in a
 * probe's HTML body.
 */
#include "host/services/scan/ServiceListing.h"

#include <map>

#include "host/base/ListeningTcpSockets.h"
#include "host/base/ProcessTable.h"
#include "kit/base/AsciiText.h"
#include "kit/base/TextHelpers.h"

namespace zelto {

namespace {

// Compares text from position at with word, ignoring case; word must be lowercase, since only
// text's characters are lowered. Too few remaining characters fail.
bool matchesIgnoringCase(std::string_view text, std::size_t at, std::string_view word) {
    if (text.size() - at < word.size())
        return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (asciiLower(text[at + i]) != word[i])
            return false;
    return true;
}

// A listening socket on the loopback address or on every address, or nothing for one bound to
// another address only.
std::optional<ListeningSocket> listed(const ListeningTcpSocket& socket) {
    const bool wildcard = socket.everyAddress();
    if (!socket.loopback() && !wildcard)
        return std::nullopt;
    // loopbackOnly is true unless the socket listens on every address.
    return ListeningSocket{socket.inode, socket.port, !wildcard};
}

std::vector<ListeningSocket> listedOnes(const std::vector<ListeningTcpSocket>& sockets,
                                        bool version6) {
    std::vector<ListeningSocket> out;
    for (const auto& socket : sockets)
        if (socket.version6 == version6)
            if (auto row = listed(socket))
                out.push_back(*row);
    return out;
}

} // namespace

// Keeps one address family's sockets from a table's text, with the same loopback rule as the
// queries below.
std::vector<ListeningSocket> parseListeningSockets(std::string_view table, bool version6) {
    return listedOnes(parseTcpTable(table), version6);
}

std::string listedProcessName(std::string_view name) {
    // Escapes each byte to a visible piece and stops before the first piece that would pass kWidth
    // characters, so an escape is never cut. For "my server" the space becomes "\x20" and the
    // result is "my\x20ser"; a control byte becomes "^" plus the byte with 0x40 flipped, so 0x01
    // gives "^A" and 0x7f gives "^?".
    constexpr std::size_t kWidth = 9;
    std::string out;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        std::string piece;
        switch (byte) {
        case '\b':
            piece = "\\b";
            break;
        case '\f':
            piece = "\\f";
            break;
        case '\n':
            piece = "\\n";
            break;
        case '\r':
            piece = "\\r";
            break;
        case '\t':
            piece = "\\t";
            break;
        default:
            if (byte < 0x20 || byte == 0x7f) {
                piece = {'^', static_cast<char>(byte ^ 0x40)};
            } else if (byte == ' ' || byte >= 0x80) {
                piece = "\\x";
                appendHexByte(piece, byte, HexCase::lower);
            } else {
                piece = std::string(1, c);
            }
        }
        if (out.size() + piece.size() > kWidth)
            break;
        out += piece;
    }
    return out;
}

std::vector<ServiceListener> listenersFrom(const std::vector<ListeningSocket>& sockets,
                                           const std::vector<SocketHolder>& holders) {
    // On a repeated inode the first socket is kept.
    std::map<std::uint64_t, const ListeningSocket*> byInode;
    for (const auto& socket : sockets)
        byInode.emplace(socket.inode, &socket);
    // Keyed by port, so rows come out sorted by port with one row per port.
    std::map<std::uint16_t, ServiceListener> byPort;
    for (const auto& holder : holders) {
        for (const auto inode : holder.inodes) {
            const auto it = byInode.find(inode);
            if (it == byInode.end())
                continue;
            const auto& socket = *it->second;
            ServiceListener row{socket.port, holder.name, holder.pid, socket.loopbackOnly};
            // The same choice as among lsof's rows: a socket on every address wins (the first
            // of them), else the last loopback one.
            auto [at, inserted] = byPort.try_emplace(socket.port, row);
            if (!inserted && at->second.loopbackOnly)
                at->second = std::move(row);
        }
    }
    std::vector<ServiceListener> out;
    out.reserve(byPort.size());
    for (auto& [port, row] : byPort)
        out.push_back(std::move(row));
    return out;
}

std::optional<std::vector<ListeningSocket>> queryListeningSockets(bool version6) {
    if (auto sockets = queryListeningTcpSockets(version6))
        return listedOnes(*sockets, version6);
    return std::nullopt;
}

std::vector<ListeningSocket> listeningSockets(bool version6) {
    return listedOnes(listeningTcpSockets(version6), version6);
}

std::vector<ServiceListener> readListeners(const std::set<std::uint16_t>& leftOut) {
    std::vector<ListeningSocket> sockets;
    // IPv4 and IPv6 sockets are gathered together; a port listening on both yields one row in
    // listenersFrom.
    for (const bool version6 : {false, true})
        for (auto& socket : listeningSockets(version6))
            if (!leftOut.contains(socket.port))
                sockets.push_back(socket);
    // With no socket left, no process is read.
    if (sockets.empty())
        return {};
    std::set<std::uint64_t> wanted;
    for (const auto& socket : sockets)
        wanted.insert(socket.inode);
    std::vector<SocketHolder> holders;
    for (const auto pid : ProcessTable::processIDs()) {
        SocketHolder holder{pid, {}, {}};
        for (const auto& [fd, inode] : ProcessTable::socketDescriptors(pid))
            if (wanted.contains(inode))
                holder.inodes.push_back(inode);
        // Only processes holding at least one wanted socket become holders.
        if (holder.inodes.empty())
            continue;
        const auto status = ProcessTable::status(pid);
        if (!status)
            continue; // gone meanwhile
        holder.name = listedProcessName(status->name);
        holders.push_back(std::move(holder));
    }
    return listenersFrom(sockets, holders);
}

std::optional<std::string> extractPageTitle(std::string_view html) {
    // The first "<title" followed by attributes without ">", then ">", text without "<", and
    // "</title>". Scanned by hand: a pattern engine recurses per character on long titles.
    for (std::size_t at = html.find('<'); at != std::string_view::npos;
         at = html.find('<', at + 1)) {
        if (!matchesIgnoringCase(html, at + 1, "title"))
            continue;
        const auto open = html.find('>', at + 6);
        if (open == std::string_view::npos)
            return std::nullopt; // no later "<title" can close its tag either
        const auto textEnd = html.find('<', open + 1);
        if (textEnd == std::string_view::npos)
            return std::nullopt;
        // A "<title" whose text is not closed at once by "</title>" is skipped, and the search
        // goes on from the next "<" after it.
        if (!matchesIgnoringCase(html, textEnd, "</title>"))
            continue;
        // For "<TITLE lang=en> Home </title>" the text between ">" and "<" is trimmed to "Home"; a
        // title of only whitespace gives nothing.
        const auto text = trimWhitespaceAndNewlines(html.substr(open + 1, textEnd - open - 1));
        if (text.empty())
            return std::nullopt;
        return std::string(text);
    }
    return std::nullopt;
}

} // namespace zelto
