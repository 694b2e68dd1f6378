#pragma once
// The inside of X11Pasteboard, defined in X11PasteboardImpl.cpp: the event thread that owns the
// X window, reading what another owner offers and serving what we offer while we own the
// selection. X11Pasteboard.cpp is the public face over it. Not for other users.
//
// Threads: `convert`, `own` and `targets` from any thread: each hands a command to the event
// thread ("zelto.clipx11") through the inbox and waits for its answer. Everything else runs on the
// event thread alone, which also calls `onCounted`. The change count and the stop flags are
// atomics; the cached TARGETS answer is guarded by its own lock.
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "host/base/Guarded.h"
#include "host/platform/linux/CommandInbox.h"
#include "host/platform/x11/X11Connection.h"
#include "host/platform/x11/X11Pasteboard.h"

namespace zelto {

namespace x11pasteboard {

using Clock = std::chrono::steady_clock;

// A send in pieces that makes no progress for this long is given up.
constexpr auto kSendTimeout = std::chrono::seconds(5);
constexpr std::size_t kTargetsLimit = 64 * 1024;

struct ReadOutcome {
    Pasteboard::ImageData::Status status = Pasteboard::ImageData::Status::absent;
    Bytes bytes;
    xcb_atom_t type = XCB_ATOM_NONE;
    bool timedOut = false; // the owner did not answer in time (not a refusal)
};

} // namespace x11pasteboard

struct X11Pasteboard::Impl {
    using Clock = x11pasteboard::Clock;
    using ReadOutcome = x11pasteboard::ReadOutcome;

    // What we offer while we own the selection: each target with its type and bytes.
    struct Offer {
        std::map<xcb_atom_t, std::pair<xcb_atom_t, std::shared_ptr<const Bytes>>> targets;
    };
    struct Read {
        xcb_atom_t target = XCB_ATOM_NONE;
        std::size_t maxBytes = 0;
        std::promise<ReadOutcome> promise;
        bool incremental = false;
        Bytes data;
        xcb_atom_t type = XCB_ATOM_NONE;
        Clock::time_point deadline;
    };
    struct Send {
        std::shared_ptr<const Bytes> data;
        xcb_atom_t type;
        std::size_t offset = 0;
        bool finished = false; // the closing empty piece was written
        Clock::time_point deadline;
    };

    // `counted` is called on the event thread after each move of the change count.
    Impl(std::shared_ptr<X11Connection> connection, std::function<void()> counted);
    ~Impl();

    // Any thread.
    ReadOutcome convert(xcb_atom_t target, std::size_t maxBytes);
    std::int64_t own(Offer offer);
    // What the owner offers; nothing when it does not answer at all.
    std::optional<std::vector<xcb_atom_t>> targets();

    // Event thread only.
    void run();
    void handle(xcb_generic_event_t* event);
    void onSelectionRequest(const xcb_selection_request_event_t& request);
    // Writes the requested target of our offer to `property` of the requestor (or starts sending
    // it in pieces); false when the offer has no such target.
    bool writeTarget(const xcb_selection_request_event_t& request, xcb_atom_t property);
    void onSelectionNotify(const xcb_selection_notify_event_t& notify);
    // A requestor deleted a piece we sent: the next one, or the end.
    void onPieceTaken(const xcb_property_notify_event_t& notify);
    // A piece of an incremental read arrived on our window.
    void onReadPiece(const xcb_property_notify_event_t& notify);
    void startRead();
    void finishRead(ReadOutcome outcome);
    void abandonProperty();
    void sendNextPiece(xcb_window_t window, xcb_atom_t property, Send& send);
    void checkDeadlines();
    int pollTimeoutMs() const;
    void drainQueuedEvents();

    std::shared_ptr<X11Connection> x;
    xcb_connection_t* c;
    xcb_window_t window = XCB_WINDOW_NONE;
    std::uint8_t xfixesFirstEvent = 0;
    xcb_atom_t clipboard, targetsAtom, utf8, text, textPlain, png, tiff, incr;
    xcb_atom_t property; // where owners put what we ask for; replaced after an abandoned read
    std::uint32_t propertySerial = 0;
    std::size_t maxPiece;
    const std::function<void()> onCounted;

    std::atomic<std::int64_t> changes{0};
    std::atomic<bool> broken{false};
    std::atomic<bool> stopping{false};
    // Refuses commands once the event thread has ended: they would never run.
    CommandInbox inbox;
    std::thread thread;

    // The last TARGETS answer and the change count it belongs to.
    Mutex targetsMutex;
    std::int64_t targetsCount ZELTO_GUARDED_BY(targetsMutex) = -1;
    std::optional<std::vector<xcb_atom_t>> cachedTargets ZELTO_GUARDED_BY(targetsMutex);

    // Event thread only.
    std::shared_ptr<const Offer> offer;
    std::deque<Read> reads; // the front one is under way
    std::map<std::pair<xcb_window_t, xcb_atom_t>, Send> sends;
};

} // namespace zelto
