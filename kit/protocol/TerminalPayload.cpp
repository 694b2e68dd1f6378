/*
 * Converts terminal output to and from a `terminal` frame payload: a 16-byte agent UUID, then data
 * running to the payload's end.
 */
#include "kit/protocol/TerminalPayload.h"

#include "kit/base/ByteReader.h"
#include "kit/base/ByteWriter.h"

namespace zelto {

Bytes TerminalPayload::encoded() const {
    ByteWriter w;
    w.reserve(kHeaderSize + data.size());
    w.put(agentID);
    w.putBytes(data);
    return std::move(w).data();
}

TerminalPayload TerminalPayload::decode(ByteView payload) {
    ByteReader r(payload);
    TerminalPayload p;
    p.agentID = r.uuid();
    p.data = r.rest();
    return p;
}

} // namespace zelto
