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
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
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

// The /proc of the program's own PID namespace, open for the program's life.
int proc_dir() {
    static const int fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd;
}

ino_t own_namespace() {
    static const ino_t own = [] {
        struct stat st {};
        return ::stat("/proc/self/ns/user", &st) == 0 ? st.st_ino : 0;
    }();
    return own;
}

// Whether the user namespace at `path` below `at` (a process's "ns/user") is
// a recorded one or lies below one; nothing when it cannot be read (the
// process has ended).
std::optional<bool> inside_ns(int at, const char* path) {
    char link[64];
    const auto n = ::readlinkat(at, path, link, sizeof link - 1);
    if (n <= 0) return std::nullopt;
    link[n] = '\0';
    const ino_t ns = link_number(link, "user:[");
    if (ns == 0 || ns == own_namespace()) return false;
    if (recorded(ns)) return true;
    // A namespace the command made itself: one of its ancestors is ours.
    int fd = ::openat(at, path, O_RDONLY | O_CLOEXEC);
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

// Whether process `pid` (its /proc entry's name) is inside.
bool inside(int proc, const char* pid) {
    char path[48];
    std::snprintf(path, sizeof path, "%s/ns/user", pid);
    return inside_ns(proc, path).value_or(false);
}

// Whether the process whose /proc folder is `dir` is alive and outside every sandbox.
bool outside_at(int dir) { return inside_ns(dir, "ns/user") == false; }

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
    const int proc = proc_dir();
    if (proc < 0) return std::nullopt;
    // Most processes are told apart by one link read: they share the program's namespace.
    return scan(proc, socket, true, inside);
}

