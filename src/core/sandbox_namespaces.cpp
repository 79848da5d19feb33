/*
 * Finds which process holds a given socket among those running in recorded user namespaces or in
 * namespaces nested below them. A caller records a namespace through a running process and takes
 * it off the list by the number it got back. A search walks /proc and judges each process by its
 * namespace first, and only then by its open descriptors. The list is guarded by the registry's
 * mutex, and an atomic count beside it lets a search end at once when nothing is recorded.
 */
#include "core/sandbox_namespaces.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

namespace velmora::sandbox_namespaces {

namespace {

struct Recorded {
    ino_t ns;
    int fd;  // held open so that the number is not given to another namespace
};

struct Registry {
    std::mutex mu;
    // Guarded by mu. A namespace added twice stands here twice, and each removal drops one entry.
    std::vector<Recorded> list;
    // Changed together with the list under mu, but read without the lock.
    std::atomic<int> count{0};
};
Registry& registry() {
    static Registry r;
    return r;
}

bool recorded(ino_t ns) {
    std::lock_guard lock(registry().mu);
    const auto& l = registry().list;
    return std::any_of(l.begin(), l.end(), [ns](const Recorded& r) { return r.ns == ns; });
}

// The number in a namespace link's "user:[N]" or a descriptor link's "socket:[N]".
unsigned long link_number(const char* text, std::string_view prefix) {
    std::string_view s(text);
    if (!s.starts_with(prefix) || !s.ends_with(']')) return 0;
    s.remove_prefix(prefix.size());
    s.remove_suffix(1);
    // Stays 0 when no digits can be read, so 0 means "no number" to the callers.
    unsigned long n = 0;
    std::from_chars(s.data(), s.data() + s.size(), n);
    return n;
}

ino_t own_namespace() {
    // Asked once and kept for the life of the process; 0 when the stat fails.
    static const ino_t own = [] {
        struct stat st {};
        return ::stat("/proc/self/ns/user", &st) == 0 ? st.st_ino : 0;
    }();
    return own;
}

// Whether the user namespace of the process behind `pid_dir` (an open /proc/N)
// is a recorded one or lies below one.
bool inside(int pid_dir) {
    char link[64];
    // readlinkat writes no terminator, so one byte is kept back for it.
    const auto n = ::readlinkat(pid_dir, "ns/user", link, sizeof link - 1);
    if (n <= 0) return false;
    link[n] = '\0';
    const ino_t ns = link_number(link, "user:[");
    // Processes in the program's own namespace leave here after a single readlink, without the
    // walk up the parents.
    if (ns == 0 || ns == own_namespace()) return false;
    if (recorded(ns)) return true;
    // A namespace the command made itself: one of its ancestors is ours.
    int fd = ::openat(pid_dir, "ns/user", O_RDONLY | O_CLOEXEC);
    for (int depth = 0; fd >= 0 && depth < 32; ++depth) {
        // Gives a new descriptor for the parent namespace, or fails when there is none within
        // reach. The child's descriptor is closed either way, so one at most is open at a time.
        const int parent = ::ioctl(fd, NS_GET_PARENT);
        ::close(fd);
        fd = parent;
        if (fd < 0) break;
        struct stat st {};
        // Reaching the program's own namespace ends the climb: the process is then not below a
        // recorded one.
        if (::fstat(fd, &st) != 0 || st.st_ino == own_namespace()) break;
        if (recorded(st.st_ino)) {
            ::close(fd);
            return true;
        }
    }
    // Still open after the break above or when the depth limit is reached.
    if (fd >= 0) ::close(fd);
    return false;
}

bool holds(int pid_dir, unsigned long socket) {
    const int fds = ::openat(pid_dir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0) return false;
    // On success the stream owns fds and closedir closes it; on failure it must be closed by hand.
    DIR* dir = ::fdopendir(fds);
    if (!dir) {
        ::close(fds);
        return false;
    }
    bool found = false;
    while (auto* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        char link[64];
        const auto n = ::readlinkat(fds, e->d_name, link, sizeof link - 1);
        if (n <= 0) continue;
        link[n] = '\0';
        // "socket:[4711]" gives 4711. Links to files or pipes give 0, which matches nothing as
        // long as socket is not 0.
        if (link_number(link, "socket:[") == socket) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

}  // namespace

ino_t add(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/ns/user", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st {};
    // The number is read from the open descriptor, not from the path again, so both belong to the
    // same namespace even if the process ends meanwhile.
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return 0;
    }
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.list.push_back({st.st_ino, fd});
    r.count.fetch_add(1);
    return st.st_ino;
}

void remove(ino_t ns) {
    if (ns == 0) return;
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = std::find_if(r.list.begin(), r.list.end(), [ns](const Recorded& x) { return x.ns == ns; });
    if (it == r.list.end()) return;
    ::close(it->fd);
    r.list.erase(it);
    r.count.fetch_sub(1);
}

bool any() { return registry().count.load(std::memory_order_relaxed) > 0; }

std::optional<pid_t> socket_holder_inside(unsigned long socket) {
    // 0 is what link_number gives for a link that is no socket, so it would match nearly every
    // process.
    if (socket == 0 || !any()) return std::nullopt;
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return std::nullopt;
    DIR* dir = ::fdopendir(proc);
    if (!dir) {
        ::close(proc);
        return std::nullopt;
    }
    std::optional<pid_t> found;
    while (auto* e = ::readdir(dir)) {
        int pid = 0;
        const auto* end = e->d_name + std::strlen(e->d_name);
        // Takes only names that are a whole positive number: "self" fails at once, and "12ab"
        // because p stops before the end.
        if (auto [p, ec] = std::from_chars(e->d_name, end, pid); ec != std::errc() || p != end || pid <= 0) continue;
        const int pid_dir = ::openat(proc, e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (pid_dir < 0) continue;
        // The namespace test comes first as the cheaper one: it spares walking the descriptors of
        // unrelated processes.
        const bool hit = inside(pid_dir) && holds(pid_dir, socket);
        ::close(pid_dir);
        if (hit) {
            found = pid;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

}  // namespace velmora::sandbox_namespaces
