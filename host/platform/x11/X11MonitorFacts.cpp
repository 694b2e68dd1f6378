/*
 * Gets a monitor's name and the desktop's scale from the X server. readMonitorName fetches the
 * EDID output property through RandR and passes its bytes to edidMonitorName. readDesktopScale
 * fetches RESOURCE_MANAGER from the root window and passes its text to xftDpiScale. The two
 * parsers touch no server state, so they can be tested on bytes and text alone; each reader does
 * one fetch and returns nothing when the property is missing or unusable.
 */
#include "host/platform/x11/X11MonitorFacts.h"

#include <cmath>
#include <cstdlib>

#include "kit/base/AsciiText.h"

namespace zelto {

namespace {

constexpr std::size_t kEdidBlock = 128;
constexpr std::uint8_t kEdidHeader[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
// The four 18-byte descriptors of the base block.
constexpr std::size_t kDescriptorOffsets[] = {54, 72, 90, 108};
constexpr std::uint8_t kMonitorNameTag = 0xFC;
// The highest dpi taken as meant; beyond it a value is a typo, not a screen.
constexpr double kMaxDpi = 96.0 * 8;

} // namespace

std::optional<std::string> edidMonitorName(const std::vector<std::uint8_t>& edid) {
    // Only the base block is read, and anything shorter than 128 bytes could not hold all four
    // descriptors, the last of which ends at 108 + 18 = 126.
    if (edid.size() < kEdidBlock)
        return std::nullopt;
    for (std::size_t i = 0; i < sizeof kEdidHeader; ++i)
        if (edid[i] != kEdidHeader[i])
            return std::nullopt;
    for (std::size_t offset : kDescriptorOffsets) {
        const std::uint8_t* d = edid.data() + offset;
        // A display descriptor (not a timing) starts with a zero pixel clock.
        if (d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != kMonitorNameTag)
            continue;
        std::string name;
        // The text field is bytes 5 to 17 of the descriptor, 13 at most. A name such as "Desk 27"
        // stops early at its line feed, and control or non-ASCII bytes are skipped rather than
        // ending the name.
        for (std::size_t k = 5; k < 18 && d[k] != 0x0A; ++k)
            if (d[k] >= 0x20 && d[k] < 0x7F)
                name.push_back(static_cast<char>(d[k]));
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
        // A descriptor whose name is all blanks or unprintable bytes falls through to the next
        // descriptor.
        if (!name.empty())
            return name;
    }
    return std::nullopt;
}

std::optional<double> xftDpiScale(std::string_view resources) {
    std::optional<double> scale;
    while (!resources.empty()) {
        const auto end = resources.find('\n');
        std::string_view line = resources.substr(0, end);
        resources = end == std::string_view::npos ? std::string_view{} : resources.substr(end + 1);
        // CR LF line ends count as line ends.
        while (line.ends_with('\r'))
            line.remove_suffix(1);
        const auto colon = line.find(':');
        // The key must equal "Xft.dpi" exactly once spaces and tabs are trimmed; a line without a
        // colon is skipped.
        if (colon == std::string_view::npos ||
            trimSpacesAndTabsAscii(line.substr(0, colon)) != "Xft.dpi")
            continue;
        const std::string value(trimSpacesAndTabsAscii(line.substr(colon + 1)));
        char* rest = nullptr;
        // The whole trimmed value must parse. "144" gives 1.5, while "144x", an empty value or
        // "1000" (above 768) clears any earlier setting instead of keeping it.
        const double dpi = std::strtod(value.c_str(), &rest);
        // The last setting counts, as it does for the resource database.
        if (!value.empty() && rest && *rest == '\0' && std::isfinite(dpi) && dpi > 0 &&
            dpi <= kMaxDpi)
            scale = dpi / 96.0;
        else
            scale.reset();
    }
    return scale;
}

std::optional<std::string> readMonitorName(X11Connection& x, xcb_randr_output_t output) {
    const xcb_atom_t edid = x.atom("EDID");
    if (edid == XCB_ATOM_NONE)
        return std::nullopt;
    auto reply = xreply(xcb_randr_get_output_property_reply(
        x.get(),
        xcb_randr_get_output_property(x.get(), output, edid, XCB_ATOM_ANY, 0, kEdidBlock / 4, false,
                                      false),
        nullptr));
    if (!reply || reply->format != 8)
        return std::nullopt;
    const std::uint8_t* data = xcb_randr_get_output_property_data(reply.get());
    const int length = xcb_randr_get_output_property_data_length(reply.get());
    if (length <= 0)
        return std::nullopt;
    return edidMonitorName(std::vector<std::uint8_t>(data, data + length));
}

std::optional<double> readDesktopScale(X11Connection& x) {
    const auto resources = x.stringProperty(x.root(), "RESOURCE_MANAGER");
    if (!resources)
        return std::nullopt;
    return xftDpiScale(*resources);
}

} // namespace zelto
