#pragma once
// Small helpers shared by the tests of the codec layer, the records and the control messages.
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "kit/json/Json.h"

namespace zelto::jsontest {

// Runs `f`, expecting a DecodeError, and returns it.
template <class F> DecodeError decodeError(F f) {
    try {
        f();
    } catch (const DecodeError& e) {
        return e;
    }
    ADD_FAILURE() << "no DecodeError";
    return DecodeError(DecodeError::Kind::dataCorrupted, {}, "none");
}

// The description of a payload enumeration that is not an object with exactly one known key.
inline const char* kOneKey = "Invalid number of keys found, expected one.";

// Writes, reads back, and expects an equal value.
template <class T> void expectRoundTrip(const T& value) {
    const std::string text = toCompactJson(value);
    EXPECT_EQ(fromJson<T>(text), value) << text;
    EXPECT_EQ(fromJson<T>(toStoreJson(value)), value) << text;
}

inline bool hasKey(const std::string& json, const std::string& key) {
    return json.find("\"" + key + "\":") != std::string::npos;
}

} // namespace zelto::jsontest
