#include "host/platform/BonjourAdvertiser.h"

#include "host/platform/HostIdentity.h"
#include "kit/base/Utf8.h"

namespace zelto {

std::string bonjourInstanceName(std::string_view computerName) {
    std::string name = sanitizeUtf8(computerName);
    if (name.size() > kBonjourMaxNameBytes) {
        std::size_t cut = kBonjourMaxNameBytes;
        // Back up over continuation bytes (10xxxxxx) so the cut lands on a character's first byte.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
            --cut;
        name.resize(cut);
    }
    if (name.empty())
        return kFallbackHostName;
    return name;
}

} // namespace zelto
