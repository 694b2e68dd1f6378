#pragma once
// The JSON codec layer: every record and enumeration that travels in a control message or lives in
// a store file is written and read through it, by one mechanical mapping.
//
// How to declare a type (inside namespace zelto, after the type's definition):
//
//   struct DeviceInfo {               // a record: fields in declaration order
//       std::string name;
//       std::optional<std::string> note = std::nullopt;  // optional: left out when absent, null
//       Uuid deviceID;                                    // reads as absent
//   };
//   ZELTO_RECORD(DeviceInfo, name, note, deviceID)
//       // -> writeJson, readJson and operator== (texts by canonical equivalence, doubles
//       //    numerically). Members are named exactly like the fields.
//
//   enum class VideoCodec { hevc, h264 };          // a string enumeration
//   ZELTO_STRING_ENUM(VideoCodec, hevc, h264)
//       // -> rawValue(VideoCodec::hevc) == "hevc", fromRawValue<VideoCodec>("h264"),
//       //    writeJson/readJson as the case name, compared exactly.
//
//   struct StreamTarget {                          // an enumeration with payload
//       struct Display { std::uint32_t id; };      // one struct per case
//       struct Unified {};
//       struct Text { std::string value; };
//       std::variant<Display, Unified, Text> value;
//   };
//   ZELTO_CASE(StreamTarget::Display, "display", id)   // labelled values: {"display":{"id":1}}
//   ZELTO_CASE(StreamTarget::Unified, "unified")        // no payload:      {"unified":{}}
//   ZELTO_CASE_UNLABELLED(StreamTarget::Text, "text", value)  // one value: {"text":{"_0":"hi"}}
//   ZELTO_PAYLOAD_ENUM(StreamTarget)
//       // -> reading collects the members that name a case; anything but exactly one fails with
//       //    "Invalid number of keys found, expected one."; other members are ignored.
//   Build one with `StreamTarget{StreamTarget::Display{5}}`; inspect with std::get_if / std::visit
//   on `.value`. Case structs nested in the enumeration carry no default member initializers
//   (`std::uint32_t id;`, not `= 0`): the compiler cannot see them before the enclosing struct is
//   complete, which would make the variant non-default-constructible. Brace-initialise them;
//   every reader value-initialises them first.
//
// A type that needs a reader of its own declares `void readJson(const JsonReader&, T&)` (a
// non-template overload wins over the generic ones) and uses ZELTO_RECORD_WRITER and
// ZELTO_RECORD_EQUALITY for the rest.
//
// Whole documents:
//   std::string wire = toCompactJson(value);    // compact, for control frames
//   std::string file = toStoreJson(value);      // keys sorted, two-space indentation
//   auto v = fromJson<DeviceInfo>(text);         // throws DecodeError; nothing partial escapes
// Writing throws EncodeError (and produces nothing) when a number anywhere is NaN or infinite.
// Invalid UTF-8 in a written text comes out as U+FFFD; invalid UTF-8 in a read text fails to parse.
// Documents nested deeper than 512 levels are refused before they are parsed. Text that is not
// JSON fails as data corrupted with an empty path. JsonDocument gives the same steps one at a time
// (parse, then read; or write, then text) for coders that handle the top level themselves.
//
// Vocabulary and forms: std::string (text), bool, std::uint16_t, std::int32_t, std::uint32_t,
// std::int64_t, std::uint64_t (plain integers, range-checked on reading; a whole-valued number
// such as 2.0 reads as 2), double (any number), Uuid (upper-case text, either case read), Bytes
// (padded Base64), Date (seconds since 1970), Url (its text), Rect ([[x, y], [width, height]]),
// std::vector<T> (array), std::map<std::string, std::string> (object of strings),
// std::optional<T> (as a field: absent or null).
//
// Every call is reentrant: no state is shared between documents.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kit/base/Bytes.h"
#include "kit/base/Date.h"
#include "kit/base/Rect.h"
#include "kit/base/TextHelpers.h"
#include "kit/base/Url.h"
#include "kit/base/Uuid.h"
#include "kit/json/DecodeError.h"

