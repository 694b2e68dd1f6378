/*
 * Implements the JSON codec on top of nlohmann::json. JsonReader is a stack view of one value with
 * a link to its parent. It turns every shape or range mismatch into a DecodeError that carries the
 * key and index path. JsonWriter fills slots of a tree under construction. JsonDocument owns that
 * tree, refuses over-deep text before parsing, and renders the tree as compact or indented text.
 * The readJson/writeJson overloads map each vocabulary type onto these primitives, so a document
 * is always parsed before it is read and written before it is turned into text.
 */
#include "kit/json/Json.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "kit/base/Base64.h"

namespace zelto {

using nlohmann::json;

namespace {

// Whole numbers beyond this magnitude are not all representable as a double, so a value written
// with a fraction or exponent cannot be known exactly any more.
constexpr double kLargestExactWhole = 9007199254740992.0; // 2^53

// Folds the three numeric storage kinds (signed, unsigned, float) into "a number", so messages do
// not show how the parser happened to store a value.
std::string describeType(const json& v) {
    switch (v.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::object:
        return "an object";
    case json::value_t::array:
        return "an array";
    case json::value_t::string:
        return "a string";
    case json::value_t::boolean:
        return "a Boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
        return "a number";
    default:
        return "an unsupported value";
    }
}

// Produces messages such as "Expected a string but found a number instead."; the path comes from
// `r`.
[[noreturn]] void failType(const JsonReader& r, const char* expected) {
    r.fail(DecodeError::Kind::typeMismatch, std::string("Expected ") + expected + " but found " +
                                                describeType(r.value()) + " instead.");
}

// Quotes the value as parsed. For example, 70000 read into a std::uint16_t reports "<70000>".
[[noreturn]] void failRange(const JsonReader& r) {
    r.fail(DecodeError::Kind::dataCorrupted,
           "Parsed JSON number <" + r.value().dump() + "> does not fit the field.");
}

// The whole-number value of a floating-point JSON number, when it is exact.
bool exactWhole(double d, double& out) {
    // Refuses NaN, the infinities, fractions such as 2.5, and magnitudes above 2^53. For example,
    // 3e2 gives 300, while 1e20 fails even though it is whole. Exactly 2^53 still passes, because
    // the test is `>`.
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > kLargestExactWhole)
        return false;
    out = d;
    return true;
}

// True when `text` opens more than `limit` arrays and objects at once. Texts inside strings are
// skipped with memchr, so the scan costs little next to the parse it guards.
bool nestsDeeperThan(std::string_view text, int limit) {
    // The caller is parse(), which runs this before json::parse. Only brackets outside strings are
    // counted.
    const char* p = text.data();
    const char* const end = p + text.size();
    int depth = 0;
    while (p < end) {
        const char c = *p++;
        if (c == '"') {
            for (;;) {
                // An odd run of backslashes before the quote means the quote is escaped (`\"`). An
                // even run means the backslashes escape each other (`\\"`), so the quote closes
                // the string.
                const auto* q = static_cast<const char*>(std::memchr(p, '"', std::size_t(end - p)));
                if (!q)
                    return false; // unterminated; the parser reports it
                std::size_t backslashes = 0;
                // `b > p` stops at the first character of the string body, so a backslash before
                // the opening quote is never counted.
                for (const char* b = q; b > p && b[-1] == '\\'; --b)
                    ++backslashes;
                p = q + 1;
                if (backslashes % 2 == 0)
                    break;
            }
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return true;
        } else if (c == ']' || c == '}') {
            // Unbalanced closers can drive depth below zero; such text is not JSON and json::parse
            // rejects it afterwards.
            --depth;
        }
    }
    return false;
}

} // namespace

// ---- JsonReader ----------------------------------------------------------------------------

void JsonReader::fail(DecodeError::Kind kind, std::string description) const {
    // The path is built only here, by walking parents, so reads that succeed pay nothing for it.
    throw DecodeError(kind, path(), std::move(description));
}

