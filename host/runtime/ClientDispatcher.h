#pragma once
// What an authenticated client's messages do: one handler per control message a client may send,
// the input events and the file chunks, each routed to the service or object that acts on it, and
// nothing more. What one client has running lives in the objects it routes to — its streams
// (ClientStreams), its file transfers and browser (ClientFiles), its input (ClientInput: mapped
// onto the stream it points at, with what it holds down) and its account requests
// (ClientAccounts) — and `stop` ends all of it when the connection goes.
//
// To add a message: give it an `on` overload below; a client-to-host case without one fails to
// compile.
//
// Threads: made and called on its connection's queue, destroyed with its session. It reaches the
// connection only through its ClientLink and sends through it (replies are queued for TCP at
// once). It may wait on service queues (leaf waits), never on another connection.
#include <memory>

#include "host/base/StreamOutputSink.h"
#include "host/runtime/ClientAccounts.h"
#include "host/runtime/ClientFiles.h"
#include "host/runtime/ClientInput.h"
#include "host/runtime/ClientLink.h"
#include "host/runtime/ClientStreams.h"
#include "kit/protocol/ControlMessage.h"
#include "kit/protocol/FileChunk.h"
#include "kit/protocol/InputEvent.h"

namespace zelto {

class HostServices;

class ClientDispatcher {
public:
    ClientDispatcher(ClientLink& link, std::shared_ptr<HostServices> services);
    ~ClientDispatcher();

    ClientDispatcher(const ClientDispatcher&) = delete;
    ClientDispatcher& operator=(const ClientDispatcher&) = delete;

    // The pushes that follow authentication (host state, network status, agent list, services).
    void start();
    void handle(const ControlMessage& message);
    void handleInput(const InputEvent& event);
    void handleFileChunk(ReceivedFileChunk chunk);
    // The connection is going: streams stop, transfers abort, subscriptions end.
    void stop();

private:
    using M = ControlMessage;

    // Host-to-client cases a client sends are ignored; every client-to-host case has its own
    // overload (checked at compile time).
    template <class T> void on(const T&);

    void on(const M::Hello&);
    void on(const M::PairRequest&);
    void on(const M::EchoRequest& m);
    void on(const M::RequestHostState&);
    void on(const M::RequestNetworkStatus&);
    void on(const M::StartStream& m);
    void on(const M::StopStream& m);
    void on(const M::UpdateStream& m);
    void on(const M::RequestKeyframe& m);
    void on(const M::ScreenInfo& m);
    void on(const M::FitToScreen& m);
    void on(const M::WindowScale& m);
    void on(const M::AudioControl& m);
    void on(const M::InsertText& m);
    void on(const M::Clipboard& m);
    void on(const M::RequestClipboard&);
    void on(const M::LaunchApp& m);
    void on(const M::RequestAgentList&);
    void on(const M::AgentCommand& m);
    void on(const M::RequestServiceList&);
    void on(const M::RequestAgentCatalog&);
    void on(const M::SaveAgentCatalogEntry& m);
    void on(const M::DeleteAgentCatalogEntry& m);
    void on(const M::LaunchCatalogEntry& m);
    void on(const M::RequestExternalAgents&);
    void on(const M::AdoptExternalAgent& m);
    void on(const M::AddCustomService& m);
    void on(const M::RemoveCustomService& m);
    void on(const M::SetGUIAgentBundles& m);
    void on(const M::RequestGUIAgentBundles&);
    void on(const M::FileOffer& m);
    void on(const M::FileDone& m);
    void on(const M::RequestDirectory& m);
    void on(const M::RequestFile& m);
    void on(const M::VideoTransport& m);
    void on(const M::SystemCommand& m);
    void on(const M::RequestUserList&);
    void on(const M::SwitchUser& m);
    void on(const M::UnlockSession& m);
    void on(const M::VerifyCredentials& m);
    void on(const M::Bye&);

    void send(const ControlMessage& message);
    std::weak_ptr<StreamOutputSink> weakSink();

    ClientLink& link_;
    const std::shared_ptr<HostServices> services_;
    ClientStreams streams_;
    ClientFiles files_;
    ClientInput input_;
    ClientAccounts accounts_;
};

} // namespace zelto