namespace zelto {

class JsonReader;
class JsonWriter;

// ---- vocabulary -----------------------------------------------------------------------------

void readJson(const JsonReader& r, std::string& out);
void readJson(const JsonReader& r, bool& out);
void readJson(const JsonReader& r, std::uint16_t& out);
void readJson(const JsonReader& r, std::int32_t& out);
void readJson(const JsonReader& r, std::uint32_t& out);
void readJson(const JsonReader& r, std::int64_t& out);
void readJson(const JsonReader& r, std::uint64_t& out);
void readJson(const JsonReader& r, double& out);
void readJson(const JsonReader& r, Uuid& out);
void readJson(const JsonReader& r, Bytes& out);
void readJson(const JsonReader& r, Date& out);
void readJson(const JsonReader& r, Url& out);
void readJson(const JsonReader& r, Rect& out);
void readJson(const JsonReader& r, std::map<std::string, std::string>& out);
template <class T> void readJson(const JsonReader& r, std::vector<T>& out);

void writeJson(JsonWriter& w, const std::string& v);
void writeJson(JsonWriter& w, std::string_view v);
void writeJson(JsonWriter& w, const char* v);
void writeJson(JsonWriter& w, bool v);
void writeJson(JsonWriter& w, std::uint16_t v);
void writeJson(JsonWriter& w, std::int32_t v);
void writeJson(JsonWriter& w, std::uint32_t v);
void writeJson(JsonWriter& w, std::int64_t v);
void writeJson(JsonWriter& w, std::uint64_t v);
void writeJson(JsonWriter& w, double v);
void writeJson(JsonWriter& w, const Uuid& v);
void writeJson(JsonWriter& w, const Bytes& v);
void writeJson(JsonWriter& w, const Date& v);
void writeJson(JsonWriter& w, const Url& v);
void writeJson(JsonWriter& w, const Rect& v);
void writeJson(JsonWriter& w, const std::map<std::string, std::string>& v);
template <class T> void writeJson(JsonWriter& w, const std::vector<T>& v);

// ---- reading --------------------------------------------------------------------------------

// A view of one JSON value being read, with the path that led to it. Readers live on the stack of
// the reading functions; a child keeps a pointer to its parent, so the path costs nothing until
// an error names it.
class JsonReader {
public:
    explicit JsonReader(const nlohmann::json& root) : value_(&root) {}
    JsonReader(const nlohmann::json& value, const JsonReader* parent, std::string_view key)
        : value_(&value), parent_(parent), key_(key) {}
    JsonReader(const nlohmann::json& value, const JsonReader* parent, std::size_t index)
        : value_(&value), parent_(parent), index_(index), isIndex_(true) {}

    const nlohmann::json& value() const { return *value_; }

    // Fails with a type mismatch unless the value is an object.
    void expectObject() const;
    bool isNull() const;
    // JSON type tests, for readers of loosely shaped input that pass over what does not fit
    // instead of failing.
    bool isObject() const;
    bool isArray() const;
    bool isString() const;
    // The member's text when the member is present and a string; nullopt for anything else (a
    // missing member, null, another JSON type). Expects an object.
    std::optional<std::string_view> stringMemberIfPresent(std::string_view name) const;

    // A record field: a required one must be present and not null; an optional one reads as
    // absent when missing or null.
    template <class T> void field(std::string_view name, T& out) const;
    template <class T> void field(std::string_view name, std::optional<T>& out) const;
    // The member's value, or nullptr when it is missing or null; with `required` those fail
    // instead (key not found / value not found). Expects an object.
    const nlohmann::json* member(std::string_view name, bool required) const;

    // Array access; `arraySize` fails with a type mismatch unless the value is an array.
    std::size_t arraySize() const;
    JsonReader element(std::size_t index) const;

    // Scalars; each fails with a type mismatch on a value of another JSON type.
    std::string_view string() const;
    bool boolean() const;
    // An integer within [min, max]: whole-valued numbers in fraction or exponent form are taken
    // when they are exact (at most 2^53 in magnitude); fractions and out-of-range values fail.
    std::int64_t integer(std::int64_t min, std::int64_t max) const;
    std::uint64_t unsignedInteger(std::uint64_t max) const;
    double number() const;

