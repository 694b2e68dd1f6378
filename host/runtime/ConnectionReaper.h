#pragma once
// Where client connections and their sessions are deleted: one shared thread, so that a deletion
// never runs on the strand of the queue it is deleting, nor on a service's queue that a
// destructor might wait on.
//
// Never destroyed: a connection may still let go of itself (its close grace timer) while the
// process exits. At exit the deletions already handed to it finish first, so their threads are
// over before the libraries clean up behind them (OpenSSL frees its locks at exit; it registered
// its handler earlier, so it runs after this one).
#include "host/base/SerialQueue.h"

namespace zelto {

SerialQueue& connectionReaper();

} // namespace zelto
