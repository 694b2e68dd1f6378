/*
 * Turns requested paths into absolute ones, either on the text alone (standardizePath) or by
 * following each symbolic link one component at a time (resolvePath), and builds the area's roots
 * from resolved folders. locate resolves a path and matches it against the roots in order, taking
 * the first root it equals or lies below; confine and open both work from that Place.
 * forCurrentUser works out the roots once per process from the home folder, the user's media
 * folders and a private TMPDIR.
 */
#include "host/services/files/BrowsableArea.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>

#include "host/base/HostSupportPaths.h"
#include "host/base/ProcessUser.h"

namespace zelto {

namespace {

// As the kernel: a path that needs more link hops than this is refused.
constexpr int kMaxLinkHops = 40;

// Splits on '/' and drops empty components, so "//a///b/" gives "a", "b"; a deque lets resolvePath
// put a link target's parts in front of those still to walk.
std::deque<std::string> componentsOf(const std::string& path) {
    std::deque<std::string> out;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t next = path.find('/', i);
        if (next == std::string::npos)
            next = path.size();
        if (next > i)
            out.emplace_back(path.substr(i, next - i));
        i = next + 1;
    }
    return out;
}

std::string joined(const std::vector<std::string>& stack) {
    // An empty stack stands for the root itself, hence "/" rather than "".
    if (stack.empty())
        return "/";
    std::string out;
    for (const auto& c : stack)
        out += "/" + c;
    return out;
}

// `path` when it is absolute; else below the working folder (or "/" when that is unknown).
std::string absoluteFromWorkingFolder(const std::string& path) {
    if (!path.empty() && path[0] == '/')
        return path;
    // With a null buffer getcwd allocates the result, which is freed below; when it fails the path
    // is placed under "/".
    char* cwd = ::getcwd(nullptr, 0);
    std::string absolute = std::string(cwd ? cwd : "/") + "/" + path;
    std::free(cwd);
    return absolute;
}

} // namespace

std::optional<std::string> privateTemporaryFolder(const char* tmpdir, uid_t uid) {
    if (!tmpdir || tmpdir[0] != '/')
        return std::nullopt;
    struct stat st {};
    if (::stat(tmpdir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::nullopt;
    return std::string(tmpdir);
}

std::string standardizePath(const std::string& path) {
    const std::string absolute = absoluteFromWorkingFolder(path);
    std::vector<std::string> stack;
    for (auto& c : componentsOf(absolute)) {
        if (c == ".")
            continue;
        // ".." at the root stays at the root: "/a/../.." gives "/".
        if (c == "..") {
            if (!stack.empty())
                stack.pop_back();
            continue;
        }
        stack.push_back(std::move(c));
    }
    return joined(stack);
}

std::optional<std::string> resolvePath(const std::string& path) {
    const std::string absolute = absoluteFromWorkingFolder(path);
    std::deque<std::string> pending = componentsOf(absolute);
    std::vector<std::string> stack;
    int hops = 0;
    while (!pending.empty()) {
        std::string c = std::move(pending.front());
        pending.pop_front();
        if (c == ".")
            continue;
        if (c == "..") {
            // The folders on the stack are real ones (no links), so this is the physical parent.
            if (!stack.empty())
                stack.pop_back();
            continue;
        }
        stack.push_back(std::move(c));
        const std::string here = joined(stack);
        struct stat st {};
        // lstat, not stat, so the link itself is seen; only a link costs a hop.
        if (::lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            continue; // a real entry, or one that does not exist: kept as written
        // Counts every link met along the whole path, not the nesting depth, so 41 links in total
        // fail even without a cycle.
        if (++hops > kMaxLinkHops)
            return std::nullopt;
        std::string target(PATH_MAX, '\0');
        ssize_t n = ::readlink(here.c_str(), target.data(), target.size());
        if (n < 0)
            continue; // vanished meanwhile: taken as written
        // A target that fills the whole PATH_MAX buffer may have been cut short, so it is refused
        // rather than used truncated.
        if (static_cast<std::size_t>(n) >= target.size())
            return std::nullopt;
        target.resize(static_cast<std::size_t>(n));
        // The link's name gives way to its target, which is walked before the rest: with /a/l/x
        // and l -> ../b, the stack [a] gets ".." then "b", so the walk goes on from /b and ends at
        // /b/x.
        stack.pop_back();
        if (!target.empty() && target[0] == '/')
            stack.clear();
        auto parts = componentsOf(target);
        pending.insert(pending.begin(), parts.begin(), parts.end());
    }
    return joined(stack);
}

BrowsableArea BrowsableArea::of(const std::string& home, const std::vector<std::string>& others) {
    BrowsableArea area;
    area.home = home;
    auto add = [&](const std::string& folder) {
        // A folder whose links nest too deeply is left out; a folder that does not exist still
        // becomes a root as written.
        if (auto resolved = resolvePath(folder))
            area.roots.push_back(*resolved);
    };
    add(home);
    for (const auto& folder : others)
        add(folder);
    return area;
}

const BrowsableArea& BrowsableArea::forCurrentUser() {
    // C++ runs this initializer once, even when threads call at the same time; later changes to
    // TMPDIR or the user are not seen.
    static const BrowsableArea area = [] {
        std::vector<std::string> others;
        if (auto user = processUserName()) {
            others.push_back("/media/" + *user);
            others.push_back("/run/media/" + *user);
        }
        if (auto tmp = privateTemporaryFolder(std::getenv("TMPDIR"), ::geteuid()))
            others.push_back(*tmp);
        return of(HostSupportPaths::homeFolder().string(), others);
    }();
    return area;
}

std::optional<BrowsableArea::Place> BrowsableArea::locate(const std::string& path) const {
    auto resolved = resolvePath(path);
    if (!resolved)
        return std::nullopt;
    // Roots are tried in order, so where roots nest, the first listed one becomes the Place's
    // root.
    for (const auto& root : roots) {
        if (*resolved == root)
            return Place{*resolved, root, ""};
        // The trailing slash keeps /home/ann from matching /home/anna; a root of "/" already ends
        // in one.
        const std::string prefix = root == "/" ? "/" : root + "/";
        if (resolved->compare(0, prefix.size(), prefix) == 0)
            return Place{*resolved, root, resolved->substr(prefix.size())};
    }
    return std::nullopt;
}

std::optional<std::string> BrowsableArea::confine(const std::string& path) const {
    if (auto place = locate(path))
        return place->resolved;
    return std::nullopt;
}

BeneathResult BrowsableArea::open(const Place& place, int flags) {
    return openBeneath(place.root, place.relative, flags);
}

} // namespace zelto
