/*
 * Both constructors resolve a shared future with the poster, either at once or on the queue after
 * makePoster runs, so isTrusted() can wait on it from any thread while queued work reads
 * State::poster. Every input call builds its events on the queue and posts them in call order.
 * Typed text also restarts a settle timer, and the destructor runs any pending settle
 * synchronously before the poster can go.
 */
#include "host/media/PostingInputInjector.h"

#include <exception>
#include <utility>

#include "host/base/Log.h"

namespace zelto {

PostingInputInjector::PostingInputInjector(std::shared_ptr<EventPoster> poster,
                                           SettingsProvider settings, std::string untrustedMessage)
    : state_(std::make_shared<State>()), settings_(std::move(settings)),
      untrustedMessage_(std::move(untrustedMessage)) {
    // Fulfilled at once, so made.get() never waits for a poster handed over made.
    std::promise<std::shared_ptr<EventPoster>> made;
    state_->made = made.get_future().share();
    made.set_value(poster);
    state_->poster = std::move(poster);
}

PostingInputInjector::PostingInputInjector(PosterMaker makePoster, SettingsProvider settings,
                                           std::string untrustedMessage)
    : state_(std::make_shared<State>()), settings_(std::move(settings)),
      untrustedMessage_(std::move(untrustedMessage)) {
    // Held by shared_ptr so the promise outlives this constructor and stays with the queued work.
    auto made = std::make_shared<std::promise<std::shared_ptr<EventPoster>>>();
    state_->made = made->get_future().share();
    queue_.async([state = state_, made, makePoster = std::move(makePoster)] {
        std::shared_ptr<EventPoster> poster;
        try {
            poster = makePoster();
        } catch (const std::exception& e) {
            Log::input.error("input unavailable: %s", e.what());
        }
        state->poster = poster;
        // Fulfilled on failure too, so isTrusted() never waits forever.
        made->set_value(std::move(poster));
    });
}

std::string PostingInputInjector::untrustedMessage() {
    return untrustedMessage_.empty() ? InputInjector::untrustedMessage() : untrustedMessage_;
}

PostingInputInjector::~PostingInputInjector() {
    // Whatever typed text changed in the desktop is put back before the poster goes.
    auto state = state_;
    // Called on the injector's own queue, it does not wait with queue_.sync, and a pending settle
    // is then skipped.
    if (queue_.isCurrent())
        return;
    queue_.sync([state] {
        state->settleTimer.cancel();
        if (state->settlePending && state->poster)
            state->poster->settle();
        state->settlePending = false;
    });
}

bool PostingInputInjector::isTrusted() {
    // Blocks until a poster being made on the queue is ready or has failed.
    const auto& poster = state_->made.get();
    return poster && poster->isAvailable();
}

void PostingInputInjector::post(const std::vector<SyntheticEvent>& events) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    if (!state_->poster)
        return;
    for (const auto& e : events)
        state_->poster->post(e);
}

void PostingInputInjector::insertText(const std::string& text) {
    queue_.async([this, state = state_, text] {
        const auto events = InputEventBuilder::text(text);
        if (events.empty())
            return;
        post(events);
        // Each insert cancels the earlier timer, so settle runs once, kSettleDelay after the last
        // text: texts at 0 and 300 ms settle at 800 ms.
        state->settleTimer.cancel();
        state->settlePending = true;
        state->settleTimer = queue_.after(kSettleDelay, [state] {
            // The destructor clears the flag when it settles, so this timer does not settle a
            // second time.
            if (!state->settlePending)
                return;
            state->settlePending = false;
            if (state->poster)
                state->poster->settle();
        });
    });
}

void PostingInputInjector::pointer(PointerPhase phase, PointerButton button, Point at,
                                   std::uint8_t clickCount, float pressure,
                                   WireModifiers modifiers) {
    queue_.async([this, state = state_, phase, button, at, clickCount, pressure, modifiers] {
        post(state->builder.pointer(phase, button, at, clickCount, pressure, modifiers));
    });
}

void PostingInputInjector::scroll(Point at, float deltaX, float deltaY, bool precise,
                                  std::uint8_t momentumPhase, WireModifiers modifiers) {
    queue_.async([this, state = state_, at, deltaX, deltaY, precise, momentumPhase, modifiers] {
        post(state->builder.scroll(at, deltaX, deltaY, precise, momentumPhase, modifiers));
    });
}

void PostingInputInjector::magnify(Point at, float magnification, std::uint8_t /*phase*/) {
    // Read afresh for every pinch, so a change in the menu takes effect at the next event.
    if (!settings_ || !settings_().magnifyAsCommandScroll)
        return;
    queue_.async([this, state = state_, at, magnification] {
        post(state->builder.magnify(at, magnification));
    });
}

void PostingInputInjector::key(std::uint16_t keyCode, bool down, WireModifiers modifiers) {
    queue_.async([this, state = state_, keyCode, down, modifiers] {
        post(state->builder.key(keyCode, down, modifiers));
    });
}

void PostingInputInjector::release(const std::vector<PointerButton>& buttons,
                                   const std::vector<std::uint16_t>& keys) {
    queue_.async(
        [this, state = state_, buttons, keys] { post(state->builder.release(buttons, keys)); });
}

void PostingInputInjector::whenIdle(std::function<void()> done) {
    // The queue runs in order, so `done` sees every event queued before it already posted.
    queue_.async(std::move(done));
}

} // namespace zelto
