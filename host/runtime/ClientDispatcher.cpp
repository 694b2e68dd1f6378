/*
 * Turns each message of an authenticated client into a call on a host service or on one of the
 * four per-client objects built in the constructor. `handle` visits the message variant, and
 * overload resolution picks an `on` handler. Input events and file chunks come in through their
 * own entry points. Results that arrive later go through `sendTo`, which holds only a weak
 * reference to the client's sink, while immediate replies go straight through the link. `start` is
 * the first call after authentication and `stop` the last before the dispatcher goes.
 */
#include "host/runtime/ClientDispatcher.h"

#include <type_traits>

#include "host/runtime/HostServices.h"

namespace zelto {

namespace {

// A service completion that sends its result to the client as message `Message`, if the client
// is still there.
template <class Message> auto sendTo(std::weak_ptr<StreamOutputSink> target) {
    // The lambda keeps only the weak pointer, so a pending completion never keeps a departed
    // client's sink alive. If the sink is gone by the time the service answers, the value is
    // dropped and nothing is sent.
    return [weak = std::move(target)](auto value) {
        if (auto client = weak.lock())
            client->send(Message{std::move(value)});
    };
}

// Compile-time index of a case in the message variant.
template <class T, class Variant, std::size_t I = 0> constexpr std::size_t caseIndexOf() {
    // Walks the alternatives from index 0 until it finds T. For a type that is not an alternative,
    // the recursion runs past the end and the build fails rather than yielding a wrong index.
    if constexpr (std::is_same_v<T, std::variant_alternative_t<I, Variant>>)
        return I;
    else
        return caseIndexOf<T, Variant, I + 1>();
}

} // namespace

// Members are built in declaration order, so streams_ exists before input_ receives its lookup
// lambda. The lambda captures `this` and looks the ID up in streams_ on every call, so input_ sees
// streams started and stopped later.
ClientDispatcher::ClientDispatcher(ClientLink& link, std::shared_ptr<HostServices> services)
    : link_(link), services_(std::move(services)), streams_(link_, services_),
      files_(link_, services_),
      input_(link_, services_->injector, [this](std::uint32_t id) { return streams_.find(id); }),
      accounts_(link_, services_) {}

ClientDispatcher::~ClientDispatcher() = default;

// ---- plumbing -------------------------------------------------------------------------------

void ClientDispatcher::send(const ControlMessage& message) {
    link_.send(message);
}

std::weak_ptr<StreamOutputSink> ClientDispatcher::weakSink() {
    return link_.sink();
}

void ClientDispatcher::start() {
    // Three of the four initial pushes are completions that reach the client only while its sink
    // lives; the service list is read and sent at once through the link.
    services_->stateProvider->buildState(sendTo<M::HostState>(weakSink()));
    services_->network->snapshot(sendTo<M::NetworkStatus>(weakSink()));
    services_->agents->currentList(sendTo<M::AgentList>(weakSink()));
    send(M::ServiceList{services_->catalog->services()});
}

void ClientDispatcher::stop() {
    // Ends everything the client has running: its streams, its transfers in flight, the audio and
    // agent registrations made under this client's sink, and the input it still holds down.
    streams_.stopAll();
    files_.abortAll();
    services_->audio->unsubscribe(weakSink(), false);
    services_->agents->removeSink(weakSink());
    input_.releaseHeld();
}

void ClientDispatcher::handle(const ControlMessage& message) {
    // For each alternative, a non-template `on` overload taking exactly that type wins over the
    // template, so only cases with no overload of their own reach the template.
    std::visit([this](const auto& m) { on(m); }, message.value);
}

// For a host-to-client case, such as a HostState sent by a client, this does nothing at run time.
// For a client-to-host case without its own overload, the static_assert stops the build.
template <class T> void ClientDispatcher::on(const T&) {
    // Every message a client may send has its own handler; what is left only travels from host
    // to client and is ignored when a client sends it.
    static_assert(M::kCaseDirections[caseIndexOf<T, M::Value>()] == M::Direction::hostToClient,
                  "a client-to-host control message has no handler");
}

// ---- handshake messages after the handshake -------------------------------------------------

void ClientDispatcher::on(const M::Hello&) {
    // A repeated hello only earns an error reply; the connection stays open and authenticated.
    send(ControlMessage::error("auth.order", "already authenticated"));
}

void ClientDispatcher::on(const M::PairRequest&) {
    send(ControlMessage::error("auth.order", "already authenticated"));
}

void ClientDispatcher::on(const M::Bye&) {
    // Bye is not answered; the link is told to end the connection.
    link_.end();
}

// ---- state and probes -----------------------------------------------------------------------

void ClientDispatcher::on(const M::EchoRequest& m) {
    // The probe is recorded on the link before the payload is echoed back unchanged.
    link_.noteProbe();
    send(M::EchoReply{m.payload});
}

void ClientDispatcher::on(const M::RequestHostState&) {
    services_->stateProvider->buildState(sendTo<M::HostState>(weakSink()));
}

void ClientDispatcher::on(const M::RequestNetworkStatus&) {
    services_->network->snapshot(sendTo<M::NetworkStatus>(weakSink()));
}

// ---- streams --------------------------------------------------------------------------------

void ClientDispatcher::on(const M::StartStream& m) {
    streams_.start(m.payload);
}

void ClientDispatcher::on(const M::StopStream& m) {
    streams_.stop(m.streamID);
}

void ClientDispatcher::on(const M::UpdateStream& m) {
    // A message naming an unknown stream ID is dropped without a reply; the same holds for the
    // four stream handlers below.
    if (auto* session = streams_.find(m.payload.streamID))
        session->update(m.payload.config);
}

void ClientDispatcher::on(const M::RequestKeyframe& m) {
    if (auto* session = streams_.find(m.streamID))
        session->requestKeyframe();
}

void ClientDispatcher::on(const M::ScreenInfo& m) {
    if (auto* session = streams_.find(m.streamID))
        session->updateAspect(m.pointsWide, m.pointsHigh);
}

void ClientDispatcher::on(const M::FitToScreen& m) {
    if (auto* session = streams_.find(m.streamID))
        session->setAutoFit(m.enabled);
}

void ClientDispatcher::on(const M::WindowScale& m) {
    if (auto* session = streams_.find(m.streamID))
        session->setWindowScale(m.scale);
}

void ClientDispatcher::on(const M::VideoTransport& m) {
    link_.setVideoUDPPort(m.udpPort);
}

void ClientDispatcher::on(const M::AudioControl& m) {
    // Both calls are keyed by this client's sink; turning audio off passes true, where stop passes
    // false.
    if (m.enabled)
        services_->audio->subscribe(weakSink());
    else
        services_->audio->unsubscribe(weakSink(), true);
}

// ---- input and clipboard --------------------------------------------------------------------

void ClientDispatcher::handleInput(const InputEvent& event) {
    input_.handle(event);
}

void ClientDispatcher::on(const M::InsertText& m) {
    input_.insertText(m.payload);
}

void ClientDispatcher::on(const M::Clipboard& m) {
    services_->clipboard->apply(m.payload);
}

void ClientDispatcher::on(const M::RequestClipboard&) {
    // With no current clipboard payload, the request gets no reply at all.
    if (auto payload = services_->clipboard->currentPayload())
        send(M::Clipboard{std::move(*payload)});
}

void ClientDispatcher::on(const M::LaunchApp& m) {
    services_->launcher->launch(m.payload.identifier);
}

// ---- agents and services --------------------------------------------------------------------

void ClientDispatcher::on(const M::RequestAgentList&) {
    services_->agents->currentList(sendTo<M::AgentList>(weakSink()));
}

void ClientDispatcher::on(const M::AgentCommand& m) {
    services_->agents->handle(m.payload, weakSink());
}

void ClientDispatcher::on(const M::RequestServiceList&) {
    send(M::ServiceList{services_->catalog->services()});
}

void ClientDispatcher::on(const M::RequestAgentCatalog&) {
    send(M::AgentCatalog{services_->agents->catalog()->all()});
}

void ClientDispatcher::on(const M::SaveAgentCatalogEntry& m) {
    auto list = services_->agents->catalog()->upsert(m.payload);
    // The updated catalog goes to every client through the broadcast hook. When no hook is set,
    // even the client that made the change hears nothing back.
    if (services_->broadcast)
        services_->broadcast(M::AgentCatalog{std::move(list)});
}

void ClientDispatcher::on(const M::DeleteAgentCatalogEntry& m) {
    auto list = services_->agents->catalog()->deleteEntry(m.id);
    if (services_->broadcast)
        services_->broadcast(M::AgentCatalog{std::move(list)});
}

void ClientDispatcher::on(const M::LaunchCatalogEntry& m) {
    services_->agents->launchCatalogEntry(m.id);
}

void ClientDispatcher::on(const M::RequestExternalAgents&) {
    services_->agents->requestExternalAgents(sendTo<M::ExternalAgentList>(weakSink()));
}

void ClientDispatcher::on(const M::AdoptExternalAgent& m) {
    services_->agents->adoptExternalAgent(m.id);
}

void ClientDispatcher::on(const M::AddCustomService& m) {
    services_->extras->addService(m.payload);
    // The service list follows the same rule: after the change it is rebuilt from the catalog and
    // broadcast, or not sent at all if the hook is absent.
    if (services_->broadcast)
        services_->broadcast(M::ServiceList{services_->catalog->services()});
}

void ClientDispatcher::on(const M::RemoveCustomService& m) {
    services_->extras->removeService(m.id);
    if (services_->broadcast)
        services_->broadcast(M::ServiceList{services_->catalog->services()});
}

void ClientDispatcher::on(const M::SetGUIAgentBundles& m) {
    services_->agents->setGUIAgentBundles(m.payload);
    if (services_->broadcast)
        services_->broadcast(M::GUIAgentBundles{services_->extras->guiAgentBundles()});
}

void ClientDispatcher::on(const M::RequestGUIAgentBundles&) {
    send(M::GUIAgentBundles{services_->agents->extras()->guiAgentBundles()});
}

// ---- files ----------------------------------------------------------------------------------

void ClientDispatcher::handleFileChunk(ReceivedFileChunk chunk) {
    // File chunks arrive outside the control-message variant and are moved straight into the
    // client's transfer engine.
    files_.chunk(std::move(chunk));
}

void ClientDispatcher::on(const M::FileOffer& m) {
    files_.offer(m.payload);
}

void ClientDispatcher::on(const M::FileDone& m) {
    files_.done(m.payload);
}

void ClientDispatcher::on(const M::RequestDirectory& m) {
    files_.requestDirectory(m.path);
}

void ClientDispatcher::on(const M::RequestFile& m) {
    files_.requestFile(m.path);
}

// ---- system and user accounts ---------------------------------------------------------------

void ClientDispatcher::on(const M::SystemCommand& m) {
    services_->system->handle(m.payload);
}

void ClientDispatcher::on(const M::RequestUserList&) {
    accounts_.requestUserList();
}

void ClientDispatcher::on(const M::SwitchUser& m) {
    accounts_.switchUser(m.payload);
}

void ClientDispatcher::on(const M::UnlockSession& m) {
    accounts_.unlockSession(m.password);
}

void ClientDispatcher::on(const M::VerifyCredentials& m) {
    accounts_.verifyCredentials(m.payload);
}

} // namespace zelto