std::vector<std::string> JsonReader::path() const {
    std::vector<std::string> out;
    // The walk collects labels leaf-first and stops at the root, which has no parent and no label.
    // For example, root → "items" → element 2 → "name" yields ["items", "[2]", "name"] after the
    // reverse.
    for (const JsonReader* r = this; r && r->parent_; r = r->parent_) {
        if (r->isIndex_)
            out.push_back(std::string("[").append(std::to_string(r->index_)).append("]"));
        else
            out.emplace_back(r->key_);
    }
    std::reverse(out.begin(), out.end());
    return out;
}

void JsonReader::expectObject() const {
    if (!value_->is_object())
        failType(*this, "an object");
}

bool JsonReader::isNull() const {
    return value_->is_null();
}

bool JsonReader::isObject() const {
    return value_->is_object();
}

bool JsonReader::isArray() const {
    return value_->is_array();
}

bool JsonReader::isString() const {
    return value_->is_string();
}

// member() still calls expectObject, so a non-object here throws instead of returning nullopt.
std::optional<std::string_view> JsonReader::stringMemberIfPresent(std::string_view name) const {
    const nlohmann::json* m = member(name, false);
    if (!m || !m->is_string())
        return std::nullopt;
    return m->get_ref<const std::string&>();
}

// A missing key and a null value fail with different kinds (keyNotFound versus valueNotFound) when
// the member is required. Both read as nullptr when it is optional.
const json* JsonReader::member(std::string_view name, bool required) const {
    expectObject();
    const auto& object = value_->get_ref<const json::object_t&>();
    const auto it = object.find(name);
    if (it == object.end()) {
        if (!required)
            return nullptr;
        // This temporary reader is labelled with the key, so the reported path ends in the name
        // that was not found.
        JsonReader(*value_, this, name)
            .fail(DecodeError::Kind::keyNotFound,
                  "No value associated with key \"" + std::string(name) + "\".");
    }
    if (it->second.is_null()) {
        if (!required)
            return nullptr;
        JsonReader(it->second, this, name)
            .fail(DecodeError::Kind::valueNotFound, "Expected a value but found null instead.");
    }
    return &it->second;
}

// A non-array fails as a type mismatch. element() relies on this size for its bounds.
std::size_t JsonReader::arraySize() const {
    if (!value_->is_array())
        failType(*this, "an array");
    return value_->size();
}

// The const operator[] does no bounds check, so `index` must stay below arraySize().
JsonReader JsonReader::element(std::size_t index) const {
    return JsonReader((*value_)[index], this, index);
}

// The view points into the document's storage and is valid only as long as the document lives.
std::string_view JsonReader::string() const {
    if (!value_->is_string())
        failType(*this, "a string");
    return value_->get_ref<const std::string&>();
}

bool JsonReader::boolean() const {
    if (!value_->is_boolean())
        failType(*this, "a Boolean");
    return value_->get<bool>();
}

// The parser stores non-negative literals as number_unsigned, so most in-range values arrive
// through the second case.
std::int64_t JsonReader::integer(std::int64_t min, std::int64_t max) const {
    switch (value_->type()) {
    case json::value_t::number_integer: {
        const auto v = value_->get<std::int64_t>();
        if (v < min || v > max)
            failRange(*this);
        return v;
    }
    case json::value_t::number_unsigned: {
        const auto v = value_->get<std::uint64_t>();
        // `max < 0` is tested first because casting a negative max to unsigned would wrap (-1
        // becomes 2^64-1) and let every value through.
        if (max < 0 || v > static_cast<std::uint64_t>(max))
            failRange(*this);
        return static_cast<std::int64_t>(v);
    }
    // A float whole value is accepted, so 2.0 reads as 2. A fraction fails as data corrupted, not
    // as a type mismatch.
    case json::value_t::number_float: {
        double d;
        if (!exactWhole(value_->get<double>(), d))
            failRange(*this);
        // The cast is exact, because exactWhole limited the magnitude to 2^53.
        const auto v = static_cast<std::int64_t>(d);
        if (v < min || v > max)
            failRange(*this);
        return v;
    }
    default:
        // failType never returns, so the function needs no return after the switch.
        failType(*this, "a number");
    }
}

