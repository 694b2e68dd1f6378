#pragma once
// The relay's edit of a backend's first response head, fed with the backend's reads as they come:
// the head's Connection lines are replaced by "Connection: close", so the browser opens a new,
// authenticated relayed connection for its next request. A "101 Switching Protocols" head keeps
// its Connection lines; interim heads (100, 102, 103) pass unchanged and the edit applies to the
// head after them.
//
// Bytes that do not show a head's end within kRelayHeadLimit bytes pass unchanged, and nothing is
// edited after that.
//
// Threads: none of its own; one instance belongs to one relayed connection.
#include <string>
#include <string_view>

namespace zelto {

class ResponseHeadRewriter {
public:
    // Takes one read of the backend; returns the bytes to send to the client now (possibly none,
    // while the head's end is still being looked for).
    std::string feed(std::string_view data);
    // The bytes held back so far, unchanged (for a backend that ends before its head did).
    std::string flush();
    // The first final head has been sent: from now on every byte passes unchanged.
    bool done() const { return done_; }
    // The first final head was "101 Switching Protocols".
    bool switchedProtocols() const { return switched_; }

private:
    std::string rewrite(std::string_view head) const;

    std::string buffer_;
    bool done_ = false;
    bool switched_ = false;
};

} // namespace zelto
