#pragma once
// The payload of a `terminal` frame: raw output of one agent's terminal, in the order produced.
// Wire form: agentID as its 16 canonical UUID bytes, then the data to the end of the payload.
//
// The host encodes; clients decode. Plain values.
#include "kit/base/ByteReader.h"
#include "kit/base/Bytes.h"
#include "kit/base/Uuid.h"

namespace zelto {

struct TerminalPayload {
    static constexpr std::size_t kHeaderSize = 16;

    Uuid agentID;
    Bytes data;

    Bytes encoded() const;
    // Throws ByteReader::ReadError (underflow) when the payload is shorter than the header.
    static TerminalPayload decode(ByteView payload);

    friend bool operator==(const TerminalPayload&, const TerminalPayload&) = default;
};

} // namespace zelto