    // The enumeration-with-payload rule: among the object's members, exactly one must be named
    // by `cases`; returns its position in `cases` and stores the member's value in `payload`.
    // Fails with "Invalid number of keys found, expected one." otherwise.
    std::size_t singleCase(std::span<const std::string_view> cases,
                           const nlohmann::json*& payload) const;

    [[noreturn]] void fail(DecodeError::Kind kind, std::string description) const;
    std::vector<std::string> path() const;

private:
    const nlohmann::json* value_;
    const JsonReader* parent_ = nullptr;
    std::string_view key_;
    std::size_t index_ = 0;
    bool isIndex_ = false;
};

template <class T> void JsonReader::field(std::string_view name, T& out) const {
    readJson(JsonReader(*member(name, true), this, name), out);
}

template <class T> void JsonReader::field(std::string_view name, std::optional<T>& out) const {
    const nlohmann::json* m = member(name, false);
    if (!m) {
        out.reset();
        return;
    }
    T v{};
    readJson(JsonReader(*m, this, name), v);
    out = std::move(v);
}

template <class T> void readJson(const JsonReader& r, std::vector<T>& out) {
    // The vector grows as elements decode: a long array of bad elements fails at the first one
    // instead of first allocating room for all of them.
    const std::size_t n = r.arraySize();
    std::vector<T> items;
    for (std::size_t i = 0; i < n; ++i) {
        T item{};
        readJson(r.element(i), item);
        items.push_back(std::move(item));
    }
    out = std::move(items);
}

// ---- writing --------------------------------------------------------------------------------

// A slot of the JSON document under construction.
class JsonWriter {
public:
    explicit JsonWriter(nlohmann::json& target) : target_(&target) {}

    nlohmann::json& value() { return *target_; }

    void setString(std::string_view v);
    void setString(std::string&& v);
    void setBool(bool v);
    void setInteger(std::int64_t v);
    void setUnsigned(std::uint64_t v);
    // Throws EncodeError for NaN and the infinities.
    void setNumber(double v);
    void setObject();
    void setArray(std::size_t reserve = 0);

    // A new member of the object this slot holds (call setObject first).
    JsonWriter member(std::string_view name);
    // A new last element of the array this slot holds (call setArray first).
    JsonWriter append();

    template <class T> void field(std::string_view name, const T& v) {
        JsonWriter m = member(name);
        writeJson(m, v);
    }
    template <class T> void field(std::string_view name, const std::optional<T>& v) {
        if (v)
            field(name, *v);
    }

private:
    nlohmann::json* target_;
};

template <class T> void writeJson(JsonWriter& w, const std::vector<T>& v) {
    w.setArray(v.size());
    for (const auto& item : v) {
        JsonWriter e = w.append();
        writeJson(e, item);
    }
}

// ---- documents ------------------------------------------------------------------------------

// One JSON document: parsed from text, or built and turned into text.
class JsonDocument {
public:
    JsonDocument();
    ~JsonDocument();
    JsonDocument(JsonDocument&&) noexcept;
    JsonDocument& operator=(JsonDocument&&) noexcept;

    // Refuses (DecodeError, data corrupted, empty path) text that is not JSON, holds invalid
    // UTF-8, or nests arrays and objects deeper than kMaxDepth levels; the depth is checked by a
    // linear scan before parsing.
    static JsonDocument parse(std::string_view text);
    static constexpr int kMaxDepth = 512;

    JsonReader reader() const { return JsonReader(*root_); }
    JsonWriter writer() { return JsonWriter(*root_); }
    nlohmann::json& root() { return *root_; }

