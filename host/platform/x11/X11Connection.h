#pragma once
// One connection to the X server with what every X11 backend asks first: the default screen and
// its root window, interned atoms, and which extensions the server offers (their versions already
// negotiated, as XFixes and Damage require before first use).
//
// The capture streams open one connection each (their damage and cursor events must not mix with
// anyone else's); queries that need no events (window lists, monitors, properties) share one.
//
// Threads: xcb connections are thread-safe; `atom` caches under a mutex. Any thread may use a
// connection; a caller that reads events owns the connection's event queue alone.
#include <xcb/xcb.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/base/Guarded.h"

namespace zelto {

class X11Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class X11Connection {
public:
    // Connects to `display` (nullptr: $DISPLAY). Throws X11Error when no server answers.
    static std::shared_ptr<X11Connection> open(const char* display = nullptr);
    ~X11Connection();

    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    xcb_connection_t* get() const { return connection_; }
    xcb_screen_t* screen() const { return screen_; }
    xcb_window_t root() const { return screen_->root; }
    // False once the server went away or the connection broke.
    bool healthy() const;

    // Interns (and caches) an atom; XCB_ATOM_NONE when the server refuses.
    xcb_atom_t atom(std::string_view name);

    bool hasShm() const { return shm_; }
    bool hasDamage() const { return damage_; }
    bool hasXFixes() const { return xfixes_; }
    bool hasRandR() const { return randr_; }
    bool hasResource() const { return res_; }
    bool hasComposite() const { return composite_; }

    // Property helpers (any type). An absent property or a failed request gives nullopt.
    std::optional<std::vector<std::uint8_t>> property(xcb_window_t window, xcb_atom_t property,
                                                      xcb_atom_t type,
                                                      std::uint32_t maxLongs = 1u << 22);
    std::optional<std::string> stringProperty(xcb_window_t window, std::string_view name);
    std::optional<std::vector<std::uint32_t>> cardinals(xcb_window_t window, xcb_atom_t property,
                                                        xcb_atom_t type);

private:
    X11Connection(xcb_connection_t* connection, int screenNumber);

    xcb_connection_t* connection_;
    xcb_screen_t* screen_ = nullptr;
    bool shm_ = false;
    bool damage_ = false;
    bool xfixes_ = false;
    bool randr_ = false;
    bool res_ = false;
    bool composite_ = false;

    Mutex atomsMutex_;
    std::unordered_map<std::string, xcb_atom_t> atoms_ ZELTO_GUARDED_BY(atomsMutex_);
};

// Frees an xcb reply when it goes out of scope.
template <class T> using XReply = std::unique_ptr<T, decltype(&::free)>;
template <class T> XReply<T> xreply(T* reply) {
    return XReply<T>(reply, &::free);
}

// The reply of a request whose failure is an answer in itself (a window that vanished meanwhile):
// the error is freed here instead of piling up in the connection's event queue, where nobody
// reads it on a connection shared for queries.
template <class Reply, class Cookie>
XReply<Reply> xanswer(xcb_connection_t* c,
                      Reply* (*replyOf)(xcb_connection_t*, Cookie, xcb_generic_error_t**),
                      Cookie cookie) {
    xcb_generic_error_t* error = nullptr;
    Reply* reply = replyOf(c, cookie, &error);
    ::free(error);
    return xreply(reply);
}

} // namespace zelto
