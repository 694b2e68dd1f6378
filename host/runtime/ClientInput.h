#pragma once
// One client's input: pointer, scroll, pinch and key events mapped from the client's normalised
// coordinates onto the stream they point at and posted through the host's injector, the text it
// types, and what it holds down. A client that goes while holding buttons or keys lets go of them
// (`releaseHeld`): a button left held by a vanished client would lock the local user out of the
// pointer.
//
// Pointer, scroll and pinch events share one prelude: values that are not finite are dropped, the
// point is mapped through the stream's current content rectangle (dropped while the stream is
// unknown or shows nothing yet), and the stream becomes the one a later key-down raises. Pointer
// downs, scrolls, pinches and key-downs raise the streamed window first. Without an input facility
// nothing is posted and the client is told once.
//
// Threads: made, called and destroyed on its connection's queue, by the dispatcher that owns it.
// `findStream` is called there too.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "host/media/InputInjector.h"
#include "host/runtime/ClientLink.h"
#include "kit/base/Rect.h"
#include "kit/protocol/InputEvent.h"

namespace zelto {

class StreamSession;

class ClientInput {
public:
    // The client's running stream with that id, or nothing.
    using FindStream = std::function<StreamSession*(std::uint32_t streamID)>;

    ClientInput(ClientLink& link, std::shared_ptr<InputInjector> injector, FindStream findStream);

    ClientInput(const ClientInput&) = delete;
    ClientInput& operator=(const ClientInput&) = delete;

    void handle(const InputEvent& event);
    void insertText(const std::string& text);
    // The client is going: lets go of the buttons and keys it still holds (and of the modifiers
    // its events carried). Nothing when it never sent a pointer, scroll or key event.
    void releaseHeld();

    // The point of a client's normalised coordinates in a content rectangle; nothing when the
    // rectangle is empty. Not clamped: coordinates outside 0...1 map outside the rectangle.
    static std::optional<Point> mapPoint(const Rect& contentRect, float x, float y);

private:
    bool requireAccessibility();
    // The shared prelude of events with a position (see above); nothing when the event is dropped.
    std::optional<Point> target(std::uint32_t streamID, float x, float y, bool raise);

    void post(const InputEvent::Pointer& e);
    void post(const InputEvent::Scroll& e);
    void post(const InputEvent::Magnify& e);
    void post(const InputEvent::Key& e);

    ClientLink& link_;
    const std::shared_ptr<InputInjector> injector_;
    const FindStream findStream_;
    bool sentAccessibilityError_ = false;
    std::optional<std::uint32_t> lastStreamID_;
    std::set<PointerButton> heldButtons_;
    std::set<std::uint16_t> heldKeys_;
    bool sentInput_ = false;
};

} // namespace zelto
