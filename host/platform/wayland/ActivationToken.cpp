/*
 * Opens a Wayland connection of its own and finds xdg_activation_v1 in the registry during one
 * roundtrip. It then asks for a token, names the app id when one is given, and commits the
 * request. It waits at most kRoundtrips further roundtrips for the done event. Both listeners
 * write into one stack Request through their data pointer, and every object is destroyed before
 * the disconnect.
 */
#include "host/platform/wayland/ActivationToken.h"

#include <wayland-client.h>

#include <cstring>

#include "xdg-activation-v1-client.h"

namespace zelto {
namespace {

// A compositor answers a committed token within the roundtrip that carries the commit; a few more
// allow for one that answers later, and bound the wait on one that never does.
constexpr int kRoundtrips = 4;

// Outlives every callback that writes it, because all dispatch happens inside this function's
// roundtrips.
struct Request {
    xdg_activation_v1* activation = nullptr;
    std::string token;
    bool done = false;
};

} // namespace

std::string requestActivationToken(const std::string& appID) {
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr)
        return {};
    Request request;
    static const wl_registry_listener registryListener = {
        [](void* data, wl_registry* registry, std::uint32_t name, const char* interface,
           std::uint32_t) {
            auto* r = static_cast<Request*>(data);
            // Only the first xdg_activation_v1 listed is bound, at version 1.
            if (r->activation == nullptr &&
                std::strcmp(interface, xdg_activation_v1_interface.name) == 0)
                r->activation = static_cast<xdg_activation_v1*>(
                    wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1));
        },
        [](void*, wl_registry*, std::uint32_t) {}};
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, &request);
    // After this roundtrip the globals have been announced, so `activation` stays null only when
    // the compositor lists no xdg_activation_v1.
    wl_display_roundtrip(display);
    if (request.activation != nullptr) {
        static const xdg_activation_token_v1_listener tokenListener = {
            [](void* data, xdg_activation_token_v1*, const char* token) {
                auto* r = static_cast<Request*>(data);
                // The event's string is copied into the std::string here.
                r->token = token;
                r->done = true;
            }};
        xdg_activation_token_v1* token = xdg_activation_v1_get_activation_token(request.activation);
        xdg_activation_token_v1_add_listener(token, &tokenListener, &request);
        if (!appID.empty())
            xdg_activation_token_v1_set_app_id(token, appID.c_str());
        xdg_activation_token_v1_commit(token);
        // Stops at the first done event, after kRoundtrips roundtrips, or at a roundtrip that
        // fails; in the last two cases the token stays empty.
        for (int i = 0; i < kRoundtrips && !request.done; ++i)
            if (wl_display_roundtrip(display) < 0)
                break;
        // Destroyed whether or not the compositor answered.
        xdg_activation_token_v1_destroy(token);
        xdg_activation_v1_destroy(request.activation);
    }
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return request.token;
}

} // namespace zelto
