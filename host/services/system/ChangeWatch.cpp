/*
 * Keeps a watch over up to two descriptors: an inotify instance for named files in their folders
 * and for files watched themselves, and a netlink route socket for address and link changes, each
 * waiting through asio. `open` adds the watches, closes an inotify instance that got none, and
 * starts a wait loop only on the descriptors left open. Each loop reads everything pending, calls
 * `onChange_` at most once per wake, and then waits again. Completions hold the shared `alive_`
 * flag, which the destructor clears, so a completion that runs after destruction returns without
 * touching `this`.
 */
#include "host/services/system/ChangeWatch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/base/InotifyEvents.h"

namespace zelto {

namespace {

// In a folder: a file made, written, moved in or out, removed, or made executable.
constexpr std::uint32_t kFolderEvents =
    IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB | IN_ONLYDIR;
// A file rewritten, its mode changed, or the file replaced or removed.
constexpr std::uint32_t kFileEvents = IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;

// Returns a non-blocking, close-on-exec route socket joined to the IPv4 address and link groups,
// or -1 when it cannot be made or bound; its messages are only read to wake the watch.
int routeSocket() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
    // A socket whose bind failed would receive no group messages, so it is closed and not handed
    // back.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

ChangeWatch::ChangeWatch(const asio::any_io_executor& executor, std::function<void()> onChange)
    : onChange_(std::move(onChange)), files_(executor), addresses_(executor) {}

// Only the flag is cleared: queued completions hold their own copy of the shared pointer and see
// false when they run.
ChangeWatch::~ChangeWatch() {
    *alive_ = false;
}

std::unique_ptr<ChangeWatch> ChangeWatch::open(const asio::any_io_executor& executor,
                                               const std::vector<std::filesystem::path>& names,
                                               const std::vector<std::filesystem::path>& files,
                                               bool addresses, std::function<void()> onChange) {
    std::unique_ptr<ChangeWatch> watch(new ChangeWatch(executor, std::move(onChange)));
    // No inotify instance is made when there is nothing to watch, so `files_` stays closed.
    if (!names.empty() || !files.empty()) {
        const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd >= 0) {
            watch->files_.assign(fd);
            for (const auto& name : names) {
                // The folder is watched, not the name, so a name that does not exist yet is seen
                // when it is created or moved in; several names in one folder get the same watch
                // descriptor from inotify and collect in one set.
                const auto folder = name.parent_path();
                const int wd = ::inotify_add_watch(fd, folder.c_str(), kFolderEvents);
                if (wd < 0)
                    continue;
                auto& entry = watch->watched_[wd];
                entry.first = folder;
                entry.second.insert(name.filename().string());
            }
            for (const auto& file : files)
                if (const int wd = ::inotify_add_watch(fd, file.c_str(), kFileEvents); wd >= 0)
                    watch->watchedFiles_.insert(wd);
            // An instance with no watch would never report, so it is closed and counts as not
            // made.
            if (watch->watched_.empty() && watch->watchedFiles_.empty())
                watch->files_.close();
        }
    }
    if (addresses)
        if (const int fd = routeSocket(); fd >= 0)
            watch->addresses_.assign(fd);
    // With neither source open there is nothing to wait on, and the caller gets null.
    if (!watch->files_.is_open() && !watch->addresses_.is_open())
        return nullptr;
    if (watch->files_.is_open())
        watch->waitForFiles();
    if (watch->addresses_.is_open())
        watch->waitForAddresses();
    return watch;
}

std::vector<std::filesystem::path> ChangeWatch::folders() const {
    std::vector<std::filesystem::path> out;
    for (const auto& [wd, entry] : watched_)
        out.push_back(entry.first);
    return out;
}

void ChangeWatch::waitForFiles() {
    files_.async_wait(asio::posix::stream_descriptor::wait_read, [this, alive = alive_](
                                                                     const std::error_code& error) {
        // A wait ends with an error when the descriptor is closed or cancelled; then the loop
        // stops without waiting again.
        if (!*alive || error)
            return;
        // Read all there are, and see whether one names a file that matters.
        bool relevant = false;
        readInotifyEvents(files_.native_handle(), [&](const inotify_event& event) {
            // A queue overflow means events were lost, and any event on a file watched itself
            // counts, so both are taken as a change.
            if ((event.mask & IN_Q_OVERFLOW) || watchedFiles_.contains(event.wd)) {
                relevant = true;
                return;
            }
            const auto found = watched_.find(event.wd);
            // Folder events matter only when they carry a name (len > 0) that was asked for in
            // that folder; other files coming and going there are ignored.
            if (found != watched_.end() && event.len > 0 &&
                found->second.second.contains(event.name))
                relevant = true;
        });
        if (relevant && onChange_)
            onChange_();
        // If `onChange_` destroyed this watch, the flag is now false and the loop stops instead of
        // using freed members.
        if (*alive)
            waitForFiles();
    });
}

void ChangeWatch::waitForAddresses() {
    addresses_.async_wait(asio::posix::stream_descriptor::wait_read,
                          [this, alive = alive_](const std::error_code& error) {
                              if (!*alive || error)
                                  return;
                              // What changed is read anew by the caller: the messages only wake.
                              char buffer[8192];
                              bool any = false;
                              // The socket is non-blocking and recv also passes MSG_DONTWAIT, so
                              // the loop reads every queued message and ends on the first failure
                              // other than EINTR or ENOBUFS, or on 0.
                              for (;;) {
                                  const ssize_t n = ::recv(addresses_.native_handle(), buffer,
                                                           sizeof(buffer), MSG_DONTWAIT);
                                  if (n < 0 && errno == EINTR)
                                      continue;
                                  // ENOBUFS: messages were lost, which is a change all the same.
                                  if (n < 0 && errno == ENOBUFS) {
                                      any = true;
                                      continue;
                                  }
                                  if (n <= 0)
                                      break;
                                  any = true;
                              }
                              if (any && onChange_)
                                  onChange_();
                              if (*alive)
                                  waitForAddresses();
                          });
}

} // namespace zelto
