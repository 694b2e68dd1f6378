/*
 * Builds the poster for a GNOME session: a WaylandEventPoster whose factory opens a
 * MutterInputSession. That session reads the compositor's current displays and starts a
 * remote-desktop session over all their connectors with the cursor hidden. It then passes each
 * pointer and keyboard event to that session. stale() reports when the session ended or the
 * monitors changed after it started.
 */
#include "host/platform/gnome/GnomeEventPoster.h"

#include <cstdint>
#include <string>
#include <vector>

#include "host/platform/gnome/GnomeScreenContent.h"
#include "host/platform/gnome/MutterSession.h"
#include "host/platform/wayland/WaylandEventPoster.h"

namespace zelto {

namespace {

// The compositor's session with every monitor recorded, and the displays its streams show.
class MutterInputSession final : public RemoteInputSession {
public:
    // The connectors go to the session in the order of displays_; the change count read right
    // after the start is the baseline stale() compares against.
    MutterInputSession() {
        displays_ = GnomeScreenContent::readDisplays();
        std::vector<std::string> connectors;
        for (const auto& d : displays_)
            connectors.push_back(d.connector);
        session_ = MutterSession::start(connectors, MutterSession::Cursor::hidden);
        monitorChanges_ = session_->monitorChanges();
    }
    const std::vector<ConnectorDisplay>& displays() const override { return displays_; }
    // Any end reason, or any monitor change counted since the start, makes the session stale,
    // because displays_ may no longer match.
    bool stale() const override {
        return !session_->endReason().empty() || session_->monitorChanges() != monitorChanges_;
    }
    void pointerMotion(std::size_t stream, double x, double y) override {
        session_->pointerMotion(stream, x, y);
    }
    void pointerButton(std::int32_t button, bool pressed) override {
        session_->pointerButton(button, pressed);
    }
    void pointerAxis(double dx, double dy, std::uint32_t flags) override {
        session_->pointerAxis(dx, dy, flags);
    }
    void pointerAxisDiscrete(std::uint32_t axis, std::int32_t steps) override {
        session_->pointerAxisDiscrete(axis, steps);
    }
    void keyboardKeycode(std::uint32_t key, bool pressed) override {
        session_->keyboardKeycode(key, pressed);
    }
    void keyboardKeysym(std::uint32_t keysym, bool pressed) override {
        session_->keyboardKeysym(keysym, pressed);
    }
    void sync() override { session_->sync(); }

private:
    std::vector<ConnectorDisplay> displays_;
    std::unique_ptr<MutterSession> session_;
    std::uint64_t monitorChanges_ = 0;
};

} // namespace

// The factory builds a fresh session on each call and lets errors from readDisplays or
// MutterSession::start pass out of it.
std::shared_ptr<EventPoster> makeGnomeEventPoster() {
    return std::make_shared<WaylandEventPoster>(
        [] { return std::make_unique<MutterInputSession>(); });
}

} // namespace zelto
