#pragma once
// Waits for the changes that can alter what the network status says, so a host with nothing to
// ask (no overlay tool installed) looks again only when something changed instead of on a clock:
// named files appearing, changing or going in their folders (a tool installed into a folder of
// PATH), files that exist being rewritten, replaced or removed (the computer's name; watched
// themselves, since their busy folder, /etc, changes whenever an account does), through inotify,
// and the machine's IPv4 addresses and links through a netlink route socket. A file watched
// itself is watched no more once replaced or removed: the caller opens a new watch after a
// change.
//
// Threads: made, used and destroyed on the queue whose executor it is given; `onChange` runs
// there, once for each burst of events read together.
#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace zelto {

class ChangeWatch {
public:
    // Watches `names` in their folders (a folder that does not exist is left out), `files`
    // themselves (one that does not exist is left out) and, with `addresses`, the address and
    // link changes. Nothing when no watch at all can be made (then the caller must look on a
    // clock).
    static std::unique_ptr<ChangeWatch> open(const asio::any_io_executor& executor,
                                             const std::vector<std::filesystem::path>& names,
                                             const std::vector<std::filesystem::path>& files,
                                             bool addresses, std::function<void()> onChange);
    ~ChangeWatch();
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;

    // The folders watched, for the log and tests.
    std::vector<std::filesystem::path> folders() const;

private:
    ChangeWatch(const asio::any_io_executor& executor, std::function<void()> onChange);
    void waitForFiles();
    void waitForAddresses();

    std::function<void()> onChange_;
    asio::posix::stream_descriptor files_;
    asio::posix::stream_descriptor addresses_;
    // Per watched folder (inotify's watch descriptor): its path and the names that matter there.
    std::map<int, std::pair<std::filesystem::path, std::set<std::string>>> watched_;
    // The watch descriptors of files watched themselves: any event on one is a change.
    std::set<int> watchedFiles_;
    // Ends the completions still queued when the watch goes.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace zelto
