#pragma once
// The code and message of an error sent to a client (the body of the `error` control message).
// It is a value made where a client's request is answered, never thrown by the code below that
// (docs/ERRORS.md); as an exception it describes itself by its message.
#include <exception>
#include <string>

#include "kit/json/Json.h"

namespace zelto {

class WireError : public std::exception {
public:
    WireError() = default;
    WireError(std::string code, std::string message)
        : code(std::move(code)), message(std::move(message)) {}

    const char* what() const noexcept override { return message.c_str(); }

    // An area, a dot and a reason in lower camel case, e.g. "auth.lockout"; clients branch on it.
    std::string code;
    // Text for the user, in English.
    std::string message;
};
ZELTO_RECORD(WireError, code, message)

} // namespace zelto
