/*
 * The samples feed the coder's round-trip, compactness and concurrency tests, and ControlCorpus.h,
 * which turns them into fuzz seeds. The helpers build the shared records (device, metrics, host
 * state, agent and catalog entry), so several cases reuse one value. Seeds are named by their case
 * and their position among that case's samples. Inserting, removing or reordering samples
 * therefore renames or changes stored seeds, and ControlCorpusTest reports the stale ones until
 * the corpus is written again.
 */
#pragma once
// One or more sample values of every control message case, with optional fields both present and
// absent, nested enumerations and awkward texts. ControlCoderTest checks that every case appears.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kit/protocol/ControlMessage.h"

namespace zelto::controltest {

// Dereferences parse's result without a check, so the text must be a valid id; the literals here
// are.
inline Uuid uuid(const char* text) {
    return *Uuid::parse(text);
}

// Exact encodings and UUID tests compare against this literal's upper-case spelling; many samples
// reuse it as the id of different kinds of record.
inline const Uuid kAgentID = uuid("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
inline const Uuid kTransferID = uuid("0F8FAD5B-D9CB-469F-A165-70867728950E");
// The reading test that ignores extra keys spells this id in lower case and expects it to read as
// sampleDevice's id.
inline const Uuid kDeviceID = uuid("7C9E6679-7425-40DE-944B-E07FC1F90AE7");

// A JSON hello elsewhere must decode to exactly this device, so changing a field here means
// changing that JSON too.
inline DeviceInfo sampleDevice() {
    return DeviceInfo{"Ana’s iPhone", "iPhone15,2", "17.4", kDeviceID};
}

// The fields mix a fraction, a value larger than 32 bits and the largest 64-bit integer, so the
// reader must keep every bit of an integer. The test for non-finite numbers replaces cpuUsage on a
// copy.
inline SystemMetrics sampleMetrics() {
    return SystemMetrics{0.375, 8589934592ull, std::numeric_limits<std::uint64_t>::max(), 12345.5,
                         2};
}

// Two entries of each kind are needed: the test for non-finite numbers changes the last display
// and the first window. The second entries hold the awkward values: a fractional scale, an empty
// title, an absent optional, a negative fractional x and an app with no icon bytes.
inline HostState sampleHostState() {
    return HostState{
        {DisplayInfo{1, "Built-in Display", 3024, 1964, 2, true},
         DisplayInfo{69733378, "LG UltraFine", 3840, 2160, 1.5, false}},
        {WindowInfo{42, "README.md — zelto", std::string("com.example.editor"), "Editor",
                    Rect{0, 25, 800, 600}, true},
         WindowInfo{43, "", std::nullopt, "Finder", Rect{-1440.5, 0, 1440, 900}, false}},
        {RunningAppInfo{"com.example.editor", "Editor", 812, 2, Bytes{0x89, 'P', 'N', 'G'}},
         RunningAppInfo{"org.example.daemon", "daemon", 1, 0, std::nullopt}},
        sampleMetrics()};
}

// Several optional fields are absent, the text has a line break and non-ASCII symbols, and the
// Date has a fractional part.
inline AgentDescriptor sampleAgent() {
    return AgentDescriptor{kAgentID,
                           AgentKind::pty,
                           "Claude Code",
                           "~/src/zelto",
                           AgentStatus::waitingInput,
                           4242,
                           std::nullopt,
                           std::nullopt,
                           Date{1717243200.25},
                           "Do you want to proceed?\n❯ 1. Yes",
                           AgentTool::claude,
                           std::string("/Users/ana/src/zelto")};
}

// Two environment pairs, so a map with several entries goes through a round trip.
inline AgentCatalogEntry sampleCatalogEntry() {
    return AgentCatalogEntry{uuid("3F2504E0-4F89-11D3-9A0C-0305E82C3301"),
                             "Codex (full auto)",
                             "codex --full-auto",
                             "~",
                             {{"OPENAI_LOG", "debug"}, {"TERM", "xterm-256color"}},
                             false,
                             std::string("terminal")};
}

// Every case at least once, in the catalog's order.
inline std::vector<ControlMessage> controlSamples() {
    using M = ControlMessage;
    std::vector<ControlMessage> s;
    s.push_back(M::Hello{Hello{4, sampleDevice(), std::nullopt}});
    // The same Hello with the proof present; the sample before it leaves the proof absent.
    s.push_back(M::Hello{Hello{4, sampleDevice(), Bytes(32, 0xA5)}});
    s.push_back(M::HelloAck{HelloAck{4, sampleDevice(), Bytes(16, 0x01), false}});
    s.push_back(M::HelloAck{HelloAck{4, sampleDevice(), Bytes(16, 0xFE), true}});
    s.push_back(M::PairRequest{PairRequest{Bytes(32, 0x3C)}});
    s.push_back(M::PairResponse{PairResponse{false, std::nullopt}});
    s.push_back(M::PairResponse{PairResponse{true, Bytes(32, 0x77)}});
    s.push_back(M::RequestHostState{});
    s.push_back(M::HostState{sampleHostState()});
    // Empty lists and default metrics, so a record with no elements also round-trips.
    s.push_back(M::HostState{HostState{{}, {}, {}, SystemMetrics{}}});
    s.push_back(M::Metrics{sampleMetrics()});
    s.push_back(M::RequestNetworkStatus{});
    s.push_back(M::NetworkStatus{NetworkStatus{OverlayKind::tailscale,
                                               OverlayHealth::online,
                                               std::string("studio.tail1234.ts.net"),
                                               std::string("studio"),
                                               {"100.101.102.103", "fd7a:115c:a1e0::1"},
                                               {"192.168.1.20"},
                                               47900,
                                               47901,
                                               std::nullopt,
                                               Url::parse("https://login.example.com/a?b=c")}});
    // A fully defaulted record, the counterpart of the filled one above.
    s.push_back(M::NetworkStatus{NetworkStatus{}});
    s.push_back(M::EchoRequest{EchoProbe{17, 1717243200123456ull, Bytes(64, 0)}});
    s.push_back(M::EchoReply{EchoProbe{18, 0, Bytes{}}});
    s.push_back(M::StartStream{StartStream{7, StreamTarget{StreamTarget::Window{42}},
                                           StreamConfig{1920, 60, VideoCodec::hevc, 0.7, true},
                                           390.0, 844.0}});
    // The largest 32-bit stream id, together with absent optional sizes.
    s.push_back(M::StartStream{StartStream{
        std::numeric_limits<std::uint32_t>::max(), StreamTarget{StreamTarget::Unified{}},
        StreamConfig{0, 30, VideoCodec::h264, 1, false}, std::nullopt, std::nullopt}});
    s.push_back(M::StreamStarted{StreamStarted{7, 1920, 1080, Rect{0, 25, 800, 600}}});
    s.push_back(M::StopStream{7});
    s.push_back(
        M::UpdateStream{UpdateStream{7, StreamConfig{1280, 24, VideoCodec::h264, 0.5, true}}});
    s.push_back(M::RequestKeyframe{4294967295u});
    s.push_back(M::ScreenInfo{1, 390, 844});
    s.push_back(M::ScreenInfo{2, 1366.5, 1024.25});
    s.push_back(M::FitToScreen{7, true});
    s.push_back(M::FitState{7, false});
    s.push_back(M::WindowScale{7, 0.85});
    s.push_back(M::AudioControl{true});
    s.push_back(M::AudioControl{false});
    s.push_back(M::AudioConfig{AudioConfig{48000, 2, Bytes{0x11, 0x90}}});
    s.push_back(M::InsertText{"hi"});
    // Quotes, a backslash, a slash, a line break, a tab, a control byte, non-ASCII letters and an
    // emoji: every kind of text the writer must escape or pass through.
    s.push_back(M::InsertText{"line\n\t\"quoted\" \\ / ü 🙂 \x01"});
    s.push_back(M::Clipboard{ClipboardPayload{ClipboardContent{ClipboardContent::Text{"copied"}}}});
    s.push_back(M::Clipboard{
        ClipboardPayload{ClipboardContent{ClipboardContent::Image{Bytes{0x89, 'P', 'N', 'G'}}}}});
    s.push_back(M::RequestClipboard{});
    s.push_back(M::LaunchApp{LaunchApp{"com.apple.Terminal", true}});
    s.push_back(M::RequestAgentList{});
    s.push_back(M::AgentList{
        {sampleAgent(), AgentDescriptor{uuid("11111111-2222-3333-4444-555555555555"),
                                        AgentKind::httpService, "Vite", "", AgentStatus::running,
                                        std::nullopt, Url::parse("http://localhost:5173/")}}});
    // An empty list of agents, next to the two-agent list before it.
    s.push_back(M::AgentList{{}});
    s.push_back(M::AgentEvent{AgentEvent{AgentEvent::Updated{sampleAgent()}}});
    s.push_back(M::AgentEvent{AgentEvent{AgentEvent::Removed{kAgentID}}});
    s.push_back(M::AgentEvent{
        AgentEvent{AgentEvent::Attention{kAgentID, "Claude Code", "waiting for input"}}});
    s.push_back(M::AgentCommand{AgentCommand{AgentCommand::Spawn{
        AgentSpawnConfig{"aider", "aider --model sonnet", "/tmp", {{"NO_COLOR", "1"}}}}}});
    s.push_back(
        M::AgentCommand{AgentCommand{AgentCommand::Write{kAgentID, Bytes{0x1B, '[', 'A'}}}});
    s.push_back(M::AgentCommand{AgentCommand{AgentCommand::ResizePTY{kAgentID, 120, 40}}});
    s.push_back(M::RequestServiceList{});
    s.push_back(
        M::ServiceList{{ServiceDescriptor{3000, "node", 901, std::string("Dev server"), true},
                        ServiceDescriptor{8080, "python3", 902, std::nullopt, false}}});
    s.push_back(M::RequestAgentCatalog{});
    s.push_back(M::AgentCatalog{{sampleCatalogEntry()}});
    s.push_back(M::SaveAgentCatalogEntry{sampleCatalogEntry()});
    s.push_back(M::DeleteAgentCatalogEntry{kAgentID});
    s.push_back(M::LaunchCatalogEntry{kAgentID});
    s.push_back(M::RequestExternalAgents{});
    s.push_back(M::ExternalAgentList{
        {ExternalAgent{kAgentID, 5150, "claude --resume", "claude", std::string("/dev/ttys004"),
                       TerminalKind::iterm, true, std::string("/Users/ana/src")}}});
    s.push_back(M::AdoptExternalAgent{kAgentID});
    s.push_back(M::AddCustomService{CustomService{kAgentID, "Grafana", std::uint16_t{3001},
                                                  std::nullopt, std::string("dashboards")}});
    s.push_back(M::RemoveCustomService{kAgentID});
    // An empty list, which the exact-encoding test expects to appear as "_0":[].
    s.push_back(M::SetGUIAgentBundles{{}});
    s.push_back(M::SetGUIAgentBundles{{"com.example.cursor", "com.example.windsurf"}});
    s.push_back(M::RequestGUIAgentBundles{});
    s.push_back(M::GUIAgentBundles{{"com.example.cursor"}});
    // The largest 64-bit size, written as an integer literal.
    s.push_back(M::FileOffer{FileOffer{kTransferID, "photo 1.heic", 18446744073709551615ull}});
    s.push_back(M::FileAccept{FileAccept{kTransferID, true}});
    s.push_back(M::FileDone{FileDone{kTransferID, Bytes(32, 0xAB)}});
    // Empty bytes, beside the 32-byte value in the sample before.
    s.push_back(M::FileDone{FileDone{kTransferID, Bytes{}}});
    s.push_back(M::RequestDirectory{"~/Documents"});
    s.push_back(M::DirectoryListing{
        DirectoryListing{"/Users/ana/Documents",
                         std::string("/Users/ana"),
                         {RemoteFileEntry{"notes.txt", "/Users/ana/Documents/notes.txt", false,
                                          1234, Date{1717243200.5}, std::string("txt")},
                          RemoteFileEntry{"Projects", "/Users/ana/Documents/Projects", true, 0,
                                          Date{0}, std::nullopt}},
                         std::nullopt,
                         "~/Documents"}});
    s.push_back(M::RequestFile{"/Users/ana/Documents/notes.txt"});
    // The largest udpPort the reader accepts; one more is refused as dataCorrupted.
    s.push_back(M::VideoTransport{65535});
    s.push_back(M::SessionClosed{"Disconnected from the Mac."});
    s.push_back(M::SystemCommand{SystemCommand{SystemCommand::Caffeinate{true}}});
    s.push_back(M::SystemCommand{SystemCommand{SystemCommand::SetVolume{0.25}}});
    s.push_back(M::SystemCommand{SystemCommand{SystemCommand::LockScreen{}}});
    s.push_back(M::RequestUserList{});
    s.push_back(M::UserList{{UserAccount{501, "ana", "Ana Example", true, true, Bytes{1, 2, 3}},
                             UserAccount{502, "guest", "", false, false, std::nullopt}}});
    s.push_back(M::SwitchUser{SwitchUserRequest{502, std::string("hunter2")}});
    // No password, the absent counterpart of the sample before.
    s.push_back(M::SwitchUser{SwitchUserRequest{501, std::nullopt}});
    s.push_back(M::UserSwitchResult{
        UserSwitchResult{502, UserSwitchStatus::unlockAttempted, std::nullopt, true}});
    s.push_back(M::UnlockSession{"correct horse"});
    s.push_back(M::VerifyCredentials{CredentialCheck{"ana", "pässwörd"}});
    s.push_back(M::CredentialResult{CredentialCheckResult{"ana", false}});
    s.push_back(M::Error{WireError{"proto.badJSON", "undecodable control message"}});
    // Bye is last in the catalog, so it closes the list.
    s.push_back(M::Bye{});
    return s;
}

} // namespace zelto::controltest
