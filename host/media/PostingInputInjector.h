#pragma once
// The input injector of a host with a desktop: every client's pointer, scroll, pinch, key and text
// input is turned into event records by one InputEventBuilder and handed to the platform's
// EventPoster, one at a time, in call order, on the queue "zelto.input". Shared by every client
// connection for the life of the runtime.
//
// Typed text may leave temporary changes in the desktop (remapped keys); the poster is told to
// settle them once no text has come for kSettleDelay.
//
// The poster may be made on the queue, first thing, rather than handed over made: opening the
// compositor's input session can take seconds (kwin admits a granted program slowly), and the
// host is built before it listens. Events wait on the queue behind it; without a poster (the
// desktop serves no input) the injector is untrusted and drops every event.
//
// Threads: every public call may come from any thread and returns at once, except that magnify()
// reads the settings callback on the caller's thread before it queues (the callback reads the
// trust store's queue; this queue never waits on another), and isTrusted() asks the poster
// directly, waiting first for a poster still being made.
#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "host/base/HostSettings.h"
#include "host/base/SerialQueue.h"
#include "host/media/InputEventBuilder.h"
#include "host/media/InputInjector.h"
#include "host/platform/EventPoster.h"

namespace zelto {

class PostingInputInjector final : public InputInjector {
public:
    static constexpr std::chrono::milliseconds kSettleDelay{500};

    // `untrustedMessage`: what clients are told while the poster is unavailable (empty: the X11
    // text).
    PostingInputInjector(std::shared_ptr<EventPoster> poster, SettingsProvider settings,
                         std::string untrustedMessage = {});
    // Makes the poster on the queue; `makePoster` may return null.
    using PosterMaker = std::function<std::shared_ptr<EventPoster>()>;
    PostingInputInjector(PosterMaker makePoster, SettingsProvider settings,
                         std::string untrustedMessage = {});
    ~PostingInputInjector() override;

    bool isTrusted() override;
    std::string untrustedMessage() override;
    void insertText(const std::string& text) override;
    void pointer(PointerPhase phase, PointerButton button, Point at, std::uint8_t clickCount,
                 float pressure, WireModifiers modifiers) override;
    void scroll(Point at, float deltaX, float deltaY, bool precise, std::uint8_t momentumPhase,
                WireModifiers modifiers) override;
    void magnify(Point at, float magnification, std::uint8_t phase) override;
    void key(std::uint16_t keyCode, bool down, WireModifiers modifiers) override;
    void release(const std::vector<PointerButton>& buttons,
                 const std::vector<std::uint16_t>& keys) override;

    // Any thread: runs `done` on the injector's queue after everything queued before it.
    void whenIdle(std::function<void()> done);

private:
    // Queue only.
    void post(const std::vector<SyntheticEvent>& events);

    // Shared with the queued work, so a call queued just before destruction still finds it.
    struct State {
        std::shared_ptr<EventPoster> poster; // queue only once made
        // The poster once made, for isTrusted() on any thread.
        std::shared_future<std::shared_ptr<EventPoster>> made;
        InputEventBuilder builder;
        QueueTimer settleTimer;
        bool settlePending = false;
    };

    const std::shared_ptr<State> state_;
    const SettingsProvider settings_;
    const std::string untrustedMessage_;
    SerialQueue queue_{"zelto.input"};
};

} // namespace zelto
