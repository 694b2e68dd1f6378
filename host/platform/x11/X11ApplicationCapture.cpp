/*
 * Captures one application's on-screen windows as one picture the size of their united frames. The
 * constructor subscribes to the root's property and structure events, builds the window set, reads
 * the frames and throws when nothing is on screen. Each nextFrame drains events, rebuilds the
 * window set when an event or the one-second timer asks for it, rereads every frame and then
 * composites bottom to top. rescanDue_, lastScan_, windows_ and union_ carry state between these
 * steps. A frame is only produced when something changed, when the caller forces one, or on the
 * first call.
 */
#include "host/platform/x11/X11ApplicationCapture.h"

#include <algorithm>
#include <cstring>

#include "host/base/Clock.h"
#include "host/platform/x11/X11WindowList.h"

namespace zelto {

namespace {

// A missed change is caught by a look at the window list at least this often.
constexpr auto kRescanInterval = std::chrono::seconds(1);

// The smallest rectangle covering both: {0,0,100,50} and {80,20,40,60} give left 0, top 0, right
// max(100,120)=120 and bottom max(50,80)=80, so {0,0,120,80}.
Rect unite(const Rect& a, const Rect& b) {
    const double left = std::min(a.x, b.x);
    const double top = std::min(a.y, b.y);
    const double right = std::max(a.x + a.width, b.x + b.width);
    const double bottom = std::max(a.y + a.height, b.y + b.height);
    return Rect{left, top, right - left, bottom - top};
}

} // namespace

X11ApplicationCapture::X11ApplicationCapture(const std::string& display,
                                             std::vector<std::int32_t> pids,
                                             const CaptureOptions& options)
    : x_(X11WindowPixmap::openConnection(display)), pids_(std::move(pids)),
      showsCursor_(options.showsCursor) {
    stackingAtom_ = x_->atom("_NET_CLIENT_LIST_STACKING");
    clientListAtom_ = x_->atom("_NET_CLIENT_LIST");
    stateAtom_ = x_->atom("_NET_WM_STATE");
    // The window manager's lists change on the root; without one, top-level windows come and
    // go as the root's children.
    const std::uint32_t rootEvents =
        XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    // This replaces this client's event mask on the root; the destructor sets it back to none.
    xcb_change_window_attributes(x_->get(), x_->root(), XCB_CW_EVENT_MASK, &rootEvents);
    grabber_ = std::make_unique<X11ImageGrabber>(x_);
    cursor_ = std::make_unique<X11CursorOverlay>(x_);
    // rescan must come first: readFrames only reads windows already in windows_, and the union it
    // computes sizes the reservation below.
    rescan();
    readFrames();
    if (windows_.empty())
        throw CaptureError("no window of the application is on screen");
    // Four bytes per pixel: a 120×80 union reserves 38400 bytes.
    grabber_->reserve(static_cast<std::size_t>(union_.width) *
                      static_cast<std::size_t>(union_.height) * 4);
    xcb_flush(x_->get());
}

X11ApplicationCapture::~X11ApplicationCapture() {
    // The windows and the grabber are let go before the root's event mask is cleared.
    windows_.clear();
    grabber_.reset();
    // A broken connection cannot carry the request, so the mask is only reset while it is healthy.
    if (x_->healthy()) {
        const std::uint32_t none = 0;
        xcb_change_window_attributes(x_->get(), x_->root(), XCB_CW_EVENT_MASK, &none);
        xcb_flush(x_->get());
    }
}

std::vector<std::uint32_t> X11ApplicationCapture::windows() const {
    std::vector<std::uint32_t> ids;
    for (const auto& w : windows_)
        ids.push_back(w->window());
    return ids;
}

bool X11ApplicationCapture::readEvents() {
    bool changed = false;
    // Drains every queued event without blocking; each one is offered to every window and freed
    // afterwards.
    while (xcb_generic_event_t* event = xcb_poll_for_event(x_->get())) {
        // Masking with 0x7f drops the bit that marks a SendEvent, so sent events are handled like
        // the server's own.
        switch (event->response_type & 0x7f) {
        case XCB_PROPERTY_NOTIFY: {
            const auto* e = reinterpret_cast<xcb_property_notify_event_t*>(event);
            if (e->atom == stackingAtom_ || e->atom == clientListAtom_ || e->atom == stateAtom_)
                rescanDue_ = true; // stacking, new or closed windows, minimised or shown
            break;
        }
        case XCB_CREATE_NOTIFY:
        case XCB_DESTROY_NOTIFY:
        case XCB_UNMAP_NOTIFY:
        case XCB_MAP_NOTIFY:
        case XCB_REPARENT_NOTIFY:
            rescanDue_ = true;
            break;
        default:
            break;
        }
        // handle comes first in the expression, so every window sees the event even once changed
        // is already true.
        for (auto& w : windows_)
            changed = w->handle(event) || changed;
        ::free(event);
    }
    return changed;
}

// Windows that are still wanted keep their existing pixmap objects; only new ones are created, and
// a window whose pixmap fails is skipped.
bool X11ApplicationCapture::rescan() {
    rescanDue_ = false;
    lastScan_ = std::chrono::steady_clock::now();
    std::vector<xcb_window_t> wanted;
    for (const auto& w : X11WindowList::frontToBack(*x_))
        if (w.ordinary && !w.desktop && w.onScreen &&
            std::find(pids_.begin(), pids_.end(), w.pid) != pids_.end())
            wanted.push_back(w.window);
    std::reverse(wanted.begin(), wanted.end()); // composited bottom to top

    const auto before = windows();
    std::vector<std::unique_ptr<X11WindowPixmap>> next;
    for (xcb_window_t id : wanted) {
        auto found = std::find_if(windows_.begin(), windows_.end(),
                                  [&](const auto& w) { return w && w->window() == id; });
        if (found != windows_.end()) {
            next.push_back(std::move(*found));
            continue;
        }
        try {
            next.push_back(
                std::make_unique<X11WindowPixmap>(x_, id, XCB_EVENT_MASK_PROPERTY_CHANGE));
        } catch (const CaptureError&) {
            // Gone meanwhile, or one that cannot be read: the others are still shown.
        }
    }
    windows_ = std::move(next); // windows no longer wanted are let go here
    // The id lists are compared in order, so a restacking with the same windows also counts as a
    // change.
    return windows() != before;
}

bool X11ApplicationCapture::readFrames() {
    std::vector<X11WindowPixmap::StateRequest> requests;
    requests.reserve(windows_.size());
    // Every state request is sent before any reply is taken, so the replies come back pipelined
    // rather than one round trip per window.
    for (const auto& w : windows_)
        requests.push_back(w->askState());
    bool changed = false;
    for (std::size_t i = 0; i < windows_.size(); ++i) {
        const Rect before = windows_[i]->frame();
        if (!windows_[i]->takeState(requests[i]) || windows_[i]->frame() != before)
            changed = true;
    }
    // Removing a gone or unviewable window also sets rescanDue_, so the next frame looks for
    // windows that may replace it.
    const auto gone = std::remove_if(windows_.begin(), windows_.end(),
                                     [](const auto& w) { return w->gone() || !w->viewable(); });
    if (gone != windows_.end()) {
        windows_.erase(gone, windows_.end());
        rescanDue_ = true;
        changed = true;
    }
    if (windows_.empty())
        return changed;
    // The union starts from the first frame rather than from a default Rect, which would pull the
    // origin into it.
    Rect all = windows_.front()->frame();
    for (const auto& w : windows_)
        all = unite(all, w->frame());
    if (all != union_) {
        union_ = all;
        changed = true;
    }
    return changed;
}

void X11ApplicationCapture::composite() {
    pictureWidth_ = static_cast<int>(union_.width);
    pictureHeight_ = static_cast<int>(union_.height);
    const std::size_t stride = static_cast<std::size_t>(pictureWidth_) * 4;
    // Zero-filled each time, so areas of the union that no window covers stay black;
    // kCapturedImageSlack extra bytes follow the last row.
    picture_.assign(stride * static_cast<std::size_t>(pictureHeight_) + kCapturedImageSlack, 0);
    for (const auto& w : windows_) {
        int width = 0;
        int height = 0;
        const std::uint8_t* pixels = w->grab(*grabber_, width, height);
        if (!pixels)
            continue;
        const Rect& frame = w->frame();
        // Offsets are taken within the union: a frame at x 80 in a union starting at x 0 lands at
        // column 80.
        const int left = static_cast<int>(frame.x - union_.x);
        const int top = static_cast<int>(frame.y - union_.y);
        // A pixmap named before a resize may be larger than the frame the union was made of.
        const int columns = std::min({width, static_cast<int>(frame.width), pictureWidth_ - left});
        const int rows = std::min({height, static_cast<int>(frame.height), pictureHeight_ - top});
        // A window that starts left of or above the picture is skipped rather than clipped.
        if (left < 0 || top < 0 || columns <= 0)
            continue;
        // Source rows are width*4 bytes apart in the pixmap; destination rows are stride bytes
        // apart in the picture.
        for (int row = 0; row < rows; ++row)
            std::memcpy(picture_.data() + static_cast<std::size_t>(top + row) * stride +
                            static_cast<std::size_t>(left) * 4,
                        pixels + static_cast<std::size_t>(row) * width * 4,
                        static_cast<std::size_t>(columns) * 4);
    }
}

std::optional<CapturedImage> X11ApplicationCapture::nextFrame(bool force) {
    bool changed = readEvents();
    // The window set is rebuilt when an event asked for it or when more than a second has passed
    // since the last scan.
    if (rescanDue_ || std::chrono::steady_clock::now() - lastScan_ > kRescanInterval)
        changed = rescan() || changed;
    changed = readFrames() || changed;
    // The health check comes after the reads, so a lost connection is raised as a CaptureError and
    // not as an empty frame.
    if (!x_->healthy())
        throw CaptureError("the X server connection was lost");
    if (windows_.empty()) {
        // Nothing of the application on screen (minimised, closing): the last picture stands.
        if (picture_.empty())
            throw CaptureError("no window of the application is on screen");
        if (!force)
            return std::nullopt;
        return CapturedImage{picture_.data(), pictureWidth_, pictureHeight_, pictureWidth_ * 4,
                             monotonicMicros()};
    }
    // Cursor movement only counts as a change while the cursor is shown.
    if (showsCursor_)
        changed = cursor_->changed(union_) || changed;
    for (auto& w : windows_)
        changed = w->refreshUnreported() || changed;
    // On the first call a frame is produced even when nothing reported a change.
    if (!changed && !force && !first_)
        return std::nullopt;
    first_ = false;
    for (auto& w : windows_)
        w->clearDamage();
    // The timestamp is taken before compositing, so it marks when the state was read.
    const auto pts = monotonicMicros();
    composite();
    if (showsCursor_)
        cursor_->blend(picture_.data(), pictureWidth_, pictureHeight_, pictureWidth_ * 4, union_);
    return CapturedImage{picture_.data(), pictureWidth_, pictureHeight_, pictureWidth_ * 4, pts};
}

} // namespace zelto
