/*
 * Serves the desktop of one X server as screen content on a serial queue, over one lazily opened
 * query connection that is reopened whenever it is found unhealthy. Display lists come from RandR
 * monitors or else the root, windows and applications from X11WindowList, and icons from each
 * client's _NET_WM_ICON. Each successful content read also stores its displays, so knownDisplays
 * answers the last list read and is empty until the first. Captures are handed the display name
 * and build their own objects from it rather than using the shared connection.
 */
#include "host/platform/x11/X11ScreenContent.h"

#include <xcb/randr.h>

#include "host/base/Guarded.h"
#include "host/platform/linux/ContentRequest.h"
#include "host/platform/x11/X11ApplicationCapture.h"
#include "host/platform/x11/X11DisplayCapture.h"
#include "host/platform/x11/X11Icon.h"
#include "host/platform/x11/X11MonitorFacts.h"
#include "host/platform/x11/X11WindowCapture.h"
#include "host/platform/x11/X11WindowList.h"

namespace zelto {

X11ScreenContent::X11ScreenContent(std::string display)
    : display_(std::move(display)), queue_("zelto.x11") {}

std::shared_ptr<X11Connection> X11ScreenContent::connection() {
    // The lock makes the check-and-reopen one step, so two threads that find a dead connection
    // open only one replacement; an open that throws leaves the old pointer in place and the
    // exception reaches the caller.
    LockGuard lock(mutex_);
    if (!connection_ || !connection_->healthy())
        connection_ = X11Connection::open(display_.empty() ? nullptr : display_.c_str());
    return connection_;
}

std::vector<ContentDisplay> X11ScreenContent::readDisplays(X11Connection& x) {
    std::vector<ContentDisplay> displays;
    if (x.hasRandR()) {
        // Asks for active monitors only (the 1); each is a named rectangle in root coordinates.
        auto reply = xreply(xcb_randr_get_monitors_reply(
            x.get(), xcb_randr_get_monitors(x.get(), x.root(), 1), nullptr));
        if (reply) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
                 xcb_randr_monitor_info_next(&it)) {
                const auto* m = it.data;
                ContentDisplay d;
                // The monitor's name atom doubles as its id, and openDisplayCapture matches on it.
                d.id = m->name;
                auto name = xreply(
                    xcb_get_atom_name_reply(x.get(), xcb_get_atom_name(x.get(), m->name), nullptr));
                if (name)
                    d.name.assign(xcb_get_atom_name_name(name.get()),
                                  xcb_get_atom_name_name_length(name.get()));
                // The monitor's own name when its first output publishes one.
                if (xcb_randr_monitor_info_outputs_length(m) > 0)
                    if (auto own = readMonitorName(x, xcb_randr_monitor_info_outputs(m)[0]))
                        d.name = std::move(*own);
                // Neither the atom nor the output gave a name: id 412, for example, becomes
                // "Display 412".
                if (d.name.empty())
                    d.name = "Display " + std::to_string(d.id);
                // One point is one pixel here: bounds and pixel size are both the monitor's size
                // in pixels.
                d.bounds = Rect{static_cast<double>(m->x), static_cast<double>(m->y),
                                static_cast<double>(m->width), static_cast<double>(m->height)};
                d.pixelWidth = m->width;
                d.pixelHeight = m->height;
                d.isMain = m->primary != 0;
                displays.push_back(std::move(d));
            }
        }
    }
    if (displays.empty()) {
        // No RandR monitors: the whole root is one display.
        ContentDisplay d;
        d.id = 1;
        d.name = "Display 1";
        d.pixelWidth = x.screen()->width_in_pixels;
        d.pixelHeight = x.screen()->height_in_pixels;
        d.bounds =
            Rect{0, 0, static_cast<double>(d.pixelWidth), static_cast<double>(d.pixelHeight)};
        displays.push_back(std::move(d));
    }
    // One scale for the whole desktop, 1.0 when none can be read, given to every display alike.
    const double desktopScale = readDesktopScale(x).value_or(1.0);
    for (auto& d : displays)
        d.desktopScale = desktopScale;
    // Without a primary monitor the one at the origin (else the first) is the main display.
    bool anyMain = false;
    for (const auto& d : displays)
        anyMain = anyMain || d.isMain;
    if (!anyMain) {
        // displays is never empty here, because the fallback above adds the root, so begin() is a
        // valid default.
        auto main = displays.begin();
        for (auto it = displays.begin(); it != displays.end(); ++it)
            if (it->bounds.x == 0 && it->bounds.y == 0) {
                main = it;
                break;
            }
        main->isMain = true;
    }
    return displays;
}

