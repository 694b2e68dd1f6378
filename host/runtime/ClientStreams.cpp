#include "host/runtime/ClientStreams.h"

#include <string>

#include "host/runtime/HostServices.h"
#include "kit/protocol/ControlMessage.h"

namespace zelto {

ClientStreams::ClientStreams(ClientLink& link, std::shared_ptr<HostServices> services)
    : link_(link), services_(std::move(services)) {}

ClientStreams::~ClientStreams() = default;

void ClientStreams::start(const StartStream& request) {
    const auto id = request.streamID;
    auto existing = streams_.find(id);
    if (existing != streams_.end()) {
        // A restart under a used id is never refused.
        existing->second->stop();
    } else if (streams_.size() >= kMaxStreams) {
        link_.send(ControlMessage::error("stream.limit", "too many concurrent streams (max " +
                                                             std::to_string(kMaxStreams) + ")"));
        return;
    }
    auto created = services_->makeStreamSession(request, link_.sink());
    streams_[id] = created;
    created->start();
}

void ClientStreams::stop(std::uint32_t streamID) {
    auto it = streams_.find(streamID);
    if (it == streams_.end())
        return;
    auto stopped = std::move(it->second);
    streams_.erase(it);
    stopped->stop();
}

StreamSession* ClientStreams::find(std::uint32_t streamID) {
    auto it = streams_.find(streamID);
    return it == streams_.end() ? nullptr : it->second.get();
}

void ClientStreams::stopAll() {
    // The connection (or the host) is going away: windows its streams fitted are put back before
    // it is gone, not left to a queue that may not run again.
    for (auto& [id, session] : streams_)
        session->stopAndWait();
    streams_.clear();
}

} // namespace zelto
