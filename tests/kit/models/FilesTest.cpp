/*
 * Checks the JSON coding of the file-transfer records, SystemMetrics, the SystemCommand case type,
 * LaunchApp, WireError and the directory-listing records. Plain records are verified with
 * expectRoundTrip plus documents that drop a member or carry the wrong type. SystemCommand is
 * encoded as a one-key object named after its case, and a parameterized table drives its decoding,
 * separating failures reported with the kOneKey description from other failures. Listing tests
 * cover defaulting of requestedPath, entry order and how the error path points into an array
 * element.
 */
#include "kit/models/Files.h"
#include "kit/models/WireError.h"

#include "tests/kit/json/JsonTestSupport.h"

namespace zelto {
namespace {

using namespace jsontest;

// One transfer id shared by all the file-transfer records below.
const Uuid kTransfer = *Uuid::parse("0F0E0D0C-0B0A-0908-0706-050403020100");

TEST(FileTransferRecords, RoundTripWithEveryFieldRequired) {
    // 18446744073709551615 is the largest unsigned 64-bit value, so the byte count must survive
    // encoding at the top of its range.
    expectRoundTrip(FileOffer{kTransfer, "report.pdf", 18446744073709551615u});
    expectRoundTrip(FileAccept{kTransfer, true});
    expectRoundTrip(FileDone{kTransfer, Bytes(32, 0xAB)});
    // A document without the size member fails, and below, 1 is not accepted where accepted
    // expects a boolean.
    EXPECT_THROW(fromJson<FileOffer>(R"({"transferID":"0F0E0D0C-0B0A-0908-0706-050403020100",)"
                                     R"("fileName":"a"})"),
                 DecodeError);
    EXPECT_THROW(fromJson<FileAccept>(R"({"transferID":"0F0E0D0C-0B0A-0908-0706-050403020100",)"
                                      R"("accepted":1})"),
                 DecodeError);
}

TEST(FileTransferRecords, EmptyDigestIsWrittenAsEmptyText) {
    const FileDone done{kTransfer, Bytes{}};
    // An empty digest is still written, as an empty string, and reads back as empty Bytes, so it
    // is never omitted.
    EXPECT_EQ(toCompactJson(done),
              R"({"sha256":"","transferID":"0F0E0D0C-0B0A-0908-0706-050403020100"})");
    expectRoundTrip(done);
}

TEST(SystemMetrics, ThermalStateCarriesAnyIntegerAndNaNCannotBeWritten) {
    // thermalState keeps the negative value -7 unchanged, so the decoder accepts any integer there
    // rather than a fixed set.
    const auto m = fromJson<SystemMetrics>(R"({"cpuUsage":0.25,"memoryUsedBytes":1,)"
                                           R"("memoryTotalBytes":2,"uptimeSeconds":3.5,)"
                                           R"("thermalState":-7})");
    EXPECT_EQ(m, (SystemMetrics{0.25, 1, 2, 3.5, -7}));
    // 17179869184 needs more than 32 bits, so memoryTotalBytes must carry 64-bit values.
    expectRoundTrip(SystemMetrics{1, 0, 17179869184u, 12345.678, 42});
    // Encoding refuses a NaN cpuUsage with EncodeError, because JSON has no literal for NaN.
    EXPECT_THROW(toCompactJson(SystemMetrics{std::nan(""), 0, 0, 0, 0}), EncodeError);
    // memoryUsedBytes is unsigned, so -1 fails to decode.
    EXPECT_THROW(fromJson<SystemMetrics>(R"({"cpuUsage":0,"memoryUsedBytes":-1,)"
                                         R"("memoryTotalBytes":2,"uptimeSeconds":3,)"
                                         R"("thermalState":0})"),
                 DecodeError);
}

// Each case encodes as a one-member object keyed by its case name. Cases without a payload write
// an empty object, and SetVolume's unlabelled value sits under _0.
TEST(SystemCommand, WritesItsCases) {
    EXPECT_EQ(toCompactJson(SystemCommand{SystemCommand::Caffeinate{true}}),
              R"({"caffeinate":{"on":true}})");
    EXPECT_EQ(toCompactJson(SystemCommand{SystemCommand::SleepDisplays{}}),
              R"({"sleepDisplays":{}})");
    EXPECT_EQ(toCompactJson(SystemCommand{SystemCommand::WakeDisplays{}}),
              R"({"wakeDisplays":{}})");
    EXPECT_EQ(toCompactJson(SystemCommand{SystemCommand::LockScreen{}}), R"({"lockScreen":{}})");
    EXPECT_EQ(toCompactJson(SystemCommand{SystemCommand::SetVolume{1.5}}),
              R"({"setVolume":{"_0":1.5}})");
}

// One row of the reading table: json is the input, expected is the decoded value or nullopt when
// decoding must fail, and oneKeyError says whether that failure must carry the kOneKey
// description.
struct CommandCase {
    const char* json;
    std::optional<SystemCommand> expected;
    bool oneKeyError = false;
};

class SystemCommandReading : public ::testing::TestWithParam<CommandCase> {};

// Successful rows compare the decoded value. Failing rows check only whether the description is
// kOneKey, not the rest of the error.
TEST_P(SystemCommandReading, Table) {
    const auto& c = GetParam();
    if (c.expected) {
        EXPECT_EQ(fromJson<SystemCommand>(c.json), *c.expected) << c.json;
        return;
    }
    const auto e = decodeError([&] { fromJson<SystemCommand>(c.json); });
    if (c.oneKeyError)
        EXPECT_EQ(e.description(), kOneKey) << c.json;
    else
        EXPECT_NE(e.description(), kOneKey) << c.json;
}

// Extra members inside a payload or beside the case key are ignored. A non-object payload, or a
// payload missing its member, fails with some other description. Zero case keys, two case keys or
// an unknown key fail with kOneKey; for example {"reboot":{}} has no recognized case.
INSTANTIATE_TEST_SUITE_P(
    Cases, SystemCommandReading,
    ::testing::Values(
        CommandCase{R"({"sleepDisplays":{}})", SystemCommand{SystemCommand::SleepDisplays{}}},
        CommandCase{R"({"sleepDisplays":{"x":1}})", SystemCommand{SystemCommand::SleepDisplays{}}},
        CommandCase{R"({"sleepDisplays":{},"other":true})",
                    SystemCommand{SystemCommand::SleepDisplays{}}},
        CommandCase{R"({"sleepDisplays":true})", std::nullopt},
        CommandCase{R"({"lockScreen":{},"wakeDisplays":{}})", std::nullopt, true},
        CommandCase{R"({})", std::nullopt, true},
        CommandCase{R"({"reboot":{}})", std::nullopt, true},
        CommandCase{R"({"caffeinate":{"on":false}})",
                    SystemCommand{SystemCommand::Caffeinate{false}}},
        CommandCase{R"({"caffeinate":{}})", std::nullopt},
        CommandCase{R"({"setVolume":{"_0":1.5}})", SystemCommand{SystemCommand::SetVolume{1.5}}},
        CommandCase{R"({"setVolume":{"_0":0}})", SystemCommand{SystemCommand::SetVolume{0}}},
        CommandCase{R"({"setVolume":{}})", std::nullopt},
        CommandCase{R"({"setVolume":{"value":1}})", std::nullopt}));

// Equality needs the same active case and then an equal payload, so SetVolume 0.5 and 0.6 differ,
// and two cases without payload still differ.
TEST(SystemCommand, EqualityNeedsTheSameCaseAndPayload) {
    EXPECT_EQ((SystemCommand{SystemCommand::SetVolume{0.5}}),
              (SystemCommand{SystemCommand::SetVolume{0.5}}));
    EXPECT_NE((SystemCommand{SystemCommand::SetVolume{0.5}}),
              (SystemCommand{SystemCommand::SetVolume{0.6}}));
    EXPECT_NE((SystemCommand{SystemCommand::SleepDisplays{}}),
              (SystemCommand{SystemCommand::WakeDisplays{}}));
    EXPECT_NE((SystemCommand{SystemCommand::Caffeinate{true}}),
              (SystemCommand{SystemCommand::Caffeinate{false}}));
}

// The boolean member has no default, so a document carrying only identifier fails.
TEST(LaunchApp, SoloStreamIsRequired) {
    expectRoundTrip(LaunchApp{"/Applications/Safari.app", true});
    expectRoundTrip(LaunchApp{"com.apple.Terminal", false});
    EXPECT_THROW(fromJson<LaunchApp>(R"({"identifier":"com.apple.Terminal"})"), DecodeError);
}

// WireError encodes as a plain object of code and message, compares on both fields and needs both
// to decode.
TEST(WireError, IsARecord) {
    const WireError e{"auth.lockout", "too many failed PIN attempts; try again later"};
    EXPECT_EQ(
        toCompactJson(e),
        R"({"code":"auth.lockout","message":"too many failed PIN attempts; try again later"})");
    expectRoundTrip(e);
    EXPECT_NE(e, (WireError{"auth.lockout", "other"}));
    EXPECT_THROW(fromJson<WireError>(R"({"code":"x"})"), DecodeError);
}

TEST(WireError, RaisedItDescribesItselfByItsMessage) {
    // WireError can be thrown and caught as a std::exception whose what() returns the message, and
    // the code stays reachable by casting back.
    try {
        throw WireError("agent.pty", "openpty failed: No such device");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "openpty failed: No such device");
        const auto* wire = dynamic_cast<const WireError*>(&e);
        ASSERT_NE(wire, nullptr);
        EXPECT_EQ(wire->code, "agent.pty");
    }
}

// ---- directory listings ------------------------------------------------------------------

const RemoteFileEntry kEntry{"notes.txt", "/Users/a/notes.txt", false,
                             12,          Date{1700000000.5},   std::string("txt")};
// kFolder leaves out the trailing kind argument, so its kind is absent, and Date{0} is zero
// seconds since 1970.
const RemoteFileEntry kFolder{"Documents", "/Users/a/Documents", true, 0, Date{0}};

// An absent requestedPath and a null one both decode to an empty string. That string is written
// back explicitly, so the member is never omitted on output, while a non-string such as 5 still
// fails.
TEST(DirectoryListing, MissingOrNullRequestedPathReadsEmptyAndIsWrittenAgain) {
    for (const char* doc : {R"({"path":"/Users/a","entries":[]})",
                            R"({"path":"/Users/a","entries":[],"requestedPath":null})"}) {
        const auto listing = fromJson<DirectoryListing>(doc);
        EXPECT_EQ(listing.requestedPath, "");
        EXPECT_EQ(toCompactJson(listing), R"({"entries":[],"path":"/Users/a","requestedPath":""})");
    }
    EXPECT_THROW(fromJson<DirectoryListing>(R"({"path":"/","entries":[],"requestedPath":5})"),
                 DecodeError);
}

// entries has no default. Swapping two entries breaks equality, so order is significant and must
// be kept.
TEST(DirectoryListing, EntriesAreRequiredAndOrdered) {
    EXPECT_THROW(fromJson<DirectoryListing>(R"({"path":"/Users/a","requestedPath":"~"})"),
                 DecodeError);
    const DirectoryListing a{
        "/Users/a", std::string("/Users"), {kEntry, kFolder}, std::nullopt, "~"};
    DirectoryListing b = a;
    std::swap(b.entries[0], b.entries[1]);
    EXPECT_NE(a, b);
    expectRoundTrip(a);
    expectRoundTrip(b);
}

// For a nested failure the error path joins member names and array indices; here the second
// entry's isDirectory holds a string.
TEST(DirectoryListing, AFailingEntryFailsTheListingWithItsPath) {
    const auto e = decodeError([] {
        fromJson<DirectoryListing>(
            R"({"path":"/","entries":[{"name":"a","path":"/a","isDirectory":true,)"
            R"("byteCount":0,"modified":0},{"name":"b","path":"/b","isDirectory":"no",)"
            R"("byteCount":0,"modified":0}],"requestedPath":"/"})");
    });
    EXPECT_EQ(e.pathString(), "entries[1].isDirectory");
}

// modified encodes as seconds with its fraction kept, so 1700000000.5 appears as written, and id()
// returns the full path.
TEST(RemoteFileEntry, DateIsSecondsSince1970AndKindIsOptional) {
    const std::string text = toCompactJson(kEntry);
    EXPECT_NE(text.find(R"("modified":1700000000.5)"), std::string::npos) << text;
    EXPECT_FALSE(hasKey(toCompactJson(kFolder), "kind"));
    EXPECT_EQ(kEntry.id(), "/Users/a/notes.txt");
    expectRoundTrip(kFolder);
}

} // namespace
} // namespace zelto
