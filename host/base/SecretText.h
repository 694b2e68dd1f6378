#pragma once
// A password or other secret text that is overwritten with zeros when its last owner lets go.
// Held through a shared pointer, so handing it to another queue copies the pointer, never the
// bytes.
//
// Threads: immutable once made; any thread.
#include <string.h>

#include <memory>
#include <string>

namespace zelto {

// Overwrites the text's characters with zeros, then empties it.
inline void wipeText(std::string& text) {
    ::explicit_bzero(text.data(), text.size());
    text.clear();
}

class SecretText {
public:
    // Takes the text over and wipes the source it came from.
    static std::shared_ptr<const SecretText> take(std::string& source) {
        auto secret = std::shared_ptr<SecretText>(new SecretText(source));
        wipeText(source);
        return secret;
    }

    // A copy of a text the caller cannot wipe itself.
    static std::shared_ptr<const SecretText> copy(const std::string& source) {
        return std::shared_ptr<SecretText>(new SecretText(source));
    }

    ~SecretText() { wipeText(text_); }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;

    const std::string& text() const { return text_; }

private:
    explicit SecretText(const std::string& source) : text_(source) {}
    std::string text_;
};

} // namespace zelto