std::uint64_t JsonReader::unsignedInteger(std::uint64_t max) const {
    switch (value_->type()) {
    case json::value_t::number_integer: {
        const auto v = value_->get<std::int64_t>();
        // A negative value is refused before the cast, because -1 would otherwise become 2^64-1.
        if (v < 0 || static_cast<std::uint64_t>(v) > max)
            failRange(*this);
        return static_cast<std::uint64_t>(v);
    }
    case json::value_t::number_unsigned: {
        const auto v = value_->get<std::uint64_t>();
        if (v > max)
            failRange(*this);
        return v;
    }
    case json::value_t::number_float: {
        double d;
        // -0.0 is not below zero, so it reads as 0.
        if (!exactWhole(value_->get<double>(), d) || d < 0)
            failRange(*this);
        const auto v = static_cast<std::uint64_t>(d);
        if (v > max)
            failRange(*this);
        return v;
    }
    default:
        failType(*this, "a number");
    }
}

double JsonReader::number() const {
    if (!value_->is_number())
        failType(*this, "a number");
    // All three storage kinds convert. Unsigned values above 2^53 round to the nearest double.
    return value_->get<double>();
}

// Keys not named in `cases` are ignored. Two case keys give count 2 and fail. `payload` keeps the
// last match but is only used when count is 1. For example, {"display":{...},"extra":1} returns 0.
std::size_t JsonReader::singleCase(std::span<const std::string_view> cases,
                                   const json*& payload) const {
    expectObject();
    std::size_t found = 0;
    std::size_t count = 0;
    for (const auto& [key, value] : value_->get_ref<const json::object_t&>()) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            if (cases[i] == key) {
                ++count;
                found = i;
                payload = &value;
                break;
            }
        }
    }
    if (count != 1)
        fail(DecodeError::Kind::typeMismatch, "Invalid number of keys found, expected one.");
    return found;
}

// ---- JsonWriter ----------------------------------------------------------------------------

void JsonWriter::setString(std::string_view v) {
    *target_ = std::string(v);
}
void JsonWriter::setString(std::string&& v) {
    *target_ = std::move(v);
}
void JsonWriter::setBool(bool v) {
    *target_ = v;
}
void JsonWriter::setInteger(std::int64_t v) {
    *target_ = v;
}
void JsonWriter::setUnsigned(std::uint64_t v) {
    *target_ = v;
}

void JsonWriter::setNumber(double v) {
    // JSON has no spelling for NaN or the infinities, so these are refused rather than emitted.
    if (!std::isfinite(v))
        throw EncodeError("Unable to encode a NaN or infinite number in JSON.");
    *target_ = v;
}

void JsonWriter::setObject() {
    *target_ = json::object();
}

void JsonWriter::setArray(std::size_t reserve) {
    *target_ = json::array();
    // A reserve of 0 leaves capacity alone. The vector writer passes its size so appends do not
    // reallocate.
    if (reserve)
        target_->get_ref<json::array_t&>().reserve(reserve);
}

JsonWriter JsonWriter::member(std::string_view name) {
    // A fresh null slot becomes an object, so setObject is optional there. Any other non-object
    // makes get_ref throw.
    if (target_->is_null())
        *target_ = json::object();
    auto& object = target_->get_ref<json::object_t&>();
    auto [it, inserted] = object.emplace(std::string(name), nullptr);
    // A repeated name resets the existing member to null, so the later write replaces the earlier
    // one.
    if (!inserted)
        it->second = nullptr;
    return JsonWriter(it->second);
}

// A later append can reallocate the array and invalidate earlier returned writers. Each element
// must therefore be finished before the next one is appended.
JsonWriter JsonWriter::append() {
    if (target_->is_null())
        *target_ = json::array();
    auto& array = target_->get_ref<json::array_t&>();
    array.emplace_back();
    return JsonWriter(array.back());
}

