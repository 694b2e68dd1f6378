// Feeds the input to the relay's request-head collector in reads whose sizes come from the input,
// decides the head, and checks what may never happen: a forwarded head that still carries a token
// line, the relay's cookie or a zelto_token query item, or lacks its Host line and end; or a
// response edit that depends on how the backend's bytes were cut into reads.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/services/relay/RelayRequestHead.h"
#include "host/services/relay/RelayResponseHead.h"

using namespace zelto;

namespace {
const std::string kToken = "+zh1su8saabjIF2a1xRRjssIRYK//Dl2s/AtaqfkIV4=";

void check(bool condition) {
    if (!condition)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::size_t piece = data[0] % 64 + 1;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    RequestHeadCollector collector;
    auto state = RequestHeadCollector::State::needMore;
    for (std::size_t at = 0; at < input.size() && state == RequestHeadCollector::State::needMore;
         at += piece)
        state = collector.feed(input.substr(at, piece));

    static const auto tokens =
        std::make_shared<const RelayTokenSet>(std::vector<std::string>{kToken});
    const RelayAccess access{[] { return tokens; },
                             [] {
                                 return std::set<std::uint16_t>{1, 3000, 65535};
                             }};
    const std::string head =
        state == RequestHeadCollector::State::complete ? collector.head() : std::string(input);
    const auto decision = handleRequestHead(head, access);
    if (const auto* forward = std::get_if<RelayForward>(&decision)) {
        std::string lower = forward->head;
        for (auto& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (std::size_t at = lower.find("\r\n"); at != std::string::npos;
             at = lower.find("\r\n", at + 2)) {
            std::string_view line = std::string_view(lower).substr(at + 2);
            line = line.substr(0, line.find("\r\n"));
            while (!line.empty() && (line[0] == ' ' || line[0] == '\t' || line[0] == '\xa0'))
                line.remove_prefix(1);
            const auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                auto name = line.substr(0, colon);
                while (!name.empty() &&
                       (name.back() == ' ' || name.back() == '\t' || name.back() == '\xa0'))
                    name.remove_suffix(1);
                check(name != "x-zelto-token");
            }
            if (line.starts_with("cookie:"))
                for (std::size_t part = line.find(';'); part != std::string_view::npos;
                     part = line.find(';', part + 1)) {
                    auto rest = line.substr(part + 1);
                    while (!rest.empty() && rest[0] == ' ')
                        rest.remove_prefix(1);
                    check(!rest.starts_with("zelto_token="));
                }
        }
        // No item of the forwarded query is a token item (the first "?" starts the query).
        const std::string& path = forward->backendPath;
        if (const auto query = path.find('?'); query != std::string::npos) {
            check(path.compare(query + 1, 12, "zelto_token=") != 0);
            for (auto amp = path.find('&', query); amp != std::string::npos;
                 amp = path.find('&', amp + 1))
                check(path.compare(amp + 1, 12, "zelto_token=") != 0);
        }
        check(forward->head.ends_with("\r\n\r\n"));
        check(forward->head.find("\r\nHost: 127.0.0.1:" + std::to_string(forward->port) + "\r\n") !=
              std::string::npos);
        check(forward->port == 1 || forward->port == 3000 || forward->port == 65535);
    }
    // A login sends the browser to an address without the token.
    if (const auto* login = std::get_if<RelayLogin>(&decision))
        check(!tokens->foundIn(login->location));
    (void)strippingZeltoToken(input);

    // The response edit is the same whatever the read sizes.
    ResponseHeadRewriter whole;
    ResponseHeadRewriter cut;
    std::string a = whole.feed(input);
    std::string b;
    for (std::size_t at = 0; at < input.size(); at += piece)
        b += cut.feed(input.substr(at, piece));
    if (!whole.done() || !cut.done()) {
        // Past the limit, the cut feed may have given up on a head the whole feed would edit.
        if (input.size() <= kRelayHeadLimit) {
            a += whole.flush();
            b += cut.flush();
            check(a == b);
        }
        return 0;
    }
    if (input.size() <= kRelayHeadLimit)
        check(a == b);
    return 0;
}
