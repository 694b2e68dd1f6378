/*
 * Gives each host service interface an answer that holds no data: empty states, network reports
 * with only the two ports, logged and ignored system commands, refused or failed file requests,
 * and the console user when a platform source exists. Replies to clients go through a weak sink
 * and are dropped when the client is gone.
 */
#include "host/services/StandInServices.h"

#include <unistd.h>

#include "host/base/Log.h"
#include "kit/protocol/ControlMessage.h"

namespace zelto {

namespace {

constexpr const char* kNoFiles = "file transfers are not available on this host";

} // namespace

StandInHostStateProvider::StandInHostStateProvider() : queue_("zelto.hoststate") {}

void StandInHostStateProvider::buildState(StateCompletion completion) {
    // Posted to the queue, so the completion runs there with an empty state, never on the caller's
    // stack.
    queue_.async([completion = std::move(completion)] { completion(HostState{}); });
}

StandInNetworkStatusProvider::StandInNetworkStatusProvider(std::uint16_t sessionPort,
                                                           std::uint16_t relayPort)
    : sessionPort_(sessionPort), relayPort_(relayPort), queue_("zelto.network") {}

void StandInNetworkStatusProvider::snapshot(StatusCompletion completion) {
    // The job captures this, so the provider must outlive what it has queued.
    queue_.async([this, completion = std::move(completion)] { completion(report()); });
}

NetworkStatus StandInNetworkStatusProvider::report() const {
    // Only the two ports are set; every other field keeps its default.
    NetworkStatus status;
    status.sessionPort = sessionPort_;
    status.relayPort = relayPort_;
    return status;
}

void StandInSystemControl::handle(const SystemCommand&) {
    Log::app.v("system command not carried out: no system control on this host");
}

void StandInFileTransfer::handleOffer(const FileOffer& offer,
                                      std::weak_ptr<StreamOutputSink> sink) {
    Log::file.error("file offer failed: %s", kNoFiles);
    // The offer is answered with a refusal under its own transferID, so the client can end that
    // transfer.
    if (auto client = sink.lock())
        client->send(ControlMessage::FileAccept{FileAccept{offer.transferID, false}});
}

void StandInFileTransfer::sendFile(const std::string& path, std::weak_ptr<StreamOutputSink> sink) {
    if (auto client = sink.lock())
        client->send(ControlMessage::Error{WireError("file.read", "cannot read " + path)});
}

void StandInFileTransfer::sendOpenedFile(int file, const std::string& path,
                                         std::weak_ptr<StreamOutputSink> sink) {
    // The descriptor is handed over: it is closed here, then the request fails as sendFile does.
    if (file >= 0)
        ::close(file);
    sendFile(path, std::move(sink));
}

void StandInFileBrowser::requestDirectory(const std::string& path,
                                          std::weak_ptr<StreamOutputSink> sink) {
    DirectoryListing listing;
    // Both path and requestedPath carry the request, so the client can match this error listing to
    // what it asked for.
    listing.path = path;
    listing.error = "Can't read " + path + ": " + kNoFiles;
    listing.requestedPath = path;
    if (auto client = sink.lock())
        client->send(ControlMessage::DirectoryListing{std::move(listing)});
}

void StandInFileBrowser::requestFile(const std::string& path,
                                     std::weak_ptr<StreamOutputSink> sink) {
    if (auto client = sink.lock())
        client->send(ControlMessage::Error{WireError("file.unreadable", "not readable: " + path)});
}

StandInUserSessionManager::StandInUserSessionManager(std::shared_ptr<ConsoleUserSource> console)
    : console_(std::move(console)) {}

std::optional<std::string> StandInUserSessionManager::consoleUser() {
    // Without a platform source there is no console user.
    return console_ ? console_->consoleUser() : std::nullopt;
}

void StandInUserSessionManager::observeConsoleUser(
    std::function<void(std::optional<std::string>)> onChange) {
    // Without a source, onChange is never called; the wrapper passes each value on by copy.
    if (console_)
        console_->observe(
            [onChange = std::move(onChange)](const std::optional<std::string>& u) { onChange(u); });
}

} // namespace zelto