    // Compact: no spaces or line breaks. Invalid UTF-8 in texts becomes U+FFFD.
    std::string compactText() const;
    // For store files: keys in ascending order, one member per line, two-space indentation.
    std::string storeText() const;

private:
    std::unique_ptr<nlohmann::json> root_;
};

template <class T> std::string toCompactJson(const T& value) {
    JsonDocument doc;
    JsonWriter w = doc.writer();
    writeJson(w, value);
    return doc.compactText();
}

template <class T> std::string toStoreJson(const T& value) {
    JsonDocument doc;
    JsonWriter w = doc.writer();
    writeJson(w, value);
    return doc.storeText();
}

template <class T> T fromJson(std::string_view text) {
    const JsonDocument doc = JsonDocument::parse(text);
    T value{};
    readJson(doc.reader(), value);
    return value;
}

// ---- equality of fields ---------------------------------------------------------------------

namespace jsondetail {

inline bool fieldEqual(const std::string& a, const std::string& b);
inline bool fieldEqual(const Bytes& a, const Bytes& b);
inline bool fieldEqual(const std::map<std::string, std::string>& a,
                       const std::map<std::string, std::string>& b);
template <class T> bool fieldEqual(const T& a, const T& b);
template <class T> bool fieldEqual(const std::optional<T>& a, const std::optional<T>& b);
template <class T> bool fieldEqual(const std::vector<T>& a, const std::vector<T>& b);

inline bool fieldEqual(const std::string& a, const std::string& b) {
    return canonicallyEqual(a, b);
}
inline bool fieldEqual(const Bytes& a, const Bytes& b) {
    return a == b;
}
template <class T> bool fieldEqual(const T& a, const T& b) {
    return a == b;
}
template <class T> bool fieldEqual(const std::optional<T>& a, const std::optional<T>& b) {
    if (a.has_value() != b.has_value())
        return false;
    return !a.has_value() || fieldEqual(*a, *b);
}
template <class T> bool fieldEqual(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!fieldEqual(a[i], b[i]))
            return false;
    return true;
}
inline bool fieldEqual(const std::map<std::string, std::string>& a,
                       const std::map<std::string, std::string>& b) {
    if (a.size() != b.size())
        return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (!fieldEqual(i->first, j->first) || !fieldEqual(i->second, j->second))
            return false;
    return true;
}

// ---- string enumerations --------------------------------------------------------------------

template <class E, std::size_t N> struct EnumTable {
    std::array<std::string_view, N> names;
    std::array<E, N> values;
};

template <class E, std::size_t N>
constexpr EnumTable<E, N> makeEnumTable(const std::string_view (&names)[N], const E (&values)[N]) {
    EnumTable<E, N> t{};
    for (std::size_t i = 0; i < N; ++i) {
        t.names[i] = names[i];
        t.values[i] = values[i];
    }
    return t;
}

void failUnknownCase(const JsonReader& r, std::string_view text);

// ---- enumerations with payload --------------------------------------------------------------

template <class Variant> struct CaseNames;
template <class... Cases> struct CaseNames<std::variant<Cases...>> {
    static constexpr std::array<std::string_view, sizeof...(Cases)> names{
        jsonCaseName(static_cast<const Cases*>(nullptr))...};
};

template <class Variant, std::size_t I> void readCase(const JsonReader& payload, Variant& out) {
    std::variant_alternative_t<I, Variant> c{};
    readJson(payload, c);
    out = std::move(c);
}

template <class Variant, std::size_t... I>
void readCaseAt(std::size_t index, const JsonReader& payload, Variant& out,
                std::index_sequence<I...>) {
    using Reader = void (*)(const JsonReader&, Variant&);
    static constexpr Reader readers[] = {&readCase<Variant, I>...};
    readers[index](payload, out);
}

template <class Variant> void readPayloadEnum(const JsonReader& r, Variant& out) {
    constexpr auto& names = CaseNames<Variant>::names;
    const nlohmann::json* payload = nullptr;
    const std::size_t index = r.singleCase(names, payload);
    readCaseAt(index, JsonReader(*payload, &r, names[index]), out,
               std::make_index_sequence<std::variant_size_v<Variant>>{});
}

template <class Variant> void writePayloadEnum(JsonWriter& w, const Variant& v) {
    w.setObject();
    std::visit(
        [&w](const auto& c) {
            JsonWriter m = w.member(jsonCaseName(&c));
            writeJson(m, c);
        },
        v);
}

} // namespace jsondetail

