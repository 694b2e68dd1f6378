#pragma once
// The code and message of an error sent to a client (the body of the `error` control message),
// and the error value some host operations raise (pseudo-terminal start, video encoder set-up).
// A raised WireError describes itself by its message, so code that turns a caught exception into
// text for a client passes the message on unchanged.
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
