/*
 * Input to the child: typed bytes are added to a pending string that options.pendingWriteLimit
 * bounds, and they are written to the non-blocking terminal until it would block. At that point
 * one write-readiness wait is armed, and it resumes the flush. Resizing sets the terminal's window
 * size, resizes the kept full-screen copy and, on the alternate screen, asks the program to redraw
 * after options.redrawDelay.
 */
#include "host/agents/PTYSessionImpl.h"

#include <algorithm>
#include <cerrno>
#include <sys/ioctl.h>
#include <unistd.h>

#include "host/base/Log.h"

namespace zelto {

void PTYSession::Impl::write(const Bytes& data) {
    ZELTO_ASSERT_ON_QUEUE(queue);
    if (!master)
        return;
    // The whole input is refused rather than cut: with a limit of 4096 and 4000 bytes pending, a
    // 200-byte write is dropped entirely, so no part of it is ever sent.
    if (pending.size() + data.size() > options.pendingWriteLimit) {
        Log::agent.v("input for agent " + Log::escape(displayName) +
                     " dropped: the terminal is not reading");
        return;
    }
    pending.append(asStringView(data));
    flush();
}

void PTYSession::Impl::flush() {
    ZELTO_ASSERT_ON_QUEUE(queue);
    // writeArmed keeps at most one wait outstanding; while it is set, new input only queues, and
    // the wait's handler flushes it.
    while (master && !pending.empty() && !writeArmed) {
        ssize_t n = ::write(master->native_handle(), pending.data(), pending.size());
        if (n > 0) {
            pending.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            writeArmed = true;
            master->async_wait(asio::posix::stream_descriptor::wait_write,
                               [weak = owner](std::error_code ec) {
                                   auto self = weak.lock();
                                   if (!self)
                                       return;
                                   // Cleared on error too, such as a wait cancelled when the
                                   // terminal closes, so a later write can arm again.
                                   self->impl_->writeArmed = false;
                                   if (!ec)
                                       self->impl_->flush();
                               });
            return;
        }
        // A failed write ends this input; what is left is dropped.
        pending.clear();
    }
}

void PTYSession::Impl::resize(std::int64_t cols, std::int64_t rows) {
    ZELTO_ASSERT_ON_QUEUE(queue);
    if (!master)
        return;
    // Values outside 0..65535 are pinned to the nearer end: 70000 becomes 65535, and -3 becomes 0.
    auto clamp = [](std::int64_t v) {
        return static_cast<unsigned short>(std::clamp<std::int64_t>(v, 0, 65535));
    };
    const bool alternate = scrollback.isAlternateScreen();
    winsize size{};
    size.ws_col = clamp(cols);
    size.ws_row = clamp(rows);
    ::ioctl(master->native_handle(), TIOCSWINSZ, &size);
    screen.resize(size.ws_row, size.ws_col);
    // The redraw request goes through write like typed input, so the same pending limit applies,
    // and it is skipped once the session or its terminal is gone.
    if (alternate)
        queue.after(options.redrawDelay, [weak = owner] {
            if (auto self = weak.lock())
                self->impl_->write(Bytes{kRedrawRequest});
        });
}

} // namespace zelto
