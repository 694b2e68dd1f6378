#pragma once
// An address (URL) held as its validated text. `parse` accepts a non-empty text made only of the
// characters an address may hold (RFC 3986: unreserved and reserved characters, well-formed
// percent-escapes, at most one "#"); spaces, control characters, non-ASCII text and broken escapes
// are refused. Two addresses are equal when their texts are.
#include <optional>
#include <string>
#include <string_view>

namespace zelto {

class Url {
public:
    // The empty text, which `parse` refuses: only a placeholder for a value about to be read.
    Url() = default;
    static std::optional<Url> parse(std::string_view text);

    const std::string& string() const { return text_; }

    friend bool operator==(const Url&, const Url&) = default;

private:
    explicit Url(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// `text` with every byte but the ASCII letters and digits and the bytes of `keptPunctuation`
// written as "%XX" (upper-case hexadecimal), so it can stand inside an address. Each kind of
// address part keeps its own punctuation: a query value may keep "/" and "?", a cookie value
// keeps none.
std::string percentEncoded(std::string_view text, std::string_view keptPunctuation);

} // namespace zelto
