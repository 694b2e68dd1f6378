#include "host/platform/wayland/ThreadedClipboardSession.h"

#include <pthread.h>

#include <utility>

#include "host/platform/Pasteboard.h"
#include "host/platform/linux/SelectionPipes.h"

namespace zelto {

void ClipboardEngine::startThread(const char* name) {
    if (!inbox.ready())
        throw PasteboardError("eventfd failed");
    thread = std::thread([this, name] {
        pthread_setname_np(pthread_self(), name);
        PipeSends::blockPipeSignal();
        run();
    });
}

ThreadedClipboardSession::ThreadedClipboardSession(std::unique_ptr<ClipboardEngine> engine)
    : engine_(std::move(engine)) {}

ThreadedClipboardSession::~ThreadedClipboardSession() {
    engine_->stopping = true;
    engine_->inbox.post([] {});
    if (engine_->thread.joinable())
        engine_->thread.join();
}

std::int64_t ThreadedClipboardSession::changeCount() const {
    return engine_->board.changeCount();
}

void ThreadedClipboardSession::onChange(std::function<void()> callback) {
    engine_->board.onChange(std::move(callback));
}

ThreadedClipboardSession::Owner ThreadedClipboardSession::owner() const {
    return engine_->board.owner();
}

std::int64_t ThreadedClipboardSession::own(waylandclipboard::Offer offer) {
    auto shared = std::make_shared<waylandclipboard::Offer>(std::move(offer));
    if (auto answer = engine_->inbox.ask<std::int64_t>(
            [this, shared] { return engine_->own(std::move(*shared)); }))
        return *answer;
    return engine_->board.changeCount();
}

OwnedFd ThreadedClipboardSession::read(const std::string& mimeType) {
    auto answer = engine_->inbox.ask<OwnedFd>([this, mimeType] { return engine_->read(mimeType); });
    return answer ? std::move(*answer) : OwnedFd();
}

} // namespace zelto
