// The codec layer's own rules, on small records declared here: integer widths, numbers, texts,
// UUIDs, bytes, rectangles, optional and required fields, enumerations, documents and errors.
#include <chrono>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <string>

#include "kit/json/Json.h"
#include "tests/kit/json/JsonTestSupport.h"

namespace zelto::jsontest {

// Members of each integer width plus a double, used to probe which JSON numbers fit which type.
struct Widths {
    std::uint16_t u16 = 0;
    std::int32_t i32 = 0;
    std::uint32_t u32 = 0;
    std::int64_t i64 = 0;
    std::uint64_t u64 = 0;
    double f = 0;
};
// The tests compare records with ==, and no comparison is written for them here.
ZELTO_RECORD(Widths, u16, i32, u32, i64, u64, f)

struct Leaves {
    // One member of each leaf type the codec writes in a special form. A UUID, a URL and the text
    // are written as strings, bytes as base64 and a date as seconds. A rectangle is written as
    // nested pairs and a map as an object.
    std::string text;
    bool flag = false;
    Uuid id;
    Bytes data;
    Date when;
    std::optional<Url> link;
    Rect frame;
    std::map<std::string, std::string> env;
};
ZELTO_RECORD(Leaves, text, flag, id, data, when, link, frame, env)

struct Item {
    std::string name;
    std::uint32_t count = 0;
    // Optional, so a missing member and a null both read as nullopt.
    std::optional<std::string> note;
};
ZELTO_RECORD(Item, name, count, note)

struct Basket {
    std::vector<Item> items;
    std::optional<double> weight;
};
ZELTO_RECORD(Basket, items, weight)

enum class Colour { red, darkBlue };
// Colour is written as its case name's text, so darkBlue appears as "darkBlue".
ZELTO_STRING_ENUM(Colour, red, darkBlue)

struct Shape {
    // A Shape is read and written as an object with one member named after the alternative it
    // holds.
    struct Circle {
        double radius;
    };
    struct Empty {};
    struct Label {
        std::string text;
    };
    struct Tagged {
        std::uint32_t id;
        std::optional<std::string> tag;
        Colour colour;
    };
    std::variant<Circle, Empty, Label, Tagged> value;
};
// Each ZELTO_CASE names one alternative's JSON key and fields. The unlabelled Label writes its
// single field under "_0".
ZELTO_CASE(Shape::Circle, "circle", radius)
ZELTO_CASE(Shape::Empty, "empty")
ZELTO_CASE_UNLABELLED(Shape::Label, "label", text)
ZELTO_CASE(Shape::Tagged, "tagged", id, tag, colour)
ZELTO_PAYLOAD_ENUM(Shape)

namespace {

using Kind = DecodeError::Kind;

// Builds a valid Widths document and swaps one member's 0 for the given number text. The replaced
// span is the quoted name, the colon and the digit, member.size() + 4 characters; for "u32" that
// is seven characters, which become "u32": followed by the number.
std::string widthsWith(const std::string& member, const std::string& number) {
    std::string doc = R"({"u16":0,"i32":0,"u32":0,"i64":0,"u64":0,"f":0})";
    const auto at = doc.find("\"" + member + "\":0");
    doc.replace(at, member.size() + 4, "\"" + member + "\":" + number);
    return doc;
}

// ---- integers ----------------------------------------------------------------------------

struct NumberCase {
    const char* member;
    const char* json;
    // Whether the document must decode. When false, the error path must name this member alone.
    bool reads;
};

class IntegerWidths : public ::testing::TestWithParam<NumberCase> {};

TEST_P(IntegerWidths, AcceptOnlyExactValuesThatFit) {
    const auto& c = GetParam();
    const std::string doc = widthsWith(c.member, c.json);
    if (c.reads) {
        EXPECT_NO_THROW(fromJson<Widths>(doc)) << doc;
    } else {
        const auto e = decodeError([&] { fromJson<Widths>(doc); });
        EXPECT_EQ(e.path(), std::vector<std::string>{c.member}) << doc;
    }
}

// Whole values written with a fraction, an exponent or a minus zero, such as 2.0, 2e0 or -0, read
// into integer fields. Fractions, values outside the width, strings, booleans and null are
// refused. 9007199254740992.0, equal to 2^53, is still accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, IntegerWidths,
    ::testing::Values(
        NumberCase{"u32", "4294967295", true}, NumberCase{"u32", "4294967296", false},
        NumberCase{"u32", "-1", false}, NumberCase{"u32", "1.5", false},
        NumberCase{"u32", "true", false}, NumberCase{"u32", "\"2\"", false},
        NumberCase{"u32", "null", false}, NumberCase{"u32", "2.0", true},
        NumberCase{"u32", "2e0", true}, NumberCase{"u32", "-0", true},
        NumberCase{"u16", "65535", true}, NumberCase{"u16", "65536", false},
        NumberCase{"u16", "-1", false}, NumberCase{"i32", "-2147483648", true},
        NumberCase{"i32", "-2147483649", false}, NumberCase{"i32", "2147483648", false},
        NumberCase{"i32", "-5.0", true}, NumberCase{"i64", "-9223372036854775808", true},
        NumberCase{"i64", "9223372036854775807", true},
        NumberCase{"i64", "9223372036854775808", false}, NumberCase{"i64", "0.5", false},
        NumberCase{"u64", "18446744073709551615", true},
        NumberCase{"u64", "18446744073709551616", false}, NumberCase{"u64", "-1", false},
        // A whole number in exponent form beyond 2^53 cannot be known exactly.
        NumberCase{"u64", "1e19", false}, NumberCase{"u64", "9007199254740992.0", true},
        NumberCase{"f", "48000", true}, NumberCase{"f", "1e-3", true},
        NumberCase{"f", "\"1\"", false}, NumberCase{"f", "false", false}));

// Values at each type's extremes arrive exact: -2^63 and 2^64-1 compare equal to the numeric
// limits.
TEST(IntegerWidths, ReadValuesAreExact) {
    const auto w =
        fromJson<Widths>(R"({"u16":65535,"i32":-2147483648,"u32":2.0,"i64":-9223372036854775808,)"
                         R"("u64":18446744073709551615,"f":48000})");
    EXPECT_EQ(w.u16, 65535);
    EXPECT_EQ(w.i32, std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(w.u32, 2u);
    EXPECT_EQ(w.i64, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(w.u64, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(w.f, 48000.0);
}

// The 64-bit extremes must be written as full integer digits so they read back equal.
TEST(IntegerWidths, LargestValuesSurviveARoundTrip) {
    Widths w{65535,
             std::numeric_limits<std::int32_t>::min(),
             std::numeric_limits<std::uint32_t>::max(),
             std::numeric_limits<std::int64_t>::min(),
             std::numeric_limits<std::uint64_t>::max(),
             0.1};
    const std::string text = toCompactJson(w);
    EXPECT_NE(text.find("\"u64\":18446744073709551615"), std::string::npos) << text;
    EXPECT_NE(text.find("\"i64\":-9223372036854775808"), std::string::npos) << text;
    EXPECT_EQ(fromJson<Widths>(text), w);
}

// ---- floating point ----------------------------------------------------------------------

TEST(FloatingPoint, NaNAndInfinitiesFailTheWholeWrite) {
    // Each non-finite value must make the writer throw EncodeError, in both compact and store
    // form. The throw comes before the assignment, so out keeps its earlier text, and one bad
    // value deep inside a vector element fails the whole write.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
        Basket b{{{"a", 1, std::nullopt}}, bad};
        std::string out = "untouched";
        EXPECT_THROW(out = toCompactJson(b), EncodeError);
        EXPECT_EQ(out, "untouched");
        EXPECT_THROW(out = toStoreJson(b), EncodeError);
        Leaves deep;
        deep.frame.height = bad;
        EXPECT_THROW(out = toCompactJson(std::vector<Leaves>{Leaves{}, deep}), EncodeError);
    }
}

// Doubles compare with ==, so 0.0 equals -0.0, while a NaN in a record or a Rect makes the value
// unequal to itself.
TEST(FloatingPoint, ComparesNumerically) {
    Widths a, b;
    a.f = 0.0;
    b.f = -0.0;
    EXPECT_EQ(a, b);
    a.f = std::nan("");
    EXPECT_NE(a, a);
    Rect r{0, 0, std::nan(""), 1};
    EXPECT_NE(r, r);
}

// Each double, including the largest finite value and the smallest subnormal, must be written with
// enough digits to read back exactly.
TEST(FloatingPoint, ValuesReadBackIdentically) {
    for (double d : {0.1, 1.0 / 3, 1e-300, 1.7976931348623157e308, -2.5, 48000.0, 5e-324}) {
        Widths w;
        w.f = d;
        EXPECT_EQ(fromJson<Widths>(toCompactJson(w)).f, d);
    }
}

// ---- leaves ------------------------------------------------------------------------------

Leaves sampleLeaves() {
    Leaves l;
    // Quotes, a slash, a backslash, a newline and an accented letter exercise string escaping and
    // UTF-8.
    l.text = "héllo \"quoted\" / \\ \n";
    l.flag = true;
    l.id = *Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    l.data = {0, 1, 2, 250, 255};
    l.when = Date{1700000000.25};
    l.link = Url::parse("https://example.com/a?b=c#d");
    l.frame = Rect{0, 25, 800, 600};
    // Inserted out of order, yet the written object lists the keys sorted, A before B.
    l.env = {{"B", "2"}, {"A", "1"}};
    return l;
}

TEST(Leaves, WriteTheirJsonForms) {
    const std::string text = toCompactJson(sampleLeaves());
    EXPECT_NE(text.find(R"("id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F")"), std::string::npos);
    // Five bytes give base64 with a '+' digit and one '=' of padding.
    EXPECT_NE(text.find(R"("data":"AAEC+v8=")"), std::string::npos);
    EXPECT_NE(text.find(R"("when":1700000000.25)"), std::string::npos);
    // A rectangle is two pairs, origin then size, with each number written with a fraction even
    // when it is whole.
    EXPECT_NE(text.find(R"("frame":[[0.0,25.0],[800.0,600.0]])"), std::string::npos);
    EXPECT_NE(text.find(R"("env":{"A":"1","B":"2"})"), std::string::npos);
    EXPECT_NE(text.find(R"("link":"https://example.com/a?b=c#d")"), std::string::npos);
    EXPECT_EQ(fromJson<Leaves>(text), sampleLeaves());
}

// Extra numbers in either pair and trailing arrays are ignored, so only the first two values of
// the first two pairs are read. A single pair, a flat list, an object or a quoted number fails
// with a path starting at frame.
TEST(Leaves, RectangleAcceptsWholeNumbersAndFractions) {
    const std::string base = toCompactJson(sampleLeaves());
    for (const char* form :
         {"[[0,25],[800,600]]", "[[0.0,25.0],[800.0,600.0]]", "[[0,25,9],[800,600],[1]]"}) {
        std::string doc = base;
        const auto at = doc.find("[[0.0,25.0],[800.0,600.0]]");
        // Replaces the sample's written frame, whose length strlen gives, with the form under
        // test.
        doc.replace(at, std::strlen("[[0.0,25.0],[800.0,600.0]]"), form);
        EXPECT_EQ(fromJson<Leaves>(doc).frame, (Rect{0, 25, 800, 600})) << form;
    }
    for (const char* form : {"[[0,25]]", "[0,25,800,600]", "{\"x\":0}", "[[0,\"25\"],[800,600]]"}) {
        std::string doc = base;
        const auto at = doc.find("[[0.0,25.0],[800.0,600.0]]");
        doc.replace(at, std::strlen("[[0.0,25.0],[800.0,600.0]]"), form);
        const auto e = decodeError([&] { fromJson<Leaves>(doc); });
        ASSERT_FALSE(e.path().empty()) << form;
        EXPECT_EQ(e.path().front(), "frame") << form;
    }
}

// A UUID is written in upper case, but lower-case text must still read back as the same bytes.
TEST(Leaves, LowerCaseUuidReadsAsTheSameValue) {
    std::string doc = toCompactJson(sampleLeaves());
    const auto at = doc.find("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    doc.replace(at, 36, "e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    EXPECT_EQ(fromJson<Leaves>(doc).id, sampleLeaves().id);
}

struct CorruptCase {
    const char* member;
    const char* json;
};

class CorruptLeaves : public ::testing::TestWithParam<CorruptCase> {};

// The sample's document with one member's JSON text replaced.
std::string leavesWith(const std::string& member, const std::string& json) {
    // Each member's value here decodes; the member named by the argument gets the test's JSON
    // instead.
    const std::vector<std::pair<std::string, std::string>> members = {
        {"text", R"("t")"},
        {"flag", "true"},
        {"id", R"("E621E1F8-C36C-495A-93FC-0C247A3E6E5F")"},
        {"data", R"("AAEC")"},
        {"when", "12.5"},
        {"link", R"("http://x/")"},
        {"frame", "[[0,0],[1,1]]"},
        {"env", "{}"}};
    std::string doc = "{";
    for (const auto& [name, value] : members) {
        // A comma goes before every member but the first, which is the only time doc holds just
        // the opening brace.
        if (doc.size() > 1)
            doc += ",";
        doc += "\"" + name + "\":" + (name == member ? json : value);
    }
    return doc + "}";
}

TEST_P(CorruptLeaves, FailNamingTheMember) {
    const auto& c = GetParam();
    // An empty member name matches none, so this is the unaltered document and must decode. The
    // failure below is then due to the replaced member alone.
    EXPECT_NO_THROW(fromJson<Leaves>(leavesWith("", "")));
    const auto e = decodeError([&] { fromJson<Leaves>(leavesWith(c.member, c.json)); });
    ASSERT_FALSE(e.path().empty()) << c.json;
    EXPECT_EQ(e.path().front(), c.member) << c.json;
}

// Each case must fail naming its member. The cases are malformed UUID text, invalid or wrongly
// padded base64 and unparsable URLs, the empty one included. They also include a number or a
// string for the boolean, a non-string map value, a date as text and a number for the text.
INSTANTIATE_TEST_SUITE_P(
    Table, CorruptLeaves,
    ::testing::Values(CorruptCase{"id", R"("E621E1F8C36C495A93FC0C247A3E6E5F")"},
                      CorruptCase{"id", R"("E621E1F8-C36C-495A-93FC-0C247A3E6E5G")"},
                      CorruptCase{"data", R"("not base64!")"}, CorruptCase{"data", R"("AAE")"},
                      CorruptCase{"link", R"("has space")"}, CorruptCase{"link", R"("")"},
                      CorruptCase{"flag", "1"}, CorruptCase{"flag", R"("true")"},
                      CorruptCase{"env", R"({"A":1})"}, CorruptCase{"when", R"("2023-01-01")"},
                      CorruptCase{"text", "5"}));

// No bytes are written as the empty base64 string and read back as empty.
TEST(Leaves, EmptyBytesAreTheEmptyString) {
    Leaves l = sampleLeaves();
    l.data.clear();
    const std::string text = toCompactJson(l);
    EXPECT_NE(text.find(R"("data":"")"), std::string::npos);
    EXPECT_TRUE(fromJson<Leaves>(text).data.empty());
}

// ---- fields ------------------------------------------------------------------------------

TEST(Fields, AbsentOptionalIsLeftOutAndNullReadsAsAbsent) {
    // An absent optional is left out of the output, and members are written sorted by name, count
    // before name. Reading treats a null note and a missing one alike.
    const Item item{"a", 1, std::nullopt};
    EXPECT_EQ(toCompactJson(item), R"({"count":1,"name":"a"})");
    EXPECT_EQ(fromJson<Item>(R"({"name":"a","count":1,"note":null})"), item);
    EXPECT_EQ(fromJson<Item>(R"({"name":"a","count":1})"), item);
    EXPECT_EQ(fromJson<Item>(R"({"name":"a","count":1,"note":"n"})").note, "n");
}

// A missing required member is keyNotFound and an explicit null is valueNotFound; both give the
// member as the path.
TEST(Fields, RequiredMissingOrNullFailsWithItsPath) {
    auto e = decodeError([] { fromJson<Item>(R"({"count":1})"); });
    EXPECT_EQ(e.kind(), Kind::keyNotFound);
    EXPECT_EQ(e.path(), std::vector<std::string>{"name"});
    e = decodeError([] { fromJson<Item>(R"({"name":null,"count":1})"); });
    EXPECT_EQ(e.kind(), Kind::valueNotFound);
    EXPECT_EQ(e.path(), std::vector<std::string>{"name"});
}

// Members not in the record are skipped however deeply they nest, and the order of members does
// not matter.
TEST(Fields, UnknownMembersAndOrderAreIgnored) {
    EXPECT_EQ(fromJson<Item>(R"({"extra":1,"count":2,"name":"b","zz":{"deep":[1]}})"),
              (Item{"b", 2, std::nullopt}));
}

// The path records each step down: the member, the array index in brackets, then the failing
// field. pathString puts dots only before names.
TEST(Fields, NestedFailureNamesTheWholePath) {
    const auto e = decodeError(
        [] { fromJson<Basket>(R"({"items":[{"name":"a","count":1},{"name":"b","count":-1}]})"); });
    EXPECT_EQ(e.path(), (std::vector<std::string>{"items", "[1]", "count"}));
    EXPECT_EQ(e.pathString(), "items[1].count");
    EXPECT_EQ(e.kind(), Kind::dataCorrupted);
}

// An object where the array belongs, or an array where the record's object belongs, is a
// typeMismatch. A wrongly typed element is named by its index.
TEST(Fields, WrongContainerTypesFail) {
    EXPECT_EQ(decodeError([] { fromJson<Basket>(R"({"items":{}})"); }).kind(), Kind::typeMismatch);
    EXPECT_EQ(decodeError([] { fromJson<Basket>(R"([])"); }).kind(), Kind::typeMismatch);
    EXPECT_EQ(decodeError([] { fromJson<Basket>(R"({"items":[5]})"); }).pathString(), "items[0]");
}

// Texts, optional ones too, compare by canonical equivalence, so precomposed and decomposed
// accents match. A missing accent or an absent note does not match.
TEST(Fields, EqualityUsesCanonicalEquivalenceForTexts) {
    const Item precomposed{"caf\u00e9", 1, std::string("\u00c5")};
    const Item decomposed{"cafe\u0301", 1, std::string("A\u030a")};
    EXPECT_EQ(precomposed, decomposed);
    EXPECT_NE(precomposed, (Item{"cafe", 1, std::string("\u00c5")}));
    EXPECT_NE(precomposed, (Item{"caf\u00e9", 1, std::nullopt}));
}

// ---- string enumerations -----------------------------------------------------------------

TEST(StringEnumeration, CaseNamesBothWays) {
    // Raw values are the case names spelled exactly, so other letter case or empty text finds
    // nothing. An unknown name reads as dataCorrupted, a non-string as typeMismatch.
    EXPECT_EQ(rawValue(Colour::darkBlue), "darkBlue");
    EXPECT_EQ(fromRawValue<Colour>("red"), Colour::red);
    EXPECT_EQ(fromRawValue<Colour>("Red"), std::nullopt);
    EXPECT_EQ(fromRawValue<Colour>(""), std::nullopt);
    EXPECT_EQ(allCases<Colour>().size(), 2u);
    EXPECT_EQ(toCompactJson(Colour::darkBlue), R"("darkBlue")");
    EXPECT_EQ(fromJson<Colour>(R"("darkBlue")"), Colour::darkBlue);
    EXPECT_EQ(decodeError([] { fromJson<Colour>(R"("DarkBlue")"); }).kind(), Kind::dataCorrupted);
    EXPECT_EQ(decodeError([] { fromJson<Colour>("0"); }).kind(), Kind::typeMismatch);
}

// ---- enumerations with payload -----------------------------------------------------------

TEST(PayloadEnumeration, WritesOneMemberNamedAfterTheCase) {
    // The one member's value holds the case's fields as an object. A case with no fields writes an
    // empty object, the unlabelled field goes under "_0", and an absent optional is left out with
    // the keys sorted.
    EXPECT_EQ(toCompactJson(Shape{Shape::Circle{1.5}}), R"({"circle":{"radius":1.5}})");
    EXPECT_EQ(toCompactJson(Shape{Shape::Empty{}}), R"({"empty":{}})");
    EXPECT_EQ(toCompactJson(Shape{Shape::Label{"hello"}}), R"({"label":{"_0":"hello"}})");
    EXPECT_EQ(toCompactJson(Shape{Shape::Tagged{7, std::nullopt, Colour::darkBlue}}),
              R"({"tagged":{"colour":"darkBlue","id":7}})");
}

struct EnumCase {
    const char* json;
    std::optional<Shape> expected; // nullopt: fails
    // When set, the failure must carry this description, be a typeMismatch and have an empty path.
    const char* description = nullptr;
};

class PayloadEnumerationReading : public ::testing::TestWithParam<EnumCase> {};

TEST_P(PayloadEnumerationReading, FollowsTheOneCaseRule) {
    const auto& c = GetParam();
    if (c.expected) {
        EXPECT_EQ(fromJson<Shape>(c.json), *c.expected) << c.json;
        return;
    }
    const auto e = decodeError([&] { fromJson<Shape>(c.json); });
    // Failures without a description are checked only for throwing DecodeError.
    if (c.description) {
        EXPECT_EQ(e.description(), c.description) << c.json;
        EXPECT_EQ(e.kind(), Kind::typeMismatch) << c.json;
        EXPECT_TRUE(e.path().empty()) << c.json;
    }
}

// Exactly one case key must be present: none, two, or a name in the wrong letter case fail with
// kOneKey. A key that names no case can sit beside a valid one unnoticed. A case with no fields
// takes any object but not null, true or an array; the unlabelled field must be under "_0", and a
// required field such as colour must be present.
INSTANTIATE_TEST_SUITE_P(
    Table, PayloadEnumerationReading,
    ::testing::Values(EnumCase{R"({"empty":{}})", Shape{Shape::Empty{}}},
                      EnumCase{R"({"empty":{"x":1}})", Shape{Shape::Empty{}}},
                      EnumCase{R"({"empty":null})", std::nullopt},
                      EnumCase{R"({"empty":true})", std::nullopt},
                      EnumCase{R"({"empty":[]})", std::nullopt},
                      EnumCase{R"({"circle":{"radius":2},"note":0})", Shape{Shape::Circle{2}}},
                      EnumCase{R"({"label":{"_0":"hello"}})", Shape{Shape::Label{"hello"}}},
                      EnumCase{R"({"label":{"0":"hello"}})", std::nullopt},
                      EnumCase{R"({"tagged":{"id":3,"colour":"red","tag":null}})",
                               Shape{Shape::Tagged{3, std::nullopt, Colour::red}}},
                      EnumCase{R"({"tagged":{"id":3}})", std::nullopt},
                      EnumCase{R"({"circle":{"radius":"2"}})", std::nullopt},
                      EnumCase{"{}", std::nullopt, kOneKey},
                      EnumCase{R"({"circle":{"radius":1},"empty":{}})", std::nullopt, kOneKey},
                      EnumCase{R"({"Circle":{"radius":1}})", std::nullopt, kOneKey},
                      EnumCase{"[]", std::nullopt}, EnumCase{"null", std::nullopt}));

// A failure inside a payload has a path starting with the case name, and inside an array the
// element index comes first.
TEST(PayloadEnumeration, NestedFailurePathsBeginWithTheCase) {
    auto e = decodeError([] { fromJson<Shape>(R"({"tagged":{"colour":"red"}})"); });
    EXPECT_EQ(e.path(), (std::vector<std::string>{"tagged", "id"}));
    EXPECT_EQ(e.kind(), Kind::keyNotFound);
    e = decodeError([] { fromJson<std::vector<Shape>>(R"([{"empty":{}},{}])"); });
    EXPECT_EQ(e.path(), std::vector<std::string>{"[1]"});
    EXPECT_EQ(e.description(), kOneKey);
}

TEST(PayloadEnumeration, EqualityNeedsTheSameCaseAndPayload) {
    EXPECT_EQ(Shape{Shape::Circle{1}}, Shape{Shape::Circle{1}});
    EXPECT_NE(Shape{Shape::Circle{1}}, Shape{Shape::Circle{2}});
    // Different alternatives are unequal even when both carry nothing.
    EXPECT_NE(Shape{Shape::Label{""}}, Shape{Shape::Empty{}});
}

// ---- documents ---------------------------------------------------------------------------

std::string nested(int depth) {
    // depth opening brackets then as many closing ones, nesting arrays depth levels deep.
    return std::string(depth, '[') + std::string(depth, ']');
}

// 512 levels parse and 513 do not, and each failure is dataCorrupted with no path. The
// million-level case checks that the refusal stays fast.
TEST(Documents, DepthLimitIs512) {
    EXPECT_NO_THROW(JsonDocument::parse(nested(512)));
    for (int depth : {513, 600, 1000000}) {
        const auto started = std::chrono::steady_clock::now();
        const auto e = decodeError([&] { JsonDocument::parse(nested(depth)); });
        EXPECT_EQ(e.kind(), Kind::dataCorrupted);
        EXPECT_TRUE(e.path().empty());
        // Refused by the scan, long before a parser would build a million levels.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
    // Objects and arrays nest together, 300 of each making 600 levels. The text is also never
    // closed, and it fails as corrupt.
    const std::string mixed = std::string(300, '{') + R"("a":)" + std::string(300, '[');
    EXPECT_EQ(decodeError([&] { JsonDocument::parse(mixed); }).kind(), Kind::dataCorrupted);
}

// The string holds an escaped quote, 2000 brackets and an escaped backslash. The depth scan must
// follow escapes to find where the string ends and must not count the brackets inside it.
TEST(Documents, BracketsInsideStringsDoNotCount) {
    const std::string brackets(2000, '[');
    const std::string doc = R"({"name":"\")" + brackets + R"(\\","count":1})";
    EXPECT_EQ(fromJson<Item>(doc).name, "\"" + brackets + "\\");
}

// Each of these fails as corrupt with no path. They are empty or blank text, unclosed or
// trailing-comma containers, NaN, single quotes and a cut-off literal. Also here are an
// unterminated string, a number past the double range and text after the value.
TEST(Documents, MalformedTextFailsAsCorrupt) {
    for (const char* text : {"", " ", "{", "[1,]", "{\"a\":1,}", "NaN", "{'a':1}", "tru",
                             "\"unterminated", "1e400", "{\"a\":1} x"}) {
        const auto e = decodeError([&] { JsonDocument::parse(text); });
        EXPECT_EQ(e.kind(), Kind::dataCorrupted) << text;
        EXPECT_TRUE(e.path().empty()) << text;
    }
}

TEST(Documents, InvalidUtf8InTheInputFailsToParse) {
    for (const char* text :
         {"\"\xff\"", "\"\xc3\"", "\"\xed\xa0\x80\"", "\"\xc0\xaf\"", "{\"a\xff\":1}"}) {
        EXPECT_EQ(decodeError([&] { JsonDocument::parse(text); }).kind(), Kind::dataCorrupted);
    }
    EXPECT_EQ(fromJson<std::string>("\"\xc3\xa9\\u00e9\""), "\u00e9\u00e9");
}

TEST(Documents, InvalidUtf8InTheOutputBecomesReplacementCharacters) {
    // The literal is split so that the hex escape ends at \xff and b stays a separate character.
    const Item item{"a\xff"
                    "b",
                    1, std::string("ok\xc3")};
    const std::string text = toCompactJson(item);
    // Each invalid byte run is written as U+FFFD, the bytes EF BF BD, including the lone lead byte
    // left at the end of the note.
    EXPECT_EQ(text, "{\"count\":1,\"name\":\"a\xef\xbf\xbd"
                    "b\",\"note\":\"ok\xef\xbf\xbd\"}");
    EXPECT_EQ(fromJson<Item>(text).name, "a\uFFFDb");
}

// The store form indents two spaces per level, puts ": " after each key and sorts the keys. An
// empty array stays on one line as [].
TEST(Documents, StoreFormSortsKeysOneMemberPerLine) {
    const Basket b{{{"x", 2, std::string("n")}}, 1.5};
    EXPECT_EQ(toStoreJson(b), "{\n"
                              "  \"items\": [\n"
                              "    {\n"
                              "      \"count\": 2,\n"
                              "      \"name\": \"x\",\n"
                              "      \"note\": \"n\"\n"
                              "    }\n"
                              "  ],\n"
                              "  \"weight\": 1.5\n"
                              "}");
    EXPECT_EQ(toStoreJson(std::vector<Item>{}), "[]");
    EXPECT_EQ(fromJson<Basket>(toStoreJson(b)), b);
}

TEST(Documents, CompactFormHasNoWhitespace) {
    const Basket b{{{"x", 2, std::nullopt}, {"y", 3, std::nullopt}}, std::nullopt};
    EXPECT_EQ(toCompactJson(b), R"({"items":[{"count":2,"name":"x"},{"count":3,"name":"y"}]})");
}

TEST(Documents, NothingPartialEscapesAFailedRead) {
    // fromJson throws before the assignment takes place, so target keeps its earlier value even
    // though the first item decoded.
    Basket target{{{"keep", 1, std::nullopt}}, 2.0};
    EXPECT_THROW(target = fromJson<Basket>(R"({"items":[{"name":"a","count":1},{"name":5}]})"),
                 DecodeError);
    EXPECT_EQ(target, (Basket{{{"keep", 1, std::nullopt}}, 2.0}));
}

// A member's reader is built from the member's value, the parent reader and the key. A number
// counts as neither object, array nor text.
TEST(JsonReaderTypes, TellObjectsArraysAndTextsApart) {
    const auto doc = JsonDocument::parse(R"({"o":{},"a":[],"s":"x","n":1,"z":null})");
    const JsonReader root = doc.reader();
    const struct {
        const char* key;
        bool object, array, text;
    } cases[] = {{"o", true, false, false},
                 {"a", false, true, false},
                 {"s", false, false, true},
                 {"n", false, false, false}};
    for (const auto& c : cases) {
        const JsonReader r(*root.member(c.key, true), &root, c.key);
        EXPECT_EQ(r.isObject(), c.object) << c.key;
        EXPECT_EQ(r.isArray(), c.array) << c.key;
        EXPECT_EQ(r.isString(), c.text) << c.key;
    }
    EXPECT_TRUE(root.isObject());
    // Called with false, member gives a null pointer for a member whose value is null.
    EXPECT_EQ(root.member("z", false), nullptr);
}

// Only string values come back. An empty string is returned as "" and stays distinct from the
// nullopt given for numbers, null, objects and missing keys.
TEST(JsonReaderTypes, AStringMemberIfPresentReadsOnlyTexts) {
    const auto doc = JsonDocument::parse(R"({"s":"x","e":"","n":1,"z":null,"o":{"s":"y"}})");
    const JsonReader root = doc.reader();
    const struct {
        const char* key;
        std::optional<std::string_view> text;
    } cases[] = {{"s", "x"},          {"e", ""},           {"n", std::nullopt},
                 {"z", std::nullopt}, {"o", std::nullopt}, {"missing", std::nullopt}};
    for (const auto& c : cases)
        EXPECT_EQ(root.stringMemberIfPresent(c.key), c.text) << c.key;
}

} // namespace
} // namespace zelto::jsontest

namespace zelto::jsontest {

// An element type that counts how many of it were made, to show how an array is decoded.
struct Counted {
    // Counts default constructions only; the implicit copies and moves leave it unchanged.
    static inline int made = 0;
    std::int64_t value = 0;
    Counted() { ++made; }
};
// Lets arrays of Counted decode by reading each element as its 64-bit value.
void readJson(const JsonReader& r, Counted& out) {
    readJson(r, out.value);
}

TEST(Arrays, GrowAsTheirElementsDecodeRatherThanByTheirClaimedLength) {
    struct Case {
        const char* what;
        std::string document;
        bool decodes;
        int atMostMade; // elements made, however long the array
    };
    // 1, 2 and a string come first, then 100,000 zeros follow. The array holds 100,003 elements,
    // but its third cannot decode.
    std::string longBad = "[1,2,\"x\"";
    for (int i = 0; i < 100000; ++i)
        longBad += ",0";
    longBad += "]";
    const std::vector<Case> cases = {
        {"a bad third element of 100,003", longBad, false, 3},
        {"three good elements", "[1,2,3]", true, 3},
        {"empty", "[]", true, 0},
    };
    // The bound of three for the failing case means elements are made one at a time and decoding
    // stops at the bad third. The vector is never sized from the array's length.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Counted::made = 0;
        if (c.decodes) {
            const auto v = fromJson<std::vector<Counted>>(c.document);
            EXPECT_EQ(static_cast<int>(v.size()), c.atMostMade);
        } else {
            EXPECT_THROW(fromJson<std::vector<Counted>>(c.document), DecodeError);
        }
        // Each element is made once for decoding (moves make no new counted elements).
        EXPECT_LE(Counted::made, c.atMostMade);
    }
}

} // namespace zelto::jsontest
