#pragma once
// The inside of a PTYSession, in three parts, each in its own file:
//   - reading (PTYSessionReading.cpp): the terminal watched for output up to the registry's
//     mark, each chunk handed on, the status evaluated once a second;
//   - the child's life (PTYSessionLife.cpp): its end noticed, what it left in the terminal read,
//     terminate and the release of a session let go while its child runs;
//   - input (PTYSessionInput.cpp): typed bytes through a bounded pending queue, and resizing.
// What a client is sent first and what brings a watcher that fell behind to the current screen
// (the scrollback, the screen a full-screen program shows) is PTYSession.cpp's, beside the calls.
//
// Threads: every field below `queue` is touched only on the session's queue ("zelto.pty"), and
// every method checks so in debug builds; `owner`, `displayName`, `ttyName` and `pid` are set
// before the queue starts work and only read after.
#include <asio/posix/stream_descriptor.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/agents/AgentStatusTracker.h"
#include "host/agents/FullScreenKeeper.h"
#include "host/agents/PTYSession.h"
#include "host/agents/TerminalScrollback.h"
#include "host/base/Clock.h"
#include "host/base/SerialQueue.h"
#include "kit/base/Bytes.h"

namespace zelto {

struct PTYSession::Impl {
    Impl(PTYSessionOptions o, AgentAdapter adapter)
        : options(std::move(o)), tracker(adapter, options.clock->monotonicNow()),
          lastOutputWall(options.clock->wallNow()) {}

    static constexpr std::uint8_t kRedrawRequest = 0x0C; // Control-L

    // The queue outlives every other member: the descriptors below belong to its io_context.
    SerialQueue queue{"zelto.pty"};
    const PTYSessionOptions options;
    std::weak_ptr<PTYSession> owner;
    std::string displayName;
    std::string ttyName;
    int pid = -1;

    std::optional<asio::posix::stream_descriptor> master; // absent: no terminal any more
    std::optional<asio::posix::stream_descriptor> pidfd;
    QueueTimer statusTimer;
    QueueTimer exitPoll;
    TerminalScrollback scrollback;
    // What a full-screen program shows now, to bring a watcher that fell behind to it.
    FullScreenKeeper screen{kInitialRows, kInitialColumns};
    AgentStatusTracker tracker;
    Clock::WallTime lastOutputWall;
    std::optional<int> exitCode;
    Callbacks callbacks;
    std::string pending;
    bool writeArmed = false;
    Bytes readBuffer = Bytes(kReadSize);
    // Bytes handed to handleChunk so far, and how far they may go (the registry's mark).
    std::uint64_t handedOn = 0;
    std::uint64_t outputLimit = AgentTerminal::kInitialOutputAllowance;
    // Reading stopped at the mark: no read is armed until the mark moves.
    bool held = false;
    // The child has been reaped; what it left in the terminal is still being read.
    std::optional<int> exitValue;
    std::size_t drainedAfterExit = 0;

    // ---- reading ----
    void startMonitoring(int masterFD, int pidFD);
    std::size_t allowance() const;
    void armRead();
    enum class ReadEnd { wouldBlock, endOfFile };
    ReadEnd readChunk();
    void drainOutput();
    void handleChunk(Bytes chunk);
    void evaluateStatus();
    bool readable();
    void allowOutputUntil(std::uint64_t position);

    // ---- the child's life ----
    void closeMaster();
    void handleExit();
    void drainAfterExit();
    void terminate();
    void release();

    // ---- input ----
    void write(const Bytes& data);
    void flush();
    void resize(std::int64_t cols, std::int64_t rows);
};

} // namespace zelto
