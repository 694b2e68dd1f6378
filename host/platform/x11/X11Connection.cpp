/*
 * Opens an X connection, picks the requested screen and records which extensions are usable, after
 * negotiating versions for XFixes, Damage and RandR. It also caches interned atoms under a mutex
 * and reads window properties as bytes, strings or 32-bit values. Property reads go through
 * xanswer, so the error for a vanished window is freed and never left on the connection.
 */
#include "host/platform/x11/X11Connection.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <cstring>

#include "host/base/Guarded.h"

namespace zelto {

std::shared_ptr<X11Connection> X11Connection::open(const char* display) {
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(display, &screenNumber);
    // xcb_connect returns a connection object even on failure, so the error state is checked as
    // well, and a failed connection is still disconnected.
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection)
            xcb_disconnect(connection);
        // The message names the display asked for, or else $DISPLAY; an unset or empty name reads
        // "(DISPLAY not set)".
        const char* name = display ? display : std::getenv("DISPLAY");
        throw X11Error(std::string("cannot open X display ") +
                       (name && *name ? name : "(DISPLAY not set)"));
    }
    // The constructor is private, so the object is made with new rather than make_shared.
    return std::shared_ptr<X11Connection>(new X11Connection(connection, screenNumber));
}

X11Connection::X11Connection(xcb_connection_t* connection, int screenNumber)
    : connection_(connection) {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    // The screen list is walked up to screenNumber; if it runs out, the constructor disconnects
    // before throwing, since the destructor will not run.
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(connection_);
        throw X11Error("X display has no screen");
    }
    screen_ = it.data;

    // Prefetch every extension in one round trip, then negotiate the ones that insist on it.
    xcb_extension_t* extensions[] = {&xcb_shm_id,   &xcb_damage_id, &xcb_xfixes_id,
                                     &xcb_randr_id, &xcb_res_id,    &xcb_composite_id};
    // All extension queries are sent before the first lookup blocks, so they share one round trip.
    for (auto* ext : extensions)
        xcb_prefetch_extension_data(connection_, ext);
    auto present = [&](xcb_extension_t* ext) {
        const auto* data = xcb_get_extension_data(connection_, ext);
        return data && data->present;
    };
    shm_ = present(&xcb_shm_id);
    res_ = present(&xcb_res_id);
    composite_ = present(&xcb_composite_id);
    if (present(&xcb_xfixes_id)) {
        auto reply = xreply(xcb_xfixes_query_version_reply(
            connection_, xcb_xfixes_query_version(connection_, 5, 0), nullptr));
        // Version 5.0 is requested, but XFixes counts as present only if the server answers with
        // major version 2 or later.
        xfixes_ = reply && reply->major_version >= 2;
    }
    if (present(&xcb_damage_id)) {
        auto reply = xreply(xcb_damage_query_version_reply(
            connection_, xcb_damage_query_version(connection_, 1, 1), nullptr));
        // Damage counts as present as soon as its version query gets any reply.
        damage_ = reply != nullptr;
    }
    if (present(&xcb_randr_id)) {
        auto reply = xreply(xcb_randr_query_version_reply(
            connection_, xcb_randr_query_version(connection_, 1, 5), nullptr));
        // RandR needs 1.5: a server answering 1.4 gives false, while 1.5 or 2.0 gives true.
        randr_ = reply && (reply->major_version > 1 || reply->minor_version >= 5);
    }
}

X11Connection::~X11Connection() {
    xcb_disconnect(connection_);
}

bool X11Connection::healthy() const {
    return xcb_connection_has_error(connection_) == 0;
}

xcb_atom_t X11Connection::atom(std::string_view name) {
    // The lock is held across the intern round trip, so concurrent callers wait for each other.
    LockGuard lock(atomsMutex_);
    auto found = atoms_.find(std::string(name));
    if (found != atoms_.end())
        return found->second;
    auto reply = xreply(xcb_intern_atom_reply(
        connection_,
        xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data()),
        nullptr));
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    // XCB_ATOM_NONE is not cached, so a later call asks the server again.
    if (value != XCB_ATOM_NONE)
        atoms_.emplace(std::string(name), value);
    return value;
}

std::optional<std::vector<std::uint8_t>> X11Connection::property(xcb_window_t window,
                                                                 xcb_atom_t property,
                                                                 xcb_atom_t type,
                                                                 std::uint32_t maxLongs) {
    // A refused atom arrives as XCB_ATOM_NONE and returns nullopt without a request.
    if (property == XCB_ATOM_NONE)
        return std::nullopt;
    auto reply = xanswer(connection_, xcb_get_property_reply,
                         xcb_get_property(connection_, 0, window, property, type, 0, maxLongs));
    // A reply type of XCB_ATOM_NONE means the window has no such property.
    if (!reply || reply->type == XCB_ATOM_NONE)
        return std::nullopt;
    const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get()));
    const int length = xcb_get_property_value_length(reply.get());
    return std::vector<std::uint8_t>(data, data + (length > 0 ? length : 0));
}

std::optional<std::string> X11Connection::stringProperty(xcb_window_t window,
                                                         std::string_view name) {
    // Reads at most 65536 longs, which is 256 KiB.
    auto bytes = property(window, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 65536);
    if (!bytes)
        return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

std::optional<std::vector<std::uint32_t>>
X11Connection::cardinals(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    auto bytes = this->property(window, property, type);
    if (!bytes)
        return std::nullopt;
    // A trailing partial value is dropped: 10 bytes give 2 values. memcpy avoids unaligned reads,
    // and the values stay in host order.
    std::vector<std::uint32_t> values(bytes->size() / 4);
    if (!values.empty())
        std::memcpy(values.data(), bytes->data(), values.size() * 4);
    return values;
}

} // namespace zelto
