#include "host/runtime/ClientInput.h"

#include <cmath>
#include <variant>

#include "host/media/StreamSession.h"
#include "kit/protocol/ControlMessage.h"

namespace zelto {

ClientInput::ClientInput(ClientLink& link, std::shared_ptr<InputInjector> injector,
                         FindStream findStream)
    : link_(link), injector_(std::move(injector)), findStream_(std::move(findStream)) {}

bool ClientInput::requireAccessibility() {
    const bool trusted = injector_->isTrusted();
    if (!trusted && !sentAccessibilityError_) {
        sentAccessibilityError_ = true;
        link_.send(ControlMessage::error("perm.accessibility", injector_->untrustedMessage()));
    }
    return trusted;
}

std::optional<Point> ClientInput::mapPoint(const Rect& rect, float x, float y) {
    if (!(rect.width > 0 && rect.height > 0))
        return std::nullopt;
    return Point{rect.x + rect.width * static_cast<double>(x),
                 rect.y + rect.height * static_cast<double>(y)};
}

std::optional<Point> ClientInput::target(std::uint32_t streamID, float x, float y, bool raise) {
    // Non-finite values never reach a conversion to integers.
    if (!std::isfinite(x) || !std::isfinite(y))
        return std::nullopt;
    auto* session = findStream_(streamID);
    if (!session)
        return std::nullopt;
    const auto at = mapPoint(session->currentContentRect(), x, y);
    if (!at)
        return std::nullopt;
    lastStreamID_ = streamID;
    if (raise)
        session->raiseForInput();
    return at;
}

void ClientInput::handle(const InputEvent& event) {
    if (!requireAccessibility())
        return;
    std::visit([this](const auto& e) { post(e); }, event.value());
}

void ClientInput::post(const InputEvent::Pointer& e) {
    const auto at = target(e.streamID, e.x, e.y, e.phase == PointerPhase::down);
    if (!at)
        return;
    injector_->pointer(e.phase, e.button, *at, e.clickCount, e.pressure, e.modifiers);
    sentInput_ = true;
    if (e.phase == PointerPhase::down)
        heldButtons_.insert(e.button);
    else if (e.phase == PointerPhase::up)
        heldButtons_.erase(e.button);
}

void ClientInput::post(const InputEvent::Scroll& e) {
    if (!std::isfinite(e.deltaX) || !std::isfinite(e.deltaY))
        return;
    const auto at = target(e.streamID, e.x, e.y, true);
    if (!at)
        return;
    injector_->scroll(*at, e.deltaX, e.deltaY, e.precise, e.momentumPhase, e.modifiers);
    sentInput_ = true;
}

void ClientInput::post(const InputEvent::Magnify& e) {
    const auto at = target(e.streamID, e.x, e.y, true);
    if (!at)
        return;
    injector_->magnify(*at, e.magnification, e.phase);
}

void ClientInput::post(const InputEvent::Key& e) {
    if (e.down && lastStreamID_)
        if (auto* session = findStream_(*lastStreamID_))
            session->raiseForInput();
    injector_->key(e.keyCode, e.down, e.modifiers);
    sentInput_ = true;
    if (e.down)
        heldKeys_.insert(e.keyCode);
    else
        heldKeys_.erase(e.keyCode);
}

void ClientInput::insertText(const std::string& text) {
    if (requireAccessibility())
        injector_->insertText(text);
}

void ClientInput::releaseHeld() {
    if (sentInput_)
        injector_->release({heldButtons_.begin(), heldButtons_.end()},
                           {heldKeys_.begin(), heldKeys_.end()});
}

} // namespace zelto
