/*
 * Builds the pasteboard over a newly opened DataControlSession and forwards the offered() check to
 * it.
 */
#include "host/platform/wayland/DataControlPasteboard.h"

#include "host/platform/wayland/DataControlSession.h"

namespace zelto {

std::shared_ptr<DataControlPasteboard> DataControlPasteboard::open() {
    return std::shared_ptr<DataControlPasteboard>(
        new DataControlPasteboard(DataControlSession::open()));
}

bool DataControlPasteboard::offered() {
    return DataControlSession::offered();
}

} // namespace zelto
