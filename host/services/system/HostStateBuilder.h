#pragma once
// The rows of a host-state snapshot made from the desktop's content: displays as the client sees
// them, the user's application windows (ordinary layer, at least 120 × 80 points, owned by a
// regular application, with a title that is not blank; on-screen windows first; titles as
// `readableTitle` makes them) and the applications that own a listed window, with their icons
// when already drawn.
//
// Threads: pure functions; any thread (the provider calls them on its queue).
//
// A snapshot travels whole in one control message, which a client refuses above
// WireProtocol::kMaxFrameLength: titles are bounded, so only tens of thousands of windows (or
// absurd application names) come near it, and then `fitWithin` keeps the front of the window list
// that fits rather than the whole message being dropped.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/platform/ScreenContent.h"
#include "kit/models/Devices.h"
#include "kit/protocol/HandshakeRecords.h"
#include "kit/protocol/WireProtocol.h"

namespace zelto {

struct HostStateBuilder {
    using IconLookup = std::function<std::optional<Bytes>(const ContentApplication&)>;

    static std::vector<DisplayInfo> displayInfos(const std::vector<ContentDisplay>& displays);
    static std::vector<WindowInfo> windowInfos(const ShareableContent& content);
    static std::vector<RunningAppInfo> appInfos(const ShareableContent& content,
                                                const std::vector<WindowInfo>& windows,
                                                const IconLookup& icon);

    // A title as a list shows it: valid UTF-8 (what is not becomes U+FFFD) and, when its JSON text
    // would be longer than kReadableTitleBytes, cut after the last whole user-perceived character
    // that fits with "…" after it. A control byte takes six bytes of JSON ("\u0001"), so a title
    // of them is cut after 84.
    static std::string readableTitle(std::string_view title);
    // The bytes `text` (valid UTF-8) takes as a JSON string, without its quotes.
    static std::size_t jsonTextBytes(std::string_view text);

    // Makes the control message of `state` fit within `limit` bytes of payload: when it does not,
    // keeps the front of the window list that fits and of the applications those that own a kept
    // window, each with the count of its kept windows. Returns the number of windows before the
    // cut (state.windows.size() when nothing was cut). Throws EncodeError as the coder does.
    static std::size_t fitWithin(HostState& state,
                                 std::size_t limit = WireProtocol::kMaxFrameLength);
};

} // namespace zelto
