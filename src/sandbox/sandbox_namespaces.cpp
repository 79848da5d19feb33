#include "sandbox/sandbox_namespaces.hpp"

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
    int fd;    // held open so that the number is not given to another namespace
    int proc;  // the sandbox's own /proc, or -1
};

struct Registry {
    std::mutex mu;
    std::vector<Recorded> list;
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
    unsigned long n = 0;
    std::from_chars(s.data(), s.data() + s.size(), n);
    return n;
}

ino_t own_namespace() {
    static const ino_t own = [] {
        struct stat st {};
        return ::stat("/proc/self/ns/user", &st) == 0 ? st.st_ino : 0;
    }();
    return own;
}

// Whether the user namespace of process `pid` (its /proc entry's name) is a
// recorded one or lies below one.
bool inside(int proc, const char* pid) {
    char path[48];
    std::snprintf(path, sizeof path, "%s/ns/user", pid);
    char link[64];
    const auto n = ::readlinkat(proc, path, link, sizeof link - 1);
    if (n <= 0) return false;
    link[n] = '\0';
    const ino_t ns = link_number(link, "user:[");
    if (ns == 0 || ns == own_namespace()) return false;
    if (recorded(ns)) return true;
    // A namespace the command made itself: one of its ancestors is ours.
    int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
    for (int depth = 0; fd >= 0 && depth < 32; ++depth) {
        const int parent = ::ioctl(fd, NS_GET_PARENT);
        ::close(fd);
        fd = parent;
        if (fd < 0) break;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_ino == own_namespace()) break;
        if (recorded(st.st_ino)) {
            ::close(fd);
            return true;
        }
    }
    if (fd >= 0) ::close(fd);
    return false;
}

// Calls `found(folder, name)` for each entry of the folder `path` below `at`
// but "." and "..", until it answers true; whether one did.
template <class Found>
bool any_entry(int at, const char* path, Found found) {
    const int fd = ::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* list = ::fdopendir(fd);
    if (!list) {
        ::close(fd);
        return false;
    }
    bool hit = false;
    while (auto* e = ::readdir(list)) {
        if (e->d_name[0] != '.' && found(fd, e->d_name)) {
            hit = true;
            break;
        }
    }
    ::closedir(list);
    return hit;
}

// Whether the descriptor table listed at `dir` (a /proc "fd" folder) holds the socket.
bool table_holds(int proc, const char* dir, unsigned long socket) {
    return any_entry(proc, dir, [socket](int fds, const char* name) {
        char link[64];
        const auto n = ::readlinkat(fds, name, link, sizeof link - 1);
        if (n <= 0) return false;
        link[n] = '\0';
        return link_number(link, "socket:[") == socket;
    });
}

// Whether process `pid` holds the socket; with `threads`, in the table of a
// thread that unshared its descriptors too.
bool holds(int proc, const char* pid, unsigned long socket, bool threads) {
    char path[64];
    std::snprintf(path, sizeof path, "%s/fd", pid);
    if (table_holds(proc, path, socket)) return true;
    if (!threads) return false;
    std::snprintf(path, sizeof path, "%s/task", pid);
    return any_entry(proc, path, [&](int, const char* tid) {
        if (std::strcmp(tid, pid) == 0) return false;
        char fds[64];
        std::snprintf(fds, sizeof fds, "%s/task/%.20s/fd", pid, tid);
        return table_holds(proc, fds, socket);
    });
}

}  // namespace

ino_t add(pid_t pid, int proc) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/ns/user", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        const int e = errno;
        for (int f : {fd, proc}) {
            if (f >= 0) ::close(f);
        }
        errno = e;
        return 0;
    }
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.list.push_back({st.st_ino, fd, proc});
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
    if (it->proc >= 0) ::close(it->proc);
    r.list.erase(it);
    r.count.fetch_sub(1);
}

bool any() { return registry().count.load(std::memory_order_relaxed) > 0; }

namespace {

// The processes listed by the /proc open as `proc`: the first whose
// descriptors hold the socket; `check` tells whether one is to be looked at.
template <class Check>
std::optional<pid_t> scan(int proc, unsigned long socket, bool threads, Check check) {
    std::optional<pid_t> found;
    any_entry(proc, ".", [&](int, const char* name) {
        int pid = 0;
        const auto* end = name + std::strlen(name);
        if (auto [p, ec] = std::from_chars(name, end, pid); ec != std::errc() || p != end || pid <= 0) return false;
        if (!check(proc, name) || !holds(proc, name, socket, threads)) return false;
        found = pid;
        return true;
    });
    return found;
}

}  // namespace

std::optional<pid_t> socket_holder_inside(unsigned long socket) {
    if (socket == 0 || !any()) return std::nullopt;
    {
        // Each sandbox's own /proc lists its processes alone, and those of the
        // namespaces made inside it: a handful to look at, not the machine's,
        // so every thread's table is looked at too.
        auto& r = registry();
        std::lock_guard lock(r.mu);
        bool all_listed = true;
        for (const auto& rec : r.list) {
            if (rec.proc < 0) {
                all_listed = false;
                continue;
            }
            if (auto pid = scan(rec.proc, socket, true, [](int, const char*) { return true; })) return pid;
        }
        if (all_listed) return std::nullopt;
    }
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return std::nullopt;
    // Most processes are told apart by one link read: they share the program's namespace.
    auto found = scan(proc, socket, true, inside);
    ::close(proc);
    return found;
}

namespace {

// The processes outside that held the last connections: a client makes its
// connections one after another, so these are looked at before any search.
struct Recent {
    std::mutex mu;
    std::vector<pid_t> pids;
};
Recent& recent() {
    static Recent r;
    return r;
}

bool outside(int proc, const char* pid) { return !inside(proc, pid); }

// A recent holder outside that holds the socket now, judged again each time
// (a pid may have been given to a sandbox's process since).
bool held_by_recent(int proc, unsigned long socket) {
    std::vector<pid_t> pids;
    {
        std::lock_guard lock(recent().mu);
        pids = recent().pids;
    }
    for (pid_t pid : pids) {
        char name[16];
        std::snprintf(name, sizeof name, "%d", static_cast<int>(pid));
        if (outside(proc, name) && holds(proc, name, socket, false)) return true;
    }
    return false;
}

void note_recent(pid_t pid) {
    auto& r = recent();
    std::lock_guard lock(r.mu);
    std::erase(r.pids, pid);
    r.pids.insert(r.pids.begin(), pid);
    if (r.pids.size() > 8) r.pids.pop_back();
}

}  // namespace

bool caller_inside(unsigned long socket) {
    if (!any()) return false;
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return true;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{proc};
    // A holder outside settles it: a sandbox can hand its socket to no
    // process outside that did not ask for it.
    if (socket != 0 && held_by_recent(proc, socket)) return false;
    if (socket == 0 || socket_holder_inside(socket)) return true;
    if (auto pid = scan(proc, socket, false, outside)) {
        note_recent(*pid);
        return false;
    }
    return true;
}

}  // namespace velmora::sandbox_namespaces