// ---- JsonDocument --------------------------------------------------------------------------

JsonDocument::JsonDocument() : root_(std::make_unique<json>()) {}
// These are defaulted here because the header sees json only through json_fwd.hpp, and
// unique_ptr's destructor needs the complete type.
JsonDocument::~JsonDocument() = default;
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;

JsonDocument JsonDocument::parse(std::string_view text) {
    // Over-deep text is refused before the parser sees it. The path is empty because no reader
    // exists yet.
    if (nestsDeeperThan(text, kMaxDepth))
        throw DecodeError(DecodeError::Kind::dataCorrupted, {},
                          "The given data nests deeper than " + std::to_string(kMaxDepth) +
                              " levels.");
    JsonDocument doc;
    try {
        *doc.root_ = json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        // Every library parse error, including invalid UTF-8, becomes data corrupted, and the
        // library's message is kept.
        throw DecodeError(DecodeError::Kind::dataCorrupted, {},
                          std::string("The given data was not valid JSON: ") + e.what());
    }
    return doc;
}

std::string JsonDocument::compactText() const {
    // Indent -1 gives no whitespace. `false` keeps non-ASCII as raw UTF-8. `replace` substitutes
    // U+FFFD for invalid bytes instead of throwing.
    return root_->dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string JsonDocument::storeText() const {
    // Keys come out sorted because the library's default object type is an ordered map.
    return root_->dump(2, ' ', false, json::error_handler_t::replace);
}

// ---- vocabulary ----------------------------------------------------------------------------

void readJson(const JsonReader& r, std::string& out) {
    out.assign(r.string());
}
void readJson(const JsonReader& r, bool& out) {
    out = r.boolean();
}
void readJson(const JsonReader& r, std::uint16_t& out) {
    // The cast cannot truncate, because unsignedInteger already enforced the type's maximum.
    out = static_cast<std::uint16_t>(r.unsignedInteger(std::numeric_limits<std::uint16_t>::max()));
}
void readJson(const JsonReader& r, std::int32_t& out) {
    out = static_cast<std::int32_t>(r.integer(std::numeric_limits<std::int32_t>::min(),
                                              std::numeric_limits<std::int32_t>::max()));
}
void readJson(const JsonReader& r, std::uint32_t& out) {
    out = static_cast<std::uint32_t>(r.unsignedInteger(std::numeric_limits<std::uint32_t>::max()));
}
void readJson(const JsonReader& r, std::int64_t& out) {
    out = r.integer(std::numeric_limits<std::int64_t>::min(),
                    std::numeric_limits<std::int64_t>::max());
}
void readJson(const JsonReader& r, std::uint64_t& out) {
    out = r.unsignedInteger(std::numeric_limits<std::uint64_t>::max());
}
void readJson(const JsonReader& r, double& out) {
    out = r.number();
}

void readJson(const JsonReader& r, Uuid& out) {
    // fail() never returns, so `*v` is only reached when parsing succeeded.
    const auto v = Uuid::parse(r.string());
    if (!v)
        r.fail(DecodeError::Kind::dataCorrupted,
               "Attempted to decode UUID from invalid UUID string.");
    out = *v;
}

void readJson(const JsonReader& r, Bytes& out) {
    auto v = base64Decode(r.string());
    if (!v)
        r.fail(DecodeError::Kind::dataCorrupted, "Encountered Data is not valid Base64.");
    out = std::move(*v);
}

void readJson(const JsonReader& r, Date& out) {
    // Any number is taken, including fractional seconds.
    out = Date{r.number()};
}

void readJson(const JsonReader& r, Url& out) {
    auto v = Url::parse(r.string());
    if (!v)
        r.fail(DecodeError::Kind::dataCorrupted, "Invalid URL string.");
    out = std::move(*v);
}

void readJson(const JsonReader& r, Rect& out) {
    // [[x, y], [width, height]]; further elements are ignored, as the platform's own coding does.
    const auto pair = [](const JsonReader& p, double& a, double& b) {
        // A short array fails as valueNotFound. A value that is not an array fails earlier, in
        // arraySize, as a type mismatch.
        if (p.arraySize() < 2)
            p.fail(DecodeError::Kind::valueNotFound, "Expected two numbers.");
        readJson(p.element(0), a);
        readJson(p.element(1), b);
    };
    if (r.arraySize() < 2)
        r.fail(DecodeError::Kind::valueNotFound, "Expected an origin and a size.");
    // The rectangle is built in a local, so `out` is left untouched when any element fails.
    Rect v;
    pair(r.element(0), v.x, v.y);
    pair(r.element(1), v.width, v.height);
    out = v;
}

void readJson(const JsonReader& r, std::map<std::string, std::string>& out) {
    r.expectObject();
    std::map<std::string, std::string> v;
    // Each value reader is labelled with its key, so an error names the offending member.
    for (const auto& [key, value] : r.value().get_ref<const json::object_t&>()) {
        std::string text;
        readJson(JsonReader(value, &r, key), text);
        // Keys arrive in ascending order from the ordered source object, so each insert at the end
        // hint is constant time.
        v.emplace_hint(v.end(), key, std::move(text));
    }
    // `out` is replaced only after every member has decoded.
    out = std::move(v);
}

void writeJson(JsonWriter& w, const std::string& v) {
    w.setString(std::string_view(v));
}
void writeJson(JsonWriter& w, std::string_view v) {
    w.setString(v);
}
void writeJson(JsonWriter& w, const char* v) {
    w.setString(std::string_view(v));
}
void writeJson(JsonWriter& w, bool v) {
    w.setBool(v);
}
void writeJson(JsonWriter& w, std::uint16_t v) {
    w.setUnsigned(v);
}
void writeJson(JsonWriter& w, std::int32_t v) {
    w.setInteger(v);
}
void writeJson(JsonWriter& w, std::uint32_t v) {
    w.setUnsigned(v);
}
void writeJson(JsonWriter& w, std::int64_t v) {
    w.setInteger(v);
}
void writeJson(JsonWriter& w, std::uint64_t v) {
    w.setUnsigned(v);
}
void writeJson(JsonWriter& w, double v) {
    w.setNumber(v);
}
void writeJson(JsonWriter& w, const Uuid& v) {
    w.setString(v.string());
}
void writeJson(JsonWriter& w, const Bytes& v) {
    w.setString(base64Encode(v));
}
void writeJson(JsonWriter& w, const Date& v) {
    // The date is written through setNumber, so a non-finite date throws EncodeError.
    w.setNumber(v.secondsSince1970);
}
void writeJson(JsonWriter& w, const Url& v) {
    w.setString(std::string_view(v.string()));
}

void writeJson(JsonWriter& w, const Rect& v) {
    // The origin array is completed before the size is appended, as append() requires. The reserve
    // of 2 also keeps both appends from reallocating.
    w.setArray(2);
    JsonWriter origin = w.append();
    origin.setArray(2);
    origin.append().setNumber(v.x);
    origin.append().setNumber(v.y);
    JsonWriter size = w.append();
    size.setArray(2);
    size.append().setNumber(v.width);
    size.append().setNumber(v.height);
}

void writeJson(JsonWriter& w, const std::map<std::string, std::string>& v) {
    // The map's keys are unique, so member() never hits its reset-on-duplicate path here.
    w.setObject();
    for (const auto& [key, value] : v)
        w.member(key).setString(std::string_view(value));
}

namespace jsondetail {
void failUnknownCase(const JsonReader& r, std::string_view text) {
    // Called by the string-enumeration reader when the text matches no case name. The text is
    // placed in the message unquoted.
    r.fail(DecodeError::Kind::dataCorrupted,
           "Cannot initialize from invalid String value " + std::string(text) + ".");
}
} // namespace jsondetail

} // namespace zelto