namespace {

// A process outside that held the sockets of earlier connections: a client
// makes its connections one after another, so it is looked at before any
// search. Its /proc folder is held open: once the process has ended, every
// read through it fails, also when its pid is given to another process.
struct Holder {
    Holder(pid_t pid, int dir, int fds) : pid(pid), dir(dir), fds(fds) {}
    ~Holder() {
        ::close(dir);
        ::close(fds);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    pid_t pid;
    int dir;
    // Its "fd" folder, so that a look at one descriptor walks one name.
    int fds;
    // Guarded by the cache's lock: the sockets found here whose connections
    // are open, with their descriptor numbers, and the numbers of those whose
    // connections have ended since, in the order they ended, with when. A
    // client that closes a connection and makes the next gets the number it
    // just freed, and the listener takes connections in the order they came.
    std::vector<std::pair<unsigned long, int>> open;
    std::vector<std::pair<int, std::chrono::steady_clock::time_point>> freed;
    // Sockets seen at numbers looked at for others, not yet asked for, the last seen last.
    std::vector<std::pair<unsigned long, int>> seen;
};

constexpr std::size_t kHolders = 8;
constexpr std::size_t kOpenKept = 256;
constexpr std::size_t kFreedKept = 256;
constexpr std::size_t kSeenKept = 256;
// A number freed this long ago that no connection has taken since is not looked at first.
constexpr auto kFreedFor = std::chrono::milliseconds(200);

struct Holders {
    std::mutex mu;
    std::vector<std::shared_ptr<Holder>> list;  // the last to hold one first
};
Holders& holders() {
    static Holders h;
    return h;
}

// The socket descriptor `fd` in the /proc "fd" folder `fds` is, or 0.
unsigned long socket_at(int fds, int fd) {
    char name[16];
    std::to_chars_result end = std::to_chars(name, name + sizeof name - 1, fd);
    *end.ptr = '\0';
    char link[64];
    const auto n = ::readlinkat(fds, name, link, sizeof link - 1);
    if (n <= 0) return 0;
    link[n] = '\0';
    return link_number(link, "socket:[");
}

// The sockets seen at the numbers looked at on the way (0: none there): the
// next connections' from the same client, most often.
using Seen = std::vector<std::pair<unsigned long, int>>;

// The number of the descriptor in the /proc "fd" folder `dir` that is the socket,
// looked for at the numbers `first` and then through the whole table (whose
// listing costs more than all the rest), the highest numbers first (the
// newest, in a client that opened its other descriptors before).
std::optional<int> holder_fd(int dir, unsigned long socket, const std::vector<int>& first, Seen* seen = nullptr) {
    for (int fd : first) {
        const auto at = socket_at(dir, fd);
        if (at == socket) return fd;
        if (seen) seen->emplace_back(at, fd);
    }
    const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return std::nullopt;
    std::vector<int> numbers;
    if (DIR* list = ::fdopendir(listed)) {
        while (auto* e = ::readdir(list)) {
            int fd = 0;
            const auto* end = e->d_name + std::strlen(e->d_name);
            if (auto [p, ec] = std::from_chars(e->d_name, end, fd); ec == std::errc() && p == end) numbers.push_back(fd);
        }
        ::closedir(list);
    } else {
        ::close(listed);
        return std::nullopt;
    }
    std::sort(numbers.begin(), numbers.end(), std::greater<>());
    for (int fd : numbers) {
        if (std::find(first.begin(), first.end(), fd) == first.end() && socket_at(dir, fd) == socket) return fd;
    }
    return std::nullopt;
}

void note_open(Holder& h, unsigned long socket, int fd) {
    std::erase_if(h.freed, [fd](const auto& f) { return f.first == fd; });
    std::erase_if(h.seen, [fd](const auto& x) { return x.second == fd; });
    if (h.open.size() >= kOpenKept) h.open.erase(h.open.begin());
    h.open.emplace_back(socket, fd);
}

// A cached holder outside, judged again each time (it may have joined a
// sandbox's namespace since), that holds the socket now.
bool held_by_cached(unsigned long socket) {
    std::vector<std::shared_ptr<Holder>> list;
    {
        std::lock_guard lock(holders().mu);
        list = holders().list;
    }
    for (const auto& h : list) {
        // Where the socket was seen, then the numbers freed, the first freed first.
        std::vector<int> first;
        {
            std::lock_guard lock(holders().mu);
            auto it = std::find_if(h->seen.begin(), h->seen.end(), [socket](const auto& x) { return x.first == socket; });
            if (it != h->seen.end()) {
                first.push_back(it->second);
                h->seen.erase(it);
            }
            const auto since = std::chrono::steady_clock::now() - kFreedFor;
            std::erase_if(h->freed, [since](const auto& f) { return f.second < since; });
            for (const auto& f : h->freed) first.push_back(f.first);
        }
        if (!outside_at(h->dir)) {
            std::lock_guard lock(holders().mu);
            std::erase(holders().list, h);
            continue;
        }
        Seen seen;
        const auto fd = holder_fd(h->fds, socket, first, &seen);
        {
            std::lock_guard lock(holders().mu);
            for (const auto& s : seen) {
                if (s.first == 0) {
                    // Not taken again yet: the numbers freed after it are looked at before it.
                    auto it = std::find_if(h->freed.begin(), h->freed.end(), [&s](const auto& f) { return f.first == s.second; });
                    if (it != h->freed.end()) std::rotate(it, it + 1, h->freed.end());
                    continue;
                }
                std::erase_if(h->seen, [&s](const auto& x) { return x.second == s.second; });
                if (h->seen.size() >= kSeenKept) h->seen.erase(h->seen.begin());
                h->seen.push_back(s);
            }
        }
        if (fd) {
            std::lock_guard lock(holders().mu);
            note_open(*h, socket, *fd);
            auto& l = holders().list;
            if (auto it = std::find(l.begin(), l.end(), h); it != l.end()) std::rotate(l.begin(), it, it + 1);
            return true;
        }
    }
    return false;
}

// The first process outside every sandbox whose table holds the socket,
// looked for through the whole /proc; remembered as a holder.
bool held_outside(unsigned long socket) {
    const int proc = proc_dir();
    bool found = false;
    any_entry(proc, ".", [&](int, const char* name) {
        int pid = 0;
        const auto* end = name + std::strlen(name);
        if (auto [p, ec] = std::from_chars(name, end, pid); ec != std::errc() || p != end || pid <= 0) return false;
        // Most processes are told apart by one link read: they share the program's namespace.
        const int dir = ::openat(proc, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return false;
        const int fds = outside_at(dir) ? ::openat(dir, "fd", O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
        const auto fd = fds >= 0 ? holder_fd(fds, socket, {}) : std::nullopt;
        if (!fd) {
            if (fds >= 0) ::close(fds);
            ::close(dir);
            return false;
        }
        auto h = std::make_shared<Holder>(pid, dir, fds);
        std::lock_guard lock(holders().mu);
        auto& l = holders().list;
        std::erase_if(l, [pid](const auto& x) { return x->pid == pid; });
        note_open(*h, socket, *fd);
        l.insert(l.begin(), std::move(h));
        if (l.size() > kHolders) l.pop_back();
        found = true;
        return true;
    });
    return found;
}

}  // namespace

bool caller_inside(unsigned long socket) {
    if (!any()) return false;
    if (socket == 0 || proc_dir() < 0) return true;
    // A holder outside settles it: a sandbox can hand its socket to no
    // process outside that did not ask for it.
    if (held_by_cached(socket)) return false;
    if (socket_holder_inside(socket)) return true;
    return !held_outside(socket);
}

void connection_ended(unsigned long socket) {
    std::lock_guard lock(holders().mu);
    for (const auto& h : holders().list) {
        auto it = std::find_if(h->open.begin(), h->open.end(), [socket](const auto& o) { return o.first == socket; });
        if (it == h->open.end()) continue;
        const int fd = it->second;
        h->open.erase(it);
        std::erase_if(h->freed, [fd](const auto& f) { return f.first == fd; });
        if (h->freed.size() >= kFreedKept) h->freed.erase(h->freed.begin());
        h->freed.emplace_back(fd, std::chrono::steady_clock::now());
        return;
    }
}

}  // namespace velmora::sandbox_namespaces
