#pragma once
// What typing a text means for every event poster: one key per Unicode scalar (a UTF-16
// surrogate pair is one scalar); line breaks and tabs are the Return and Tab keys, and a CR LF
// pair is one Return; other control characters and lone surrogates type nothing.
//
// Threads: pure; any thread (each poster keeps its own `lastTyped`).
#include <cstdint>
#include <string>
#include <vector>

namespace zelto {

struct TypedKey {
    enum class Kind { returnKey, tab, character };
    Kind kind = Kind::character;
    char32_t codePoint = 0; // for a character

    friend bool operator==(const TypedKey&, const TypedKey&) = default;
};

// The keys `text` types. `lastTyped` is the scalar typed before it and becomes the last of this
// text: a CR that ends one text and the LF that starts the next are one Return.
std::vector<TypedKey> typedKeys(const std::u16string& text, char32_t& lastTyped);

} // namespace zelto
