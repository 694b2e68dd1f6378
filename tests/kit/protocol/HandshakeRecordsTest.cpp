/*
 * Checks the JSON form of the handshake and pairing records, both by round trips through
 * toCompactJson and fromJson and by hand-written JSON that probes which fields are optional and
 * which are required. Optional byte fields are written only when present, and they read back as
 * absent from either a missing key or null. A missing required field, a null or wrongly typed
 * value, or malformed base64 throws DecodeError.
 */
#include "kit/protocol/HandshakeRecords.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

#include "tests/kit/json/JsonTestSupport.h"

namespace zelto {
namespace {

using jsontest::hasKey;

// Dereferenced without a check, so the literal must parse; kDeviceJson spells out the same device
// field by field, so hand-built JSON decodes equal to device().
const Uuid kDevice = *Uuid::parse("7C9E6679-7425-40DE-944B-E07FC1F90AE7");
const char* kDeviceJson = R"({"name":"iPad","model":"iPad14,1","osVersion":"17.4",)"
                          R"("deviceID":"7C9E6679-7425-40DE-944B-E07FC1F90AE7"})";

DeviceInfo device() {
    return DeviceInfo{"iPad", "iPad14,1", "17.4", kDevice};
}

TEST(Hello, AuthProofIsOptional) {
    const Hello plain{4, device(), std::nullopt};
    const std::string json = toCompactJson(plain);
    EXPECT_FALSE(hasKey(json, "authProof")) << json;
    EXPECT_EQ(fromJson<Hello>(json), plain);

    const std::string head = std::string(R"({"protocolVersion":4,"device":)") + kDeviceJson;
    EXPECT_EQ(fromJson<Hello>(head + "}"), plain);
    // An explicit null decodes to the same record as a missing key.
    EXPECT_EQ(fromJson<Hello>(head + R"(,"authProof":null})"), plain);

    const Hello proven{4, device(), Bytes(32, 0xA5)};
    EXPECT_EQ(fromJson<Hello>(toCompactJson(proven)), proven);
    EXPECT_NE(proven, plain);
    EXPECT_THROW(fromJson<Hello>(head + R"(,"authProof":"not base64!"})"), DecodeError);
    // There is no protocolVersion key, so decoding fails even though the device is complete.
    EXPECT_THROW(fromJson<Hello>(R"({"device":)" + std::string(kDeviceJson) + "}"), DecodeError);
}

TEST(Hello, DevicesWithDifferentIdsDiffer) {
    DeviceInfo other = device();
    other.deviceID = *Uuid::parse("7C9E6679-7425-40DE-944B-E07FC1F90AE8");
    EXPECT_NE((Hello{4, device(), std::nullopt}), (Hello{4, other, std::nullopt}));
}

TEST(HelloAck, EveryFieldIsRequired) {
    const HelloAck ack{4, device(), Bytes(16, 7), true};
    EXPECT_EQ(fromJson<HelloAck>(toCompactJson(ack)), ack);
    const std::string head = std::string(R"({"protocolVersion":4,"device":)") + kDeviceJson +
                             R"(,"nonce":"AAECAwQFBgcICQoLDA0ODw==")";
    EXPECT_EQ(fromJson<HelloAck>(head + R"(,"authenticated":false})").nonce.size(), 16u);
    EXPECT_THROW(fromJson<HelloAck>(head + "}"), DecodeError);
    // authenticated must be a JSON boolean: a missing key, null, and the number 0 are all
    // rejected.
    EXPECT_THROW(fromJson<HelloAck>(head + R"(,"authenticated":null})"), DecodeError);
    EXPECT_THROW(fromJson<HelloAck>(head + R"(,"authenticated":0})"), DecodeError);
}

TEST(PairRecords, Forms) {
    // An absent token is omitted when encoding, yet an explicit null token decodes to the same
    // record.
    EXPECT_EQ(toCompactJson(PairResponse{false, std::nullopt}), R"({"success":false})");
    const PairResponse ok{true, Bytes(32, 0x77)};
    EXPECT_EQ(fromJson<PairResponse>(toCompactJson(ok)), ok);
    EXPECT_EQ(fromJson<PairResponse>(R"({"success":false,"token":null})"),
              (PairResponse{false, std::nullopt}));
    EXPECT_EQ(toCompactJson(PairRequest{Bytes{0, 1, 2}}), R"({"pinProof":"AAEC"})");
    EXPECT_THROW(fromJson<PairRequest>(R"({})"), DecodeError);
    // Lengths are the pairing code's business, not the record's.
    EXPECT_EQ(fromJson<PairRequest>(R"({"pinProof":""})").pinProof, Bytes{});
}

TEST(HostState, EmptyListsStillCarryMetrics) {
    const HostState empty{{}, {}, {}, SystemMetrics{0.5, 1, 2, 3, 0}};
    const std::string json = toCompactJson(empty);
    EXPECT_TRUE(hasKey(json, "metrics")) << json;
    EXPECT_TRUE(json.find(R"("displays":[])") != std::string::npos) << json;
    EXPECT_EQ(fromJson<HostState>(json), empty);
    // metrics is required even when every list is present.
    EXPECT_THROW(fromJson<HostState>(R"({"displays":[],"windows":[],"apps":[]})"), DecodeError);
}

} // namespace
} // namespace zelto
