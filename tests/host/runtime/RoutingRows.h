#pragma once
// The control messages an authenticated client sends to services, one row each: the call the
// service behind it receives and the case the client is sent back. The dispatcher is checked
// against them on its own and through a real connection.
#include <string>
#include <vector>

#include "kit/protocol/ControlMessage.h"
#include "tests/support/FakeServiceBundle.h"

namespace zelto::test {

struct RoutingRow {
    const char* name;
    ControlMessage message;
    CallRecorder* recorder;
    std::string call;  // empty: no call expected on `recorder`
    std::string reply; // case name of the answer, or empty for none
};

// The rows, recorded by the fakes of `bundle`, which is given what they ask for (a clipboard
// text, one account). `id` names the agent, preset and file of the rows; streams are number 5.
inline std::vector<RoutingRow> routingRows(FakeServiceBundle& bundle, const Uuid& id) {
    using M = ControlMessage;
    bundle.clipboard->setPayload(ClipboardPayload{ClipboardContent{ClipboardContent::Text{"x"}}});
    bundle.users->setAccounts({{501, "ann", "Ann", true, true}});
    auto* streams = &bundle.streams->calls();
    const StartStream start{5, {}, {}};
    return {
        {"requestHostState", M::RequestHostState{}, &bundle.stateProvider->calls, "buildState",
         "hostState"},
        {"requestNetworkStatus", M::RequestNetworkStatus{}, &bundle.network->calls, "snapshot",
         "networkStatus"},
        {"startStream", M::StartStream{start}, streams, "stream5.start", ""},
        {"updateStream", M::UpdateStream{UpdateStream{5, StreamConfig{1280, 30, {}, 0.5, true}}},
         streams, "stream5.update(1280)", ""},
        {"requestKeyframe", M::RequestKeyframe{5}, streams, "stream5.requestKeyframe", ""},
        {"screenInfo", M::ScreenInfo{5, 390, 844}, streams, "stream5.updateAspect(390,844)", ""},
        {"fitToScreen", M::FitToScreen{5, true}, streams, "stream5.setAutoFit(1)", ""},
        {"windowScale", M::WindowScale{5, 0.5}, streams, "stream5.setWindowScale(0.5)", ""},
        {"stopStream", M::StopStream{5}, streams, "stream5.stop", ""},
        {"audioControl on", M::AudioControl{true}, &bundle.audio->calls, "subscribe", ""},
        {"audioControl off", M::AudioControl{false}, &bundle.audio->calls, "unsubscribe(ack=1)",
         ""},
        {"insertText", M::InsertText{"héllo"}, &bundle.injector->calls, "insertText(héllo)", ""},
        {"clipboard", M::Clipboard{ClipboardPayload{ClipboardContent{ClipboardContent::Text{"t"}}}},
         &bundle.clipboard->calls, "apply(text:t)", ""},
        {"requestClipboard", M::RequestClipboard{}, &bundle.clipboard->calls, "currentPayload",
         "clipboard"},
        {"launchApp", M::LaunchApp{LaunchApp{"org.example.App", true}}, &bundle.launcher->calls,
         "launch(org.example.App)", ""},
        {"requestAgentList", M::RequestAgentList{}, &bundle.agents->calls, "currentList",
         "agentList"},
        {"agentCommand", M::AgentCommand{AgentCommand{AgentCommand::Kill{id}}},
         &bundle.agents->calls, "handle(kill)", ""},
        {"requestServiceList", M::RequestServiceList{}, nullptr, "", "serviceList"},
        {"requestAgentCatalog", M::RequestAgentCatalog{}, &bundle.catalog->calls, "all",
         "agentCatalog"},
        {"launchCatalogEntry", M::LaunchCatalogEntry{id}, &bundle.agents->calls,
         "launchCatalogEntry(" + id.string() + ")", ""},
        {"requestExternalAgents", M::RequestExternalAgents{}, &bundle.agents->calls,
         "requestExternalAgents", "externalAgentList"},
        {"adoptExternalAgent", M::AdoptExternalAgent{id}, &bundle.agents->calls,
         "adoptExternalAgent(" + id.string() + ")", ""},
        {"requestGUIAgentBundles", M::RequestGUIAgentBundles{}, nullptr, "", "guiAgentBundles"},
        {"systemCommand", M::SystemCommand{SystemCommand{SystemCommand::LockScreen{}}},
         &bundle.system->calls, "handle(3)", ""},
        {"requestUserList", M::RequestUserList{}, &bundle.users->calls, "accounts", "userList"},
    };
}

} // namespace zelto::test
