#pragma once
// How a Linux ScreenContent provider answers `requestContent`: the look at the desktop runs on
// the provider's own queue, so that a slow server or compositor holds up no caller.
//
// Threads: `read` and `completion` run on `queue`. The provider is held weakly: work still queued
// when it goes answers that it is gone instead of keeping it alive.
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "host/base/SerialQueue.h"
#include "host/platform/ScreenContent.h"

namespace zelto {

// Calls `completion` with what `(provider->*read)()` returns, or with the reason it threw.
template <class Provider>
void requestContentOn(SerialQueue& queue, std::weak_ptr<Provider> provider,
                      ShareableContent (Provider::*read)(),
                      ScreenContent::ContentCompletion completion) {
    queue.async([provider = std::move(provider), read, completion = std::move(completion)] {
        auto self = provider.lock();
        if (!self) {
            completion(ContentResult{std::nullopt, "the screen content provider is gone"});
            return;
        }
        try {
            completion(ContentResult{((*self).*read)(), {}});
        } catch (const std::exception& e) {
            completion(ContentResult{std::nullopt, e.what()});
        }
    });
}

} // namespace zelto
