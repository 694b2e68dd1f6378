/*
 * Ends a launcher's startup notification for an id by building its remove message, cutting it into
 * 20-byte pieces and sending each one to the root window of the first screen. The first piece goes
 * as the begin type and the rest as continuations, all from a throwaway input-only window.
 */
#include "host/app/qt/StartupNotification.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace zelto::StartupNotification {

namespace {

// only_if_exists is 0, so the name is created when absent; a failed reply gives XCB_ATOM_NONE.
xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    auto* reply = xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr);
    const xcb_atom_t found = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return found;
}

} // namespace

std::string removeMessage(const std::string& id) {
    // Quoting is also used for a space, not only a quote or backslash. For example, a"b becomes
    // remove: ID="a\"b".
    if (id.find_first_of("\"\\ ") == std::string::npos)
        return "remove: ID=" + id;
    std::string quoted = "\"";
    for (const char c : id) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return "remove: ID=" + quoted + "\"";
}

std::vector<std::array<char, 20>> pieces(const std::string& message) {
    std::vector<std::array<char, 20>> out;
    const std::size_t total = message.size() + 1; // with its closing NUL
    for (std::size_t at = 0; at < total; at += 20) {
        std::array<char, 20> piece{};
        // Past the text, take is 0, so the NUL and padding come from the zeroed piece. A 35-byte
        // message gives 36 bytes and two pieces; an empty one gives one all-NUL piece.
        const std::size_t take =
            std::min<std::size_t>(20, message.size() > at ? message.size() - at : 0);
        std::memcpy(piece.data(), message.data() + at, take);
        out.push_back(piece);
    }
    return out;
}

void complete(const std::string& id) {
    auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    // Nothing is sent without an X connection (Wayland, or no application) or for an empty id.
    if (!connection || id.empty())
        return;
    const xcb_setup_t* setup = xcb_get_setup(connection);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
    if (!screen)
        return;
    const xcb_atom_t begin = atom(connection, "_NET_STARTUP_INFO_BEGIN");
    const xcb_atom_t more = atom(connection, "_NET_STARTUP_INFO");
    // The messages name a window of the sender's own: a small unmapped one, made for them.
    const xcb_window_t sender = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, sender, screen->root, -1, -1, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    bool first = true;
    for (const auto& piece : pieces(removeMessage(id))) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 8;
        event.window = sender;
        // Receivers begin a message on the begin type and append each later piece.
        event.type = first ? begin : more;
        std::memcpy(event.data.data8, piece.data(), piece.size());
        xcb_send_event(connection, 0, screen->root, XCB_EVENT_MASK_PROPERTY_CHANGE,
                       reinterpret_cast<const char*>(&event));
        first = false;
    }
    xcb_destroy_window(connection, sender);
    // The flush pushes the queued requests out, since no reply is awaited here.
    xcb_flush(connection);
}

} // namespace zelto::StartupNotification
