// What the overlay network tools print, as any output may come. The first byte picks the tool:
// even for Tailscale (`status --json`), odd for ZeroTier (`info`, then `listnetworks` after the
// first NUL byte). A report, when there is one, must reach the client: it encodes as a
// networkStatus message and decodes again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/services/system/OverlayReports.h"
#include "kit/protocol/ControlCoder.h"

using namespace zelto;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "OverlayReportFuzz: %s\n", what);
    std::abort();
}

void checkSendable(const std::optional<NetworkStatus>& report) {
    if (!report)
        return;
    try {
        const ControlMessage sent = ControlMessage::NetworkStatus{*report};
        if (!ControlCoder::decode(ControlCoder::encode(sent)).is<ControlMessage::NetworkStatus>())
            fail("a report decodes as another message");
    } catch (const EncodeError&) {
        fail("a report cannot be sent to a client");
    } catch (const DecodeError&) {
        fail("a report is sent in a form a client cannot read");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string output(reinterpret_cast<const char*>(data + 1), size - 1);
    const ReachabilityBasics basics{{"192.168.1.20", "fd00::20"}, 47900, 47901, "desk"};
    if (data[0] % 2 == 0) {
        checkSendable(tailscaleReport(true, output, basics));
        return 0;
    }
    const auto nul = output.find('\0');
    const std::string info = output.substr(0, nul);
    const std::optional<std::string> networks =
        nul == std::string::npos ? std::nullopt : std::optional(output.substr(nul + 1));
    checkSendable(zeroTierReport(info, networks, basics));
    return 0;
}