// The case name of a string enumeration value.
template <class E>
requires requires(E e) {
    jsonEnumTable(e);
}
constexpr std::string_view rawValue(E e) {
    constexpr auto table = jsonEnumTable(E{});
    for (std::size_t i = 0; i < table.values.size(); ++i)
        if (table.values[i] == e)
            return table.names[i];
    return {};
}

// The case whose name equals `text` exactly, or nothing.
template <class E>
requires requires(E e) {
    jsonEnumTable(e);
}
constexpr std::optional<E> fromRawValue(std::string_view text) {
    constexpr auto table = jsonEnumTable(E{});
    for (std::size_t i = 0; i < table.names.size(); ++i)
        if (table.names[i] == text)
            return table.values[i];
    return std::nullopt;
}

// Every case of a string enumeration, in declaration order.
template <class E>
requires requires(E e) {
    jsonEnumTable(e);
}
constexpr auto allCases() {
    return jsonEnumTable(E{}).values;
}

template <class E>
requires requires(E e) {
    jsonEnumTable(e);
}
void readJson(const JsonReader& r, E& out) {
    const std::string_view text = r.string();
    const auto v = fromRawValue<E>(text);
    if (!v)
        jsondetail::failUnknownCase(r, text);
    out = *v;
}

template <class E>
requires requires(E e) {
    jsonEnumTable(e);
}
void writeJson(JsonWriter& w, E v) {
    w.setString(rawValue(v));
}

} // namespace zelto

// ---- declaration macros ---------------------------------------------------------------------

#define ZELTO_JSON_PARENS ()
#define ZELTO_JSON_EXPAND(...)                                                                     \
    ZELTO_JSON_EXPAND3(ZELTO_JSON_EXPAND3(ZELTO_JSON_EXPAND3(ZELTO_JSON_EXPAND3(__VA_ARGS__))))
#define ZELTO_JSON_EXPAND3(...)                                                                    \
    ZELTO_JSON_EXPAND2(ZELTO_JSON_EXPAND2(ZELTO_JSON_EXPAND2(ZELTO_JSON_EXPAND2(__VA_ARGS__))))
#define ZELTO_JSON_EXPAND2(...)                                                                    \
    ZELTO_JSON_EXPAND1(ZELTO_JSON_EXPAND1(ZELTO_JSON_EXPAND1(ZELTO_JSON_EXPAND1(__VA_ARGS__))))
#define ZELTO_JSON_EXPAND1(...) __VA_ARGS__
// Applies m(x) to every further argument (up to 64 of them).
#define ZELTO_JSON_FOR_EACH(m, ...)                                                                \
    __VA_OPT__(ZELTO_JSON_EXPAND(ZELTO_JSON_FOR_EACH_HELPER(m, __VA_ARGS__)))
#define ZELTO_JSON_FOR_EACH_HELPER(m, a1, ...)                                                     \
    m(a1) __VA_OPT__(ZELTO_JSON_FOR_EACH_AGAIN ZELTO_JSON_PARENS(m, __VA_ARGS__))
#define ZELTO_JSON_FOR_EACH_AGAIN() ZELTO_JSON_FOR_EACH_HELPER

#define ZELTO_JSON_WRITE_FIELD(f) w.field(#f, v.f);
#define ZELTO_JSON_READ_FIELD(f) r.field(#f, v.f);
#define ZELTO_JSON_EQUAL_FIELD(f) &&::zelto::jsondetail::fieldEqual(a.f, b.f)
#define ZELTO_JSON_ENUM_NAME(c) #c,
#define ZELTO_JSON_ENUM_VALUE(c) EnumType::c,

// The JSON writer of a record: an object with one member per field, in the order given.
#define ZELTO_RECORD_WRITER(Type, ...)                                                             \
    inline void writeJson(::zelto::JsonWriter& w, [[maybe_unused]] const Type& v) {                \
        w.setObject();                                                                             \
        ZELTO_JSON_FOR_EACH(ZELTO_JSON_WRITE_FIELD, __VA_ARGS__)                                   \
    }

