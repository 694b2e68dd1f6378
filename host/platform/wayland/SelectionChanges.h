#pragma once
// Which of the compositor's clipboard events are another program's copy, for a client that
// watches the selection through data control and also sets it. Pure bookkeeping: the Wayland
// thread feeds it the events in the order they arrive.
//
// The compositor tells every watcher of a new selection, the one that set it included, and
// cancels the source it replaces. So after we set the selection with a source of our own, the
// selection events that come before the answer to a roundtrip sent right behind it are our own
// change (or one it superseded) and count for nothing; any later one is another program's copy.
// Another program's copy that lands inside that window still cancels our source: the cancel of our
// current source counts as the change, so no copy goes unseen.
//
// Threads: one (the Wayland thread).
#include <cstdint>

namespace zelto {

class SelectionChanges {
public:
    // We set the selection; the token names this source and the roundtrip sent right after it.
    std::uint64_t owned();
    // The roundtrip sent behind the source `token` came back.
    void settled(std::uint64_t token);
    // A selection event: whether it is another program's change to count.
    bool selection();
    // The source `token` was cancelled: whether that is a change to count.
    bool cancelled(std::uint64_t token);

    // Whether our last source is still the selection as far as we know.
    bool owning() const { return owning_; }

private:
    std::uint64_t last_ = 0;
    bool settled_ = true;
    bool owning_ = false;
};

} // namespace zelto
