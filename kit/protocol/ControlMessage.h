#pragma once
// Every exchange between host and client other than the binary frames: one ControlMessage travels
// as the JSON payload of one control frame (ControlCoder turns it into bytes and back).
//
// A message is one of 63 cases. Each case is a struct nested in ControlMessage, named after the
// case in UpperCamel (`hello` -> Hello, `setGUIAgentBundles` -> SetGUIAgentBundles):
//   - a case with labelled values has one member per label, named exactly like the label
//     (`ControlMessage::ScreenInfo{.streamID = 1, .pointsWide = 390, .pointsHigh = 844}`);
//   - a case with one unlabelled value keeps it in `payload`
//     (`ControlMessage::InsertText{"hi"}`, `ControlMessage::Hello{hello}`);
//   - a case without payload is empty (`ControlMessage::Bye{}`).
//
//   ControlMessage m = ControlMessage::StopStream{7};
//   if (const auto* stop = m.as<ControlMessage::StopStream>()) use(stop->streamID);
//   std::get_if<ControlMessage::StopStream>(&m.value);  // the same
//   m.name();       // "stopStream", the case name on the wire
//   m.direction();  // ControlMessage::Direction::clientToHost
//
// Each case has a direction: clientToHost messages are the host's to act on, hostToClient ones
// it only sends (and ignores when a client sends one), `both` travel either way.
//
// The case list below is the single source of the cases' names, directions, payloads, order and
// JSON coding: add a case there and everything else follows. Plain values; safe to copy between
// queues; no shared state.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kit/json/Json.h"
#include "kit/models/Models.h"
#include "kit/protocol/HandshakeRecords.h"

