/*
 * Checks NetworkStatus, EchoProbe and the user records UserAccount, SwitchUserRequest,
 * UserSwitchResult and the credential pair. sampleStatus builds a baseline with every optional
 * unset. Tests either add optionals one at a time or edit its encoded text to inject one bad
 * member. Beyond coding, the file checks the logic of preferredRemoteAddress and sessionState,
 * plus raw-value conversion of enum cases.
 */
#include "kit/models/Network.h"
#include "kit/models/Users.h"

#include "tests/kit/json/JsonTestSupport.h"

namespace zelto {
namespace {

using namespace jsontest;

// Sets the overlay addresses and both ports but leaves every optional naming field unset.
NetworkStatus sampleStatus() {
    NetworkStatus s;
    s.overlay = OverlayKind::tailscale;
    s.health = OverlayHealth::online;
    s.overlayAddresses = {"100.64.0.1", "fd7a::1"};
    s.lanAddresses = {"192.168.1.10"};
    s.sessionPort = 47900;
    s.relayPort = 47901;
    return s;
}

// preferredRemoteAddress returns magicDNSName whenever it is set, even when empty. Otherwise it
// falls back to the first overlay address, and it returns nullopt when neither exists.
TEST(NetworkStatus, PreferredRemoteAddress) {
    NetworkStatus s = sampleStatus();
    s.magicDNSName = "";
    EXPECT_EQ(s.preferredRemoteAddress(), std::optional<std::string>(""));
    s.magicDNSName = "mac.tail.ts.net";
    EXPECT_EQ(s.preferredRemoteAddress(), "mac.tail.ts.net");
    s.magicDNSName.reset();
    EXPECT_EQ(s.preferredRemoteAddress(), "100.64.0.1");
    s.overlayAddresses.clear();
    EXPECT_EQ(s.preferredRemoteAddress(), std::nullopt);
}

TEST(NetworkStatus, AbsentOptionalsAreLeftOutAndReadBackEqual) {
    const NetworkStatus s = sampleStatus();
    const std::string text = toCompactJson(s);
    // Each unset optional is left out of the encoded text rather than written as null.
    for (const char* key : {"magicDNSName", "shortName", "guidance", "actionURL"})
        EXPECT_FALSE(hasKey(text, key)) << key;
    expectRoundTrip(s);
    NetworkStatus full = s;
    full.magicDNSName = "mac.tail.ts.net";
    full.shortName = "mac";
    full.guidance = "Install Tailscale to reach studio from anywhere";
    full.actionURL = Url::parse("https://tailscale.com/download");
    expectRoundTrip(full);
    EXPECT_NE(full, s);
}

TEST(NetworkStatus, BadCaseNamesPortsAndAddressesFail) {
    const std::string base = toCompactJson(sampleStatus());
    // with() replaces the first occurrence of from in the encoded sample, so each check breaks
    // exactly one member.
    const auto with = [&](const std::string& from, const std::string& to) {
        std::string doc = base;
        doc.replace(doc.find(from), from.size(), to);
        return doc;
    };
    // Case names must match exactly: Online and an unknown overlay kind both fail.
    EXPECT_THROW(fromJson<NetworkStatus>(with(R"("online")", R"("Online")")), DecodeError);
    EXPECT_THROW(fromJson<NetworkStatus>(with(R"("tailscale")", R"("wireguard")")), DecodeError);
    // Ports must fit 0 to 65535: 65536 and -1 fail, while 65535 decodes.
    EXPECT_THROW(fromJson<NetworkStatus>(with("47900", "65536")), DecodeError);
    EXPECT_THROW(fromJson<NetworkStatus>(with("47901", "-1")), DecodeError);
    EXPECT_EQ(fromJson<NetworkStatus>(with("47901", "65535")).relayPort, 65535);
    // Inserting an actionURL that does not parse as a URL fails the whole decode.
    EXPECT_THROW(
        fromJson<NetworkStatus>(with(R"("relayPort")", R"("actionURL":"not a url","relayPort")")),
        DecodeError);
}

TEST(EchoProbe, EmptyPaddingRoundTrips) {
    // Empty padding is written as an empty string. seq must fit unsigned 32 bits, so 4294967296
    // fails.
    const EchoProbe p{7, 1234567890123u, Bytes{}};
    EXPECT_EQ(toCompactJson(p), R"({"clientMicros":1234567890123,"padding":"","seq":7})");
    expectRoundTrip(p);
    EXPECT_THROW(fromJson<EchoProbe>(R"({"seq":4294967296,"clientMicros":0,"padding":""})"),
                 DecodeError);
}

// ---- users -------------------------------------------------------------------------------

TEST(UserAccount, SessionStateFollowsBothFlags) {
    using State = UserAccount::SessionState;
    // With the fourth flag as logged-in and the fifth as active: active wins regardless of login,
    // logged in but inactive is signedInBackground, and neither gives signedOut.
    EXPECT_EQ((UserAccount{501, "a", "A", false, true}).sessionState(), State::active);
    EXPECT_EQ((UserAccount{501, "a", "A", true, true}).sessionState(), State::active);
    EXPECT_EQ((UserAccount{501, "a", "A", true, false}).sessionState(), State::signedInBackground);
    EXPECT_EQ((UserAccount{501, "a", "A", false, false}).sessionState(), State::signedOut);
    // Raw values are the case names, and parsing them is case-sensitive.
    EXPECT_EQ(rawValue(State::signedInBackground), "signedInBackground");
    EXPECT_EQ(fromRawValue<State>("signedOut"), State::signedOut);
    EXPECT_EQ(fromRawValue<State>("SignedOut"), std::nullopt);
    EXPECT_EQ((UserAccount{502, "b", "B", false, false}).id(), 502u);
}

TEST(UserAccount, AvatarAbsentOrEmpty) {
    const UserAccount none{501, "alice", "Alice", true, true};
    const UserAccount empty{501, "alice", "Alice", true, true, Bytes{}};
    EXPECT_FALSE(hasKey(toCompactJson(none), "avatarPNG"));
    EXPECT_NE(toCompactJson(empty).find(R"("avatarPNG":"")"), std::string::npos);
    expectRoundTrip(none);
    expectRoundTrip(empty);
    // An absent avatar and an empty one are unequal. uid is unsigned, so -1 fails.
    EXPECT_NE(none, empty);
    EXPECT_THROW(fromJson<UserAccount>(R"({"uid":-1,"username":"a","fullName":"A",)"
                                       R"("isLoggedIn":true,"isActive":true})"),
                 DecodeError);
}

TEST(SwitchUserRequest, PasswordIsOptionalAndUidRequired) {
    // unlockPassword may be absent or null and reads as nullopt, while uid is required.
    EXPECT_EQ(fromJson<SwitchUserRequest>(R"({"uid":501})"), (SwitchUserRequest{501}));
    EXPECT_EQ(fromJson<SwitchUserRequest>(R"({"uid":501,"unlockPassword":null})"),
              (SwitchUserRequest{501}));
    EXPECT_THROW(fromJson<SwitchUserRequest>(R"({"unlockPassword":"pw"})"), DecodeError);
    expectRoundTrip(SwitchUserRequest{501, std::string("pw")});
}

TEST(UserSwitchResult, StatusMustBeACaseName) {
    const UserSwitchResult r{501, UserSwitchStatus::unavailable,
                             std::string("No user switching mechanism is available on studio."),
                             false};
    expectRoundTrip(r);
    // message may be absent, whereas a status string that is no case name, such as done, fails.
    EXPECT_EQ(fromJson<UserSwitchResult>(
                  R"({"uid":501,"status":"unlockAttempted","secureInputActive":true})"),
              (UserSwitchResult{501, UserSwitchStatus::unlockAttempted, std::nullopt, true}));
    EXPECT_THROW(
        fromJson<UserSwitchResult>(R"({"uid":501,"status":"done","secureInputActive":true})"),
        DecodeError);
}

// Both credential records need every member, and a document with only username fails.
TEST(CredentialRecords, EveryFieldRequired) {
    expectRoundTrip(CredentialCheck{"alice", "secret"});
    expectRoundTrip(CredentialCheckResult{"alice", true});
    EXPECT_THROW(fromJson<CredentialCheckResult>(R"({"username":"alice"})"), DecodeError);
    EXPECT_THROW(fromJson<CredentialCheck>(R"({"username":"alice"})"), DecodeError);
}

} // namespace
} // namespace zelto