// The JSON reader of a record: the value must be an object; fields are read in the order given
// and the first failure is the one reported.
#define ZELTO_RECORD_READER(Type, ...)                                                             \
    inline void readJson(const ::zelto::JsonReader& r, [[maybe_unused]] Type& v) {                 \
        r.expectObject();                                                                          \
        ZELTO_JSON_FOR_EACH(ZELTO_JSON_READ_FIELD, __VA_ARGS__)                                    \
    }

// Value equality over the fields given.
#define ZELTO_RECORD_EQUALITY(Type, ...)                                                           \
    inline bool operator==([[maybe_unused]] const Type& a, [[maybe_unused]] const Type& b) {       \
        return true ZELTO_JSON_FOR_EACH(ZELTO_JSON_EQUAL_FIELD, __VA_ARGS__);                      \
    }

// A record's field table: JSON writer, JSON reader and value equality.
#define ZELTO_RECORD(Type, ...)                                                                    \
    ZELTO_RECORD_WRITER(Type, __VA_ARGS__)                                                         \
    ZELTO_RECORD_READER(Type, __VA_ARGS__)                                                         \
    ZELTO_RECORD_EQUALITY(Type, __VA_ARGS__)

// A string enumeration: its cases in declaration order, each written as its own name.
#define ZELTO_STRING_ENUM(Type, ...)                                                               \
    constexpr auto jsonEnumTable(Type) {                                                           \
        using EnumType = Type;                                                                     \
        constexpr std::string_view names[] = {                                                     \
            ZELTO_JSON_FOR_EACH(ZELTO_JSON_ENUM_NAME, __VA_ARGS__)};                               \
        constexpr EnumType values[] = {ZELTO_JSON_FOR_EACH(ZELTO_JSON_ENUM_VALUE, __VA_ARGS__)};   \
        return ::zelto::jsondetail::makeEnumTable(names, values);                                  \
    }

// One case of an enumeration with payload, with its labelled payload values (none for a case
// without payload): the payload is an object with one member per label.
#define ZELTO_CASE(Type, caseName, ...)                                                            \
    constexpr std::string_view jsonCaseName(const Type*) {                                         \
        return caseName;                                                                           \
    }                                                                                              \
    ZELTO_RECORD(Type __VA_OPT__(, ) __VA_ARGS__)

// One case of an enumeration with payload whose single unlabelled value is the struct member
// `member`, written under "_0".
#define ZELTO_CASE_UNLABELLED(Type, caseName, member)                                              \
    constexpr std::string_view jsonCaseName(const Type*) {                                         \
        return caseName;                                                                           \
    }                                                                                              \
    inline void writeJson(::zelto::JsonWriter& w, const Type& v) {                                 \
        w.setObject();                                                                             \
        w.field("_0", v.member);                                                                   \
    }                                                                                              \
    inline void readJson(const ::zelto::JsonReader& r, Type& v) {                                  \
        r.expectObject();                                                                          \
        r.field("_0", v.member);                                                                   \
    }                                                                                              \
    inline bool operator==(const Type& a, const Type& b) {                                         \
        return ::zelto::jsondetail::fieldEqual(a.member, b.member);                                \
    }

// An enumeration with payload: a struct whose member `value` is a std::variant of case structs,
// each declared with ZELTO_CASE or ZELTO_CASE_UNLABELLED.
#define ZELTO_PAYLOAD_ENUM(Type)                                                                   \
    inline void writeJson(::zelto::JsonWriter& w, const Type& v) {                                 \
        ::zelto::jsondetail::writePayloadEnum(w, v.value);                                         \
    }                                                                                              \
    inline void readJson(const ::zelto::JsonReader& r, Type& v) {                                  \
        ::zelto::jsondetail::readPayloadEnum(r, v.value);                                          \
    }                                                                                              \
    inline bool operator==(const Type& a, const Type& b) {                                         \
        return a.value == b.value;                                                                 \
    }