// The cases in declaration order. Each row is one of
//   NONE(Type, name, direction)                              no payload
//   ONE(Type, name, direction, PayloadType)                  one unlabelled value, under "_0"
//   FIELDS(Type, name, direction, (type, label), ...)         labelled values, under their labels
// Payload types are spelled from the global namespace: inside ControlMessage the short names of
// records such as Hello or StartStream mean the case structs.
#define ZELTO_CONTROL_MESSAGES(NONE, ONE, FIELDS)                                                  \
    ONE(Hello, hello, clientToHost, ::zelto::Hello)                                                \
    ONE(HelloAck, helloAck, hostToClient, ::zelto::HelloAck)                                       \
    ONE(PairRequest, pairRequest, clientToHost, ::zelto::PairRequest)                              \
    ONE(PairResponse, pairResponse, hostToClient, ::zelto::PairResponse)                           \
    NONE(RequestHostState, requestHostState, clientToHost)                                         \
    ONE(HostState, hostState, hostToClient, ::zelto::HostState)                                    \
    ONE(Metrics, metrics, hostToClient, ::zelto::SystemMetrics)                                    \
    NONE(RequestNetworkStatus, requestNetworkStatus, clientToHost)                                 \
    ONE(NetworkStatus, networkStatus, hostToClient, ::zelto::NetworkStatus)                        \
    ONE(EchoRequest, echoRequest, clientToHost, ::zelto::EchoProbe)                                \
    ONE(EchoReply, echoReply, hostToClient, ::zelto::EchoProbe)                                    \
    ONE(StartStream, startStream, clientToHost, ::zelto::StartStream)                              \
    ONE(StreamStarted, streamStarted, hostToClient, ::zelto::StreamStarted)                        \
    FIELDS(StopStream, stopStream, clientToHost, (std::uint32_t, streamID))                        \
    ONE(UpdateStream, updateStream, clientToHost, ::zelto::UpdateStream)                           \
    FIELDS(RequestKeyframe, requestKeyframe, clientToHost, (std::uint32_t, streamID))              \
    FIELDS(ScreenInfo, screenInfo, clientToHost, (std::uint32_t, streamID), (double, pointsWide),  \
           (double, pointsHigh))                                                                   \
    FIELDS(FitToScreen, fitToScreen, clientToHost, (std::uint32_t, streamID), (bool, enabled))     \
    FIELDS(FitState, fitState, hostToClient, (std::uint32_t, streamID), (bool, fitted))            \
    FIELDS(WindowScale, windowScale, clientToHost, (std::uint32_t, streamID), (double, scale))     \
    FIELDS(AudioControl, audioControl, both, (bool, enabled))                                      \
    ONE(AudioConfig, audioConfig, hostToClient, ::zelto::AudioConfig)                              \
    ONE(InsertText, insertText, clientToHost, std::string)                                         \
    ONE(Clipboard, clipboard, both, ::zelto::ClipboardPayload)                                     \
    NONE(RequestClipboard, requestClipboard, clientToHost)                                         \
    ONE(LaunchApp, launchApp, clientToHost, ::zelto::LaunchApp)                                    \
    NONE(RequestAgentList, requestAgentList, clientToHost)                                         \
    ONE(AgentList, agentList, hostToClient, std::vector<::zelto::AgentDescriptor>)                 \
    ONE(AgentEvent, agentEvent, hostToClient, ::zelto::AgentEvent)                                 \
    ONE(AgentCommand, agentCommand, clientToHost, ::zelto::AgentCommand)                           \
    NONE(RequestServiceList, requestServiceList, clientToHost)                                     \
    ONE(ServiceList, serviceList, hostToClient, std::vector<::zelto::ServiceDescriptor>)           \
    NONE(RequestAgentCatalog, requestAgentCatalog, clientToHost)                                   \
    ONE(AgentCatalog, agentCatalog, hostToClient, std::vector<::zelto::AgentCatalogEntry>)         \
    ONE(SaveAgentCatalogEntry, saveAgentCatalogEntry, clientToHost, ::zelto::AgentCatalogEntry)    \
    FIELDS(DeleteAgentCatalogEntry, deleteAgentCatalogEntry, clientToHost, (::zelto::Uuid, id))    \
    FIELDS(LaunchCatalogEntry, launchCatalogEntry, clientToHost, (::zelto::Uuid, id))              \
    NONE(RequestExternalAgents, requestExternalAgents, clientToHost)                               \
    ONE(ExternalAgentList, externalAgentList, hostToClient, std::vector<::zelto::ExternalAgent>)   \
    FIELDS(AdoptExternalAgent, adoptExternalAgent, clientToHost, (::zelto::Uuid, id))              \
    ONE(AddCustomService, addCustomService, clientToHost, ::zelto::CustomService)                  \
    FIELDS(RemoveCustomService, removeCustomService, clientToHost, (::zelto::Uuid, id))            \
    ONE(SetGUIAgentBundles, setGUIAgentBundles, clientToHost, std::vector<std::string>)            \
    NONE(RequestGUIAgentBundles, requestGUIAgentBundles, clientToHost)                             \
    ONE(GUIAgentBundles, guiAgentBundles, hostToClient, std::vector<std::string>)                  \
    ONE(FileOffer, fileOffer, both, ::zelto::FileOffer)                                            \
    ONE(FileAccept, fileAccept, hostToClient, ::zelto::FileAccept)                                 \
    ONE(FileDone, fileDone, both, ::zelto::FileDone)                                               \
    FIELDS(RequestDirectory, requestDirectory, clientToHost, (std::string, path))                  \
    ONE(DirectoryListing, directoryListing, hostToClient, ::zelto::DirectoryListing)               \
    FIELDS(RequestFile, requestFile, clientToHost, (std::string, path))                            \
    FIELDS(VideoTransport, videoTransport, clientToHost, (std::uint16_t, udpPort))                 \
    FIELDS(SessionClosed, sessionClosed, hostToClient, (std::string, reason))                      \
    ONE(SystemCommand, systemCommand, clientToHost, ::zelto::SystemCommand)                        \
    NONE(RequestUserList, requestUserList, clientToHost)                                           \
    ONE(UserList, userList, hostToClient, std::vector<::zelto::UserAccount>)                       \
    ONE(SwitchUser, switchUser, clientToHost, ::zelto::SwitchUserRequest)                          \
    ONE(UserSwitchResult, userSwitchResult, hostToClient, ::zelto::UserSwitchResult)               \
    FIELDS(UnlockSession, unlockSession, clientToHost, (std::string, password))                    \
    ONE(VerifyCredentials, verifyCredentials, clientToHost, ::zelto::CredentialCheck)              \
    ONE(CredentialResult, credentialResult, hostToClient, ::zelto::CredentialCheckResult)          \
    ONE(Error, error, hostToClient, ::zelto::WireError)                                            \
    NONE(Bye, bye, both)

// A labelled field `(type, label)` taken apart.
#define ZELTO_CONTROL_FIELD_TYPE(f) ZELTO_CONTROL_FIELD_TYPE_ f
#define ZELTO_CONTROL_FIELD_TYPE_(type, label) type
#define ZELTO_CONTROL_FIELD_LABEL(f) ZELTO_CONTROL_FIELD_LABEL_ f
#define ZELTO_CONTROL_FIELD_LABEL_(type, label) label

#define ZELTO_CONTROL_FIELD_DECL(f) ZELTO_CONTROL_FIELD_TYPE(f) ZELTO_CONTROL_FIELD_LABEL(f);
#define ZELTO_CONTROL_FIELD_EQUAL(f)                                                               \
    &&::zelto::jsondetail::fieldEqual(a.ZELTO_CONTROL_FIELD_LABEL(f),                              \
                                      b.ZELTO_CONTROL_FIELD_LABEL(f))

// The case structs. They carry no default member initializers so that the variant stays
// default-constructible inside the enclosing struct; brace-initialise them.
#define ZELTO_CONTROL_STRUCT_NONE(Type, name, dir)                                                 \
    struct Type {                                                                                  \
        friend bool operator==(const Type&, const Type&) { return true; }                          \
    };
#define ZELTO_CONTROL_STRUCT_ONE(Type, name, dir, PayloadType)                                     \
    struct Type {                                                                                  \
        PayloadType payload;                                                                       \
        friend bool operator==(const Type& a, const Type& b) {                                     \
            return ::zelto::jsondetail::fieldEqual(a.payload, b.payload);                          \
        }                                                                                          \
    };
