#pragma once
// The two failures of the JSON codec layer.
//
// DecodeError: a JSON text or value could not be read as the type asked for. It names the path of
// member names and array positions that leads to the failing value (empty for the top level) and
// describes the failure. A read that fails yields no value at all.
//
// EncodeError: a value could not be written (a NaN or infinite number somewhere in it). The whole
// document fails; no partial text is produced.
#include <stdexcept>
#include <string>
#include <vector>

namespace zelto {

class DecodeError : public std::runtime_error {
public:
    enum class Kind {
        dataCorrupted, // not JSON, too deep, or a value of the right JSON type that cannot be taken
        keyNotFound,   // a required member is missing
        valueNotFound, // a required member is null
        typeMismatch,  // a value of the wrong JSON type, or not exactly one enumeration case
    };

    // `path` holds member names, and array positions written as "[3]".
    DecodeError(Kind kind, std::vector<std::string> path, std::string description);

    Kind kind() const { return kind_; }
    const std::vector<std::string>& path() const { return path_; }
    const std::string& description() const { return description_; }
    // The path joined for people: "entries[3].name"; empty for the top level.
    std::string pathString() const;

private:
    Kind kind_;
    std::vector<std::string> path_;
    std::string description_;
};

class EncodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace zelto
