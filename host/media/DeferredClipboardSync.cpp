#include "host/media/DeferredClipboardSync.h"

#include <exception>
#include <utility>

#include "host/base/Log.h"
#include "host/media/StandInMedia.h"

namespace zelto {

DeferredClipboardSync::DeferredClipboardSync(Maker make) {
    auto promise = std::make_shared<std::promise<std::shared_ptr<ClipboardSync>>>();
    made_ = promise->get_future().share();
    queue_.async([promise, make = std::move(make)] {
        std::shared_ptr<ClipboardSync> sync;
        try {
            sync = make();
        } catch (const std::exception& e) {
            Log::clipboard.error("clipboard unavailable: %s", e.what());
        }
        promise->set_value(sync ? std::move(sync) : std::make_shared<StandInClipboardSync>());
    });
}

DeferredClipboardSync::~DeferredClipboardSync() {
    // The made sync goes after the work queued for it: the queue's last hold ends here.
    queue_.sync([] {});
}

void DeferredClipboardSync::start() {
    // The making ran first on this serial queue, so get() here finds the value already set.
    queue_.async([made = made_] { made.get()->start(); });
}

void DeferredClipboardSync::stop() {
    queue_.async([made = made_] { made.get()->stop(); });
}

void DeferredClipboardSync::apply(const ClipboardPayload& payload) {
    queue_.async([made = made_, payload] { made.get()->apply(payload); });
}

std::optional<ClipboardPayload> DeferredClipboardSync::currentPayload() {
    return made_.get()->currentPayload();
}

} // namespace zelto
