/*
 * Holds the out-of-line half of ControlMessage: special members, equality and the JSON coding of
 * every case, each generated from the ZELTO_CONTROL_MESSAGES list. Writing emits one member named
 * after the active case, and that case's writeCase overload fills its body. Reading finds the
 * single member naming a case and dispatches on its index through a reader table that follows the
 * same list order as kCaseNames.
 */
#include "kit/protocol/ControlMessage.h"

namespace zelto {

// The header declares noexcept moves, and this stops the build if any case added to the list could
// throw while moving, which would otherwise end the program.
static_assert(std::is_nothrow_move_constructible_v<ControlMessage::Value> &&
              std::is_nothrow_move_assignable_v<ControlMessage::Value>);

ControlMessage::ControlMessage() = default;
ControlMessage::ControlMessage(const ControlMessage&) = default;
ControlMessage::ControlMessage(ControlMessage&&) noexcept = default;
ControlMessage& ControlMessage::operator=(const ControlMessage&) = default;
ControlMessage& ControlMessage::operator=(ControlMessage&&) noexcept = default;
ControlMessage::~ControlMessage() = default;

// Different active cases compare unequal. The same case defers to its struct's operator==, which
// compares payloads through fieldEqual.
bool operator==(const ControlMessage& a, const ControlMessage& b) {
    return a.value == b.value;
}

namespace {

// Two levels let the argument, itself a macro call yielding a label, expand before it is
// stringised: a field (double, scale) gives "scale".
#define ZELTO_CONTROL_STRING(x) ZELTO_CONTROL_STRING_(x)
#define ZELTO_CONTROL_STRING_(x) #x

// ---- writers of the case bodies ---------------------------------------------------------------

#define ZELTO_CONTROL_WRITE_FIELD(f)                                                               \
    w.field(ZELTO_CONTROL_STRING(ZELTO_CONTROL_FIELD_LABEL(f)), v.ZELTO_CONTROL_FIELD_LABEL(f));
// Each row defines one writeCase overload taking that case struct; a case with no payload still
// writes an empty object.
#define ZELTO_CONTROL_WRITER_NONE(Type, name, dir)                                                 \
    void writeCase(JsonWriter& w, const ControlMessage::Type&) {                                   \
        w.setObject();                                                                             \
    }
// The one unlabelled value sits under "_0": insertText "hi" is written as {"_0":"hi"}.
#define ZELTO_CONTROL_WRITER_ONE(Type, name, dir, PayloadType)                                     \
    void writeCase(JsonWriter& w, const ControlMessage::Type& v) {                                 \
        w.setObject();                                                                             \
        w.field("_0", v.payload);                                                                  \
    }
// Each label becomes a key: windowScale with streamID 1 and scale 2 gives
// {"streamID":1,"scale":2}.
#define ZELTO_CONTROL_WRITER_FIELDS(Type, name, dir, ...)                                          \
    void writeCase(JsonWriter& w, const ControlMessage::Type& v) {                                 \
        w.setObject();                                                                             \
        ZELTO_JSON_FOR_EACH(ZELTO_CONTROL_WRITE_FIELD, __VA_ARGS__)                                \
    }

ZELTO_CONTROL_MESSAGES(ZELTO_CONTROL_WRITER_NONE, ZELTO_CONTROL_WRITER_ONE,
                       ZELTO_CONTROL_WRITER_FIELDS)

// ---- readers of the case bodies ---------------------------------------------------------------
// The body must be an object even for a case without payload; every key of the case is required;
// other members are ignored.

#define ZELTO_CONTROL_READ_FIELD(f)                                                                \
    r.field(ZELTO_CONTROL_STRING(ZELTO_CONTROL_FIELD_LABEL(f)), v.ZELTO_CONTROL_FIELD_LABEL(f));
#define ZELTO_CONTROL_READER_NONE(Type, name, dir)                                                 \
    void readCase(const JsonReader& r, ControlMessage::Type&) {                                    \
        r.expectObject();                                                                          \
    }
#define ZELTO_CONTROL_READER_ONE(Type, name, dir, PayloadType)                                     \
    void readCase(const JsonReader& r, ControlMessage::Type& v) {                                  \
        r.expectObject();                                                                          \
        r.field("_0", v.payload);                                                                  \
    }
#define ZELTO_CONTROL_READER_FIELDS(Type, name, dir, ...)                                          \
    void readCase(const JsonReader& r, ControlMessage::Type& v) {                                  \
        r.expectObject();                                                                          \
        ZELTO_JSON_FOR_EACH(ZELTO_CONTROL_READ_FIELD, __VA_ARGS__)                                 \
    }

ZELTO_CONTROL_MESSAGES(ZELTO_CONTROL_READER_NONE, ZELTO_CONTROL_READER_ONE,
                       ZELTO_CONTROL_READER_FIELDS)

// Reads the case at index I into a fresh value; the message is replaced only when the whole body
// has been read.
template <std::size_t I> void readCaseAt(const JsonReader& body, ControlMessage& out) {
    // Value-initialised with {}, so case fields that carry no initialisers start zeroed rather
    // than indeterminate.
    std::variant_alternative_t<I, ControlMessage::Value> c{};
    readCase(body, c);
    out.value.emplace<I>(std::move(c));
}

using CaseReader = void (*)(const JsonReader&, ControlMessage&);

template <std::size_t... I>
constexpr std::array<CaseReader, sizeof...(I)> makeCaseReaders(std::index_sequence<I...>) {
    return {&readCaseAt<I>...};
}

constexpr auto kCaseReaders =
    makeCaseReaders(std::make_index_sequence<ControlMessage::kCaseCount>{});

} // namespace

// A linear scan over the 63 names with exact comparison: "stopStream" finds the StopStream index,
// and "StopStream" finds nothing.
std::optional<std::size_t> ControlMessage::caseIndex(std::string_view name) {
    for (std::size_t i = 0; i < kCaseCount; ++i)
        if (kCaseNames[i] == name)
            return i;
    return std::nullopt;
}

void writeJson(JsonWriter& w, const ControlMessage& m) {
    w.setObject();
    JsonWriter body = w.member(m.name());
    // The generic lambda lets overload resolution choose the writeCase for the active case type.
    std::visit([&body](const auto& c) { writeCase(body, c); }, m.value);
}

void readJson(const JsonReader& r, ControlMessage& m) {
    // Members that name no case (a newer side's message, or a stray key) are ignored; anything but
    // exactly one case name fails at the top level.
    const nlohmann::json* payload = nullptr;
    const std::size_t index = r.singleCase(ControlMessage::kCaseNames, payload);
    // Linking the body reader to its parent under the case name puts that name at the head of any
    // error path raised below.
    const JsonReader body(*payload, &r, ControlMessage::kCaseNames[index]);
    kCaseReaders[index](body, m);
}

} // namespace zelto