#define ZELTO_CONTROL_STRUCT_FIELDS(Type, name, dir, ...)                                          \
    struct Type {                                                                                  \
        ZELTO_JSON_FOR_EACH(ZELTO_CONTROL_FIELD_DECL, __VA_ARGS__)                                 \
        friend bool operator==(const Type& a, const Type& b) {                                     \
            return true ZELTO_JSON_FOR_EACH(ZELTO_CONTROL_FIELD_EQUAL, __VA_ARGS__);               \
        }                                                                                          \
    };

#define ZELTO_CONTROL_ALTERNATIVE(Type, ...) , Type
#define ZELTO_CONTROL_NAME(Type, name, ...) #name,
#define ZELTO_CONTROL_DIRECTION(Type, name, dir, ...) Direction::dir,

namespace zelto {

namespace controldetail {
// std::variant of every type after the first; lets the case list open with a leading comma.
template <class First, class... Rest> struct VariantOfRest { using type = std::variant<Rest...>; };

template <class T, class Variant> struct IsAlternative : std::false_type {};
template <class T, class... Alternatives>
struct IsAlternative<T, std::variant<Alternatives...>>
    : std::bool_constant<(std::is_same_v<T, Alternatives> || ...)> {};
} // namespace controldetail

struct ControlMessage {
    enum class Direction {
        clientToHost, // the host acts on it
        hostToClient, // the host sends it, and ignores it when a client sends it
        both,
    };

    ZELTO_CONTROL_MESSAGES(ZELTO_CONTROL_STRUCT_NONE, ZELTO_CONTROL_STRUCT_ONE,
                           ZELTO_CONTROL_STRUCT_FIELDS)

    using Value = controldetail::VariantOfRest<void ZELTO_CONTROL_MESSAGES(
        ZELTO_CONTROL_ALTERNATIVE, ZELTO_CONTROL_ALTERNATIVE, ZELTO_CONTROL_ALTERNATIVE)>::type;

    static constexpr std::size_t kCaseCount = std::variant_size_v<Value>;

    // The case names on the wire and the directions, by case index (the position in Value).
    static constexpr std::array<std::string_view, kCaseCount> kCaseNames{
        ZELTO_CONTROL_MESSAGES(ZELTO_CONTROL_NAME, ZELTO_CONTROL_NAME, ZELTO_CONTROL_NAME)};
    static constexpr std::array<Direction, kCaseCount> kCaseDirections{ZELTO_CONTROL_MESSAGES(
        ZELTO_CONTROL_DIRECTION, ZELTO_CONTROL_DIRECTION, ZELTO_CONTROL_DIRECTION)};

    // True for the case structs above, and only for them.
    template <class T> static constexpr bool isCase = controldetail::IsAlternative<T, Value>::value;

    // A default-constructed message is an empty `hello`; readers overwrite it whole.
    ControlMessage();
    // Copying, moving and destroying visit every case: defined once, in ControlMessage.cpp, instead
    // of in every file that handles a message.
    ControlMessage(const ControlMessage&);
    ControlMessage(ControlMessage&&) noexcept;
    ControlMessage& operator=(const ControlMessage&);
    ControlMessage& operator=(ControlMessage&&) noexcept;
    ~ControlMessage();
    // Any case converts into a message: `sink.send(ControlMessage::Bye{})`.
    template <class Case>
    requires isCase<std::remove_cvref_t<Case>> ControlMessage(Case&& c)
        : value(std::forward<Case>(c)) {}

    Value value;

    // An `error` message with its code and human-readable text.
    static ControlMessage error(std::string code, std::string message) {
        return Error{WireError(std::move(code), std::move(message))};
    }

    std::size_t index() const { return value.index(); }
    std::string_view name() const { return kCaseNames[value.index()]; }
    Direction direction() const { return kCaseDirections[value.index()]; }
    // Whether a host acts on this message when a client sends it (clientToHost or both).
    bool isForHost() const { return direction() != Direction::hostToClient; }

    template <class Case>
    requires isCase<Case>
    bool is() const { return std::holds_alternative<Case>(value); }
    template <class Case>
    requires isCase<Case>
    const Case* as() const { return std::get_if<Case>(&value); }
    template <class Case>
    requires isCase<Case> Case* as() { return std::get_if<Case>(&value); }

    // The case index of a wire name (compared whole and case-sensitively), or nothing.
    static std::optional<std::size_t> caseIndex(std::string_view name);

    // Same case with equal payload values; doubles compare numerically (NaN equals nothing).
    friend bool operator==(const ControlMessage& a, const ControlMessage& b);
};

static_assert(ControlMessage::kCaseCount == 63);

// The envelope's JSON form: `{"<case name>": {...}}`. Reading applies the rule of enumerations
// with payload to the whole document (exactly one member naming a case, others ignored; a failure
// at the top level has an empty path). Prefer ControlCoder, which works in bytes.
void writeJson(JsonWriter& w, const ControlMessage& m);
void readJson(const JsonReader& r, ControlMessage& m);

} // namespace zelto