ShareableContent X11ScreenContent::readContent() {
    auto x = connection();
    ShareableContent content;
    content.displays = readDisplays(*x);
    X11WindowList::read(*x, content.windows, content.applications);
    // Checked after all the reads: a connection that died midway can leave partial answers, and
    // these are thrown away here instead of being returned or cached.
    if (!x->healthy())
        throw X11Error("the X server connection was lost");
    // Only a complete read replaces knownDisplays_; a failed one leaves the previous list.
    LockGuard lock(mutex_);
    knownDisplays_ = content.displays;
    return content;
}

void X11ScreenContent::requestContent(ContentCompletion completion) {
    // Runs readContent on the provider's queue through a weak pointer, so a queued request does
    // not keep the provider alive.
    requestContentOn(queue_, weak_from_this(), &X11ScreenContent::readContent,
                     std::move(completion));
}

std::vector<ContentDisplay> X11ScreenContent::knownDisplays() {
    LockGuard lock(mutex_);
    return knownDisplays_;
}

void X11ScreenContent::requestIconPNG(const ContentApplication& application, int pixels,
                                      IconCompletion completion) {
    queue_.async(
        [weak = weak_from_this(), application, pixels, completion = std::move(completion)] {
            // A provider already destroyed yields no icon, but the completion is still called.
            auto self = weak.lock();
            std::optional<Bytes> png;
            if (self) {
                try {
                    auto x = self->connection();
                    const xcb_atom_t iconAtom = x->atom("_NET_WM_ICON");
                    // Takes the first client window of the application's class whose icon converts
                    // to a PNG of the asked size; windows without a usable icon are skipped.
                    for (xcb_window_t window : X11WindowList::clients(*x)) {
                        if (X11WindowList::windowClass(*x, window) != application.bundleID)
                            continue;
                        auto icon = x->cardinals(window, iconAtom, XCB_ATOM_CARDINAL);
                        if (icon && (png = iconPNGFromNetWmIcon(*icon, pixels)))
                            break;
                    }
                } catch (const std::exception&) {
                    // Any failure, a lost connection included, answers no icon rather than letting
                    // the exception escape onto the queue.
                    png.reset();
                }
            }
            // Called exactly once, on the queue, whatever happened above.
            completion(std::move(png));
        });
}

std::unique_ptr<CaptureStream> X11ScreenContent::openDisplayCapture(std::uint32_t displayID,
                                                                    const CaptureOptions& options) {
    // The displays are read afresh, not taken from knownDisplays_, so a monitor added since the
    // last content read can still be found.
    std::optional<Rect> area;
    try {
        auto x = connection();
        for (const auto& d : readDisplays(*x))
            if (d.id == displayID)
                area = d.bounds;
    } catch (const X11Error& e) {
        // Reported as a CaptureError with the same message, like the not-found case below.
        throw CaptureError(e.what());
    }
    if (!area)
        throw CaptureError("display " + std::to_string(displayID) + " not found");
    // Given the display name rather than the shared connection, with the monitor's bounds in root
    // coordinates as the area to capture.
    return std::make_unique<X11DisplayCapture>(display_, *area, options);
}

std::unique_ptr<CaptureStream> X11ScreenContent::openWindowCapture(std::uint32_t windowID,
                                                                   const CaptureOptions& options) {
    // The window is not looked up here: X11WindowCapture's constructor throws CaptureError when it
    // cannot be captured.
    return std::make_unique<X11WindowCapture>(display_, windowID, options);
}

std::unique_ptr<CaptureStream>
X11ScreenContent::openApplicationCapture(const std::vector<std::int32_t>& pids,
                                         const CaptureOptions& options) {
    return std::make_unique<X11ApplicationCapture>(display_, pids, options);
}

} // namespace zelto
