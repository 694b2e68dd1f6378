#include "host/platform/kde/KdeEventPoster.h"

#include <wayland-client.h>

#include <map>

#include "fake-input-client.h"
#include "host/base/Log.h"
#include "host/platform/kde/KwinWayland.h"

namespace zelto {
namespace {

// What one wheel notch moves on kwin's axis.
constexpr double kAxisPerStep = 15.0;

class KwinInputSession final : public RemoteInputSession {
public:
    explicit KwinInputSession(std::unique_ptr<KwinWayland> connection)
        : wayland_(std::move(connection)), fake_(wayland_->fakeInput()) {
        if (!fake_)
            throw KwinError(kwinGrantMissing("fake input (org_kde_kwin_fake_input)"));
        org_kde_kwin_fake_input_authenticate(fake_, "Zelto Host",
                                             "Input from a paired phone or tablet");
        for (auto& d : displaysFromOutputs(wayland_->outputs())) {
            const std::string name = d.name;
            displays_.push_back(ConnectorDisplay{std::move(d), name});
        }
        if (wayland_->keymap().empty())
            Log::input.info("kwin sent no keymap: typed text is dropped");
    }

    const std::vector<ConnectorDisplay>& displays() const override { return displays_; }

    bool stale() const override {
        return !wayland_->poll() || wayland_->broken() || wayland_->outputsChanged();
    }

    void pointerMotion(std::size_t stream, double x, double y) override {
        if (stream >= displays_.size())
            return;
        const auto& d = displays_[stream].display;
        const double gx = d.bounds.x + x / d.scale;
        const double gy = d.bounds.y + y / d.scale;
        org_kde_kwin_fake_input_pointer_motion_absolute(fake_, wl_fixed_from_double(gx),
                                                        wl_fixed_from_double(gy));
        flush();
    }
    void pointerButton(std::int32_t evdevButton, bool pressed) override {
        org_kde_kwin_fake_input_button(fake_, static_cast<std::uint32_t>(evdevButton),
                                       pressed ? 1 : 0);
        flush();
    }
    void pointerAxis(double dx, double dy, std::uint32_t) override {
        if (dy != 0)
            org_kde_kwin_fake_input_axis(fake_, WL_POINTER_AXIS_VERTICAL_SCROLL,
                                         wl_fixed_from_double(dy));
        if (dx != 0)
            org_kde_kwin_fake_input_axis(fake_, WL_POINTER_AXIS_HORIZONTAL_SCROLL,
                                         wl_fixed_from_double(dx));
        flush();
    }
    void pointerAxisDiscrete(std::uint32_t axis, std::int32_t steps) override {
        org_kde_kwin_fake_input_axis(
            fake_, axis == 0 ? WL_POINTER_AXIS_VERTICAL_SCROLL : WL_POINTER_AXIS_HORIZONTAL_SCROLL,
            wl_fixed_from_double(steps * kAxisPerStep));
        flush();
    }
    void keyboardKeycode(std::uint32_t evdevKey, bool pressed) override {
        org_kde_kwin_fake_input_keyboard_key(fake_, evdevKey, pressed ? 1 : 0);
        flush();
    }
    void keyboardKeysym(std::uint32_t keysym, bool pressed) override {
        const auto& placement = place(keysym);
        if (!placement)
            return;
        if (pressed) {
            for (auto m : placement->modifiers)
                org_kde_kwin_fake_input_keyboard_key(fake_, m, 1);
            org_kde_kwin_fake_input_keyboard_key(fake_, placement->key, 1);
        } else {
            org_kde_kwin_fake_input_keyboard_key(fake_, placement->key, 0);
            for (auto m = placement->modifiers.rbegin(); m != placement->modifiers.rend(); ++m)
                org_kde_kwin_fake_input_keyboard_key(fake_, *m, 0);
        }
        flush();
    }
    void sync() override { wayland_->roundtrip(); }

private:
    void flush() { wl_display_flush(wayland_->display()); }

    const std::optional<KeyPlacement>& place(std::uint32_t keysym) {
        auto it = placements_.find(keysym);
        if (it == placements_.end())
            it = placements_.emplace(keysym, placeKeysym(wayland_->keymap(), keysym)).first;
        return it->second;
    }

    std::unique_ptr<KwinWayland> wayland_;
    org_kde_kwin_fake_input* fake_;
    std::vector<ConnectorDisplay> displays_;
    std::map<std::uint32_t, std::optional<KeyPlacement>> placements_;
};

} // namespace

std::unique_ptr<RemoteInputSession> kwinInputSessionOn(std::unique_ptr<KwinWayland> connection) {
    return std::make_unique<KwinInputSession>(std::move(connection));
}

std::unique_ptr<RemoteInputSession> openKwinInputSession() {
    return kwinInputSessionOn(std::make_unique<KwinWayland>());
}

std::shared_ptr<EventPoster> makeKdeEventPoster() {
    return std::make_shared<WaylandEventPoster>(openKwinInputSession);
}

} // namespace zelto
