#include "sandbox/sandbox_namespaces.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <linux/nsfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/own_listener.hpp"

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

// Whether the process whose /proc folder is `dir` is alive and outside every sandbox.
bool outside_at(int dir) { return inside_ns(dir, "ns/user") == false; }

// Calls `found(folder, name)` (or `found(folder, name, inode)`) for each
// entry of the folder `path` below `at` but "." and "..", until it answers
// true; whether one did.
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
    const auto found_at = [&](const dirent& e) {
        if constexpr (std::is_invocable_v<Found, int, const char*, ino_t>) return found(fd, e.d_name, e.d_ino);
        else return found(fd, e.d_name);
    };
    while (auto* e = ::readdir(list)) {
        if (e->d_name[0] != '.' && found_at(*e)) {
            hit = true;
            break;
        }
    }
    ::closedir(list);
    return hit;
}

// Every process's number in the program's /proc, with the inode of its
// folder as the listing gives it.
std::vector<std::pair<int, ino_t>> listed_processes() {
    std::vector<std::pair<int, ino_t>> pids;
    any_entry(proc_dir(), ".", [&](int, const char* name, ino_t ino) {
        int pid = 0;
        const auto* end = name + std::strlen(name);
        if (auto [p, ec] = std::from_chars(name, end, pid); ec == std::errc() && p == end && pid > 0) {
            pids.emplace_back(pid, ino);
        }
        return false;
    });
    return pids;
}

// The processes not known to be inside a sandbox as the last listing found
// them. A listing costs about a microsecond for each process the sandboxes
// hold, so a client alive then is looked for here first; the first sandbox
// to start lists them before its command makes any.
struct KnownOutside {
    std::mutex mu;
    std::vector<std::pair<int, ino_t>> pids;
};
KnownOutside& known_outside() {
    static KnownOutside k;
    return k;
}
constexpr std::size_t kKnownOutsideKept = std::size_t(1) << 16;

void keep_outside(std::vector<std::pair<int, ino_t>> pids) {
    if (pids.size() > kKnownOutsideKept) pids.resize(kKnownOutsideKept);
    auto& k = known_outside();
    std::lock_guard lock(k.mu);
    k.pids = std::move(pids);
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
    bool first = false;
    {
        std::lock_guard lock(r.mu);
        first = r.list.empty();
        r.list.push_back({st.st_ino, fd, proc});
        r.count.fetch_add(1);
    }
    // Only this sandbox's first process is inside yet: the listing is the machine's own processes.
    if (first) keep_outside(listed_processes());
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

// The sockets of one batch of questions that are still unanswered.
struct Wanted {
    Wanted(std::span<const unsigned long> sockets, std::span<std::optional<Caller>> out, const Answered& answered)
        : sockets(sockets), out(out), answered(answered), left(0) {
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            if (out[i]) continue;
            ++left;
            if (sockets[i] != 0) order.emplace_back(sockets[i], static_cast<int>(i));
        }
        std::sort(order.begin(), order.end());
    }
    std::span<const unsigned long> sockets;
    std::span<std::optional<Caller>> out;
    const Answered& answered;
    // The unanswered sockets by number: a batch may hold thousands.
    std::vector<std::pair<unsigned long, int>> order;
    std::size_t left;
    void settle(int i, Caller caller) {
        out[i] = caller;
        --left;
        answered(static_cast<std::size_t>(i), caller);
    }
    // Where the unanswered socket `at` is in the batch, or -1.
    int find(unsigned long at) const {
        if (at == 0) return -1;
        auto it = std::lower_bound(order.begin(), order.end(), std::pair<unsigned long, int>(at, -1));
        for (; it != order.end() && it->first == at; ++it) {
            if (!out[it->second]) return it->second;
        }
        return -1;
    }
    bool done() const { return left == 0; }
};

// Whether descriptor `fd` of the /proc "fd" folder `fds` is a TCP socket: the
// caller's socket is one, so another kind carrying its number is another socket.
bool tcp_at(int fds, int fd) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d/%d", fds, fd);
    char name[32];
    const auto n = ::getxattr(path, "system.sockprotoname", name, sizeof name - 1);
    if (n <= 0) return false;
    name[n] = '\0';
    return std::strcmp(name, "TCP") == 0 || std::strcmp(name, "TCPv6") == 0;
}

// Looks for the wanted sockets in the /proc "fd" folder `dir`: at the numbers
// `first`, then through the whole table (whose listing costs more than all
// the rest), the highest numbers first (the newest, in a client that opened
// its other descriptors before), until none is left. `found(index, fd)` for
// each; the sockets met at `first` that are not wanted go to `seen`. False
// when the table cannot be listed.
template <class Found>
bool look_in_table(int dir, Wanted& wanted, const std::vector<int>& first, Seen* seen, Found found) {
    for (int fd : first) {
        const auto at = socket_at(dir, fd);
        if (const int i = wanted.find(at); i >= 0) found(i, fd);
        else if (seen) seen->emplace_back(at, fd);
    }
    if (wanted.done()) return true;
    const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return false;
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
        return false;
    }
    std::sort(numbers.begin(), numbers.end(), std::greater<>());
    for (int fd : numbers) {
        if (std::find(first.begin(), first.end(), fd) != first.end()) continue;
        if (const int i = wanted.find(socket_at(dir, fd)); i >= 0) {
            found(i, fd);
            if (wanted.done()) break;
        }
    }
    return true;
}

// Whether the holder's TCP socket at `fd`, carrying the caller's number, is
// another than the caller's: connected elsewhere than to this listener. Told
// by a copy of the descriptor where the kernel gives one; where it does not
// (a ptrace policy, a holder gone), the listener's own connections alone tell.
bool held_elsewhere(const Holder& h, int fd, unsigned long socket) {
    // The holder may have been found by a thread's number: asked as a thread then.
    constexpr unsigned kPidfdThread = O_EXCL;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, h.pid, 0));
    if (pidfd < 0) pidfd = static_cast<int>(::syscall(SYS_pidfd_open, h.pid, kPidfdThread));
    if (pidfd < 0) return false;
    const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
    const int copy_error = errno;
    ::close(pidfd);
    if (copy < 0) {
        if (copy_error == EPERM) {
            static std::once_flag said;
            std::call_once(said, [] {
                spdlog::warn("[web] the kernel refuses copies of a caller's descriptors (a ptrace policy): a socket "
                             "number shared with another socket of its holder is told by this program's own "
                             "connections alone");
            });
        }
        return false;
    }
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    const bool connected = ::getpeername(copy, reinterpret_cast<sockaddr*>(&peer), &size) == 0;
    ::close(copy);
    // The table read again: the process that had the pid when the copy was
    // taken is the one that still holds the number there.
    if (socket_at(h.fds, fd) != socket) return false;
    return !connected || !own_listener::reaches(reinterpret_cast<const sockaddr*>(&peer));
}

void note_open(Holder& h, unsigned long socket, int fd) {
    std::erase_if(h.freed, [fd](const auto& f) { return f.first == fd; });
    std::erase_if(h.seen, [fd](const auto& x) { return x.second == fd; });
    if (h.open.size() >= kOpenKept) h.open.erase(h.open.begin());
    h.open.emplace_back(socket, fd);
}

// A wanted socket found in an outside holder's table at `fd`: served in full
// where no other kind of socket is there under its number and no other live
// connection carries it, and then noted as the holder's open connection.
// Whether it was.
bool take(Holder& h, int i, int fd, Wanted& wanted, const SharedNumbers& shared) {
    const auto socket = wanted.sockets[i];
    if (!tcp_at(h.fds, fd) || shared(socket) || held_elsewhere(h, fd, socket)) {
        wanted.settle(i, Caller::shared_number);
        return false;
    }
    {
        std::lock_guard lock(holders().mu);
        note_open(h, socket, fd);
    }
    wanted.settle(i, Caller::outside);
    return true;
}

// Processes inside whose tables may be looked at for the log's words, and the
// reads (descriptor links, threads compared) that look may take in all.
constexpr std::size_t kInsideKept = 4096;
constexpr int kInsideBound = 4096;
// Processes outside whose descriptors could not be read, kept to be named.
constexpr std::size_t kUnreadableKept = 16;
// The last process numbers given, looked at before the rest.
constexpr int kRecent = 64;

// The last process number given in the program's PID namespace, or 0.
int last_pid() {
    const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[16];
    const auto n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    int pid = 0;
    if (n > 0) std::from_chars(text, text + n, pid);
    return pid;
}

// Looks for the wanted sockets in the tables of the processes `pids` (inside
// a sandbox), a thread's own only where it is not its process's, answering
// those found `inside`; true when the bound ran out first.
bool look_inside(const std::vector<pid_t>& pids, Wanted& wanted) {
    const int proc = proc_dir();
    int budget = kInsideBound;
    const auto over = [&] { return budget <= 0 || wanted.done(); };
    const auto walk = [&](const char* path) {
        any_entry(proc, path, [&](int fds, const char* name) {
            --budget;
            char link[64];
            const auto n = ::readlinkat(fds, name, link, sizeof link - 1);
            if (n > 0) {
                link[n] = '\0';
                if (const int i = wanted.find(link_number(link, "socket:[")); i >= 0) wanted.settle(i, Caller::inside);
            }
            return over();
        });
    };
    for (const pid_t pid : pids) {
        if (over()) break;
        char path[64];
        std::snprintf(path, sizeof path, "%d/fd", static_cast<int>(pid));
        walk(path);
        std::snprintf(path, sizeof path, "%d/task", static_cast<int>(pid));
        any_entry(proc, path, [&](int, const char* name) {
            if (over()) return true;
            --budget;
            const int tid = std::atoi(name);
            if (tid == pid) return false;
            // The kernel tells a thread that shares its process's table: read once.
            if (::syscall(SYS_kcmp, pid, tid, KCMP_FILES, 0, 0) == 0) return false;
            char fds[64];
            std::snprintf(fds, sizeof fds, "%d/task/%d/fd", static_cast<int>(pid), tid);
            walk(fds);
            return over();
        });
    }
    return !wanted.done() && budget <= 0;
}

// How deep in PID namespaces the process whose /proc status is `path` below `at` is, or 0.
int pid_depth(int at, const char* path) {
    const int fd = ::openat(at, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[2048];
    const auto n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    const char* line = std::strstr(text, "\nNSpid:");
    if (!line) return 0;
    int depth = 0;
    for (const char* p = line + 7; *p && *p != '\n'; ++p) {
        if (*p != ' ' && *p != '\t' && (p[-1] == ' ' || p[-1] == '\t' || p[-1] == ':')) ++depth;
    }
    return depth;
}

// Whether one of `pids`, whose tables could not be read, is outside every
// sandbox: in the program's own PID namespace, where no sandbox's process is.
bool unreadable_outside(const std::vector<pid_t>& pids) {
    static const int own = pid_depth(AT_FDCWD, "/proc/self/status");
    return std::any_of(pids.begin(), pids.end(), [](pid_t pid) {
        char path[48];
        std::snprintf(path, sizeof path, "%d/status", static_cast<int>(pid));
        return own > 0 && pid_depth(proc_dir(), path) == own;
    });
}

}  // namespace

const char* caller_text(Caller caller) {
    switch (caller) {
        case Caller::outside: return "a process outside the assistant's sandboxes";
        case Caller::inside: return "a process inside the assistant's sandbox";
        case Caller::shared_number: return "a socket whose inode number another live socket carries too";
        case Caller::unreadable:
            return "a process whose descriptors cannot be read (one of this user's, outside the assistant's sandboxes, "
                   "is not dumpable)";
        case Caller::unheld: return "a socket that no process holds (in flight between processes, or closed)";
        default: return "a process not found before the look into the assistant's sandboxes reached its bound";
    }
}

void judge_remembered(std::span<const unsigned long> sockets, std::span<std::optional<Caller>> out,
                      const SharedNumbers& shared, const Answered& answered) {
    Wanted wanted(sockets, out, answered);
    std::vector<std::shared_ptr<Holder>> list;
    {
        std::lock_guard lock(holders().mu);
        list = holders().list;
    }
    for (const auto& h : list) {
        if (wanted.done()) break;
        // Where the sockets were seen, then the numbers freed, the first freed first.
        std::vector<int> first;
        {
            std::lock_guard lock(holders().mu);
            for (std::size_t i = 0; i < sockets.size(); ++i) {
                if (out[i]) continue;
                auto it = std::find_if(h->seen.begin(), h->seen.end(), [&](const auto& x) { return x.first == sockets[i]; });
                if (it == h->seen.end()) continue;
                first.push_back(it->second);
                h->seen.erase(it);
            }
            const auto since = std::chrono::steady_clock::now() - kFreedFor;
            std::erase_if(h->freed, [since](const auto& f) { return f.second < since; });
            for (const auto& f : h->freed) first.push_back(f.first);
        }
        // Judged again each time: it may have joined a sandbox's namespace since.
        if (!outside_at(h->dir)) {
            std::lock_guard lock(holders().mu);
            std::erase(holders().list, h);
            continue;
        }
        Seen seen;
        bool held = false;
        look_in_table(h->fds, wanted, first, &seen, [&](int i, int fd) { held |= take(*h, i, fd, wanted, shared); });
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
        if (held) {
            auto& l = holders().list;
            if (auto it = std::find(l.begin(), l.end(), h); it != l.end()) std::rotate(l.begin(), it, it + 1);
        }
    }
}

namespace {

// The processes the walks found inside a sandbox, by number, with the inode
// of their /proc folder as the listing gives it: a process inside never
// leaves, and a number given to another process comes with another folder,
// so a walk passes them again with no read. Only the walks' one thread uses it.
std::unordered_map<int, ino_t>& inside_seen() {
    static std::unordered_map<int, ino_t> seen;
    return seen;
}
constexpr std::size_t kInsideSeenKept = std::size_t(1) << 16;

}  // namespace

void judge_rest(std::span<const unsigned long> sockets, std::span<std::optional<Caller>> out,
                const SharedNumbers& shared, const Answered& answered) {
    Wanted wanted(sockets, out, answered);
    if (wanted.done()) return;
    std::vector<pid_t> inside, unreadable;
    bool inside_cut = false;
    const int proc = proc_dir();
    auto& seen = inside_seen();
    const auto note_inside = [&](int pid) {
        if (inside.size() < kInsideKept) inside.push_back(pid);
        else inside_cut = true;
    };
    // Whether process `pid` (whose /proc folder's inode is `ino`, 0 when not
    // listed) holds any, looked at once.
    static const int self = ::getpid();
    const auto look_at = [&](int pid, ino_t ino) {
        // The program holds the listener's ends of its connections, never a caller's.
        if (pid == self) return;
        if (ino != 0) {
            if (const auto it = seen.find(pid); it != seen.end() && it->second == ino) {
                note_inside(pid);
                return;
            }
        }
        char name[32];
        const auto digits = std::to_chars(name, name + 12, pid).ptr;
        std::memcpy(digits, "/ns/user", sizeof "/ns/user");
        // Every process is told apart by one link read through its number,
        // a sandbox's as cheaply as any: only those outside are opened.
        errno = 0;
        auto in = inside_ns(proc, name);
        int dir = -1;
        if (in == false) {
            *digits = '\0';
            dir = ::openat(proc, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (dir < 0) return;
            // Asked again through the folder held: the number may have been given to another process.
            errno = 0;
            in = inside_ns(dir, "ns/user");
        }
        if (!in || *in) {
            if (!in && errno == EACCES && unreadable.size() < kUnreadableKept) unreadable.push_back(pid);
            if (in && *in) {
                note_inside(pid);
                if (ino != 0 && seen.size() < kInsideSeenKept) seen[pid] = ino;
            }
            if (dir >= 0) ::close(dir);
            return;
        }
        const int fds = ::openat(dir, "fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
        std::shared_ptr<Holder> h;
        const bool listed = fds >= 0 && look_in_table(fds, wanted, {}, nullptr, [&](int i, int fd) {
            if (!h) h = std::make_shared<Holder>(pid, dir, fds);
            take(*h, i, fd, wanted, shared);
        });
        if (!listed && unreadable.size() < kUnreadableKept) unreadable.push_back(pid);
        if (!h) {
            if (fds >= 0) ::close(fds);
            ::close(dir);
            return;
        }
        std::lock_guard lock(holders().mu);
        auto& l = holders().list;
        std::erase_if(l, [pid](const auto& x) { return x->pid == pid; });
        l.insert(l.begin(), std::move(h));
        if (l.size() > kHolders) l.pop_back();
    };
    // A client seen for the first time was most often started just now: the
    // last numbers given are looked at first, each by its name, before the
    // listing of every process (which costs more than the looks).
    const int last = last_pid();
    const int recent_from = std::max(1, last - kRecent + 1);
    for (int pid = last; pid >= recent_from && !wanted.done(); --pid) look_at(pid, 0);
    const auto recent = [&](int pid) { return pid >= recent_from && pid <= last; };
    // Then those alive outside at the last listing, the last started first.
    std::unordered_set<int> looked;
    if (!wanted.done()) {
        std::vector<std::pair<int, ino_t>> known;
        {
            std::lock_guard lock(known_outside().mu);
            known = known_outside().pids;
        }
        std::sort(known.begin(), known.end(), std::greater<>());
        for (const auto& [pid, ino] : known) {
            if (wanted.done()) break;
            if (recent(pid)) continue;
            look_at(pid, ino);
            looked.insert(pid);
        }
    }
    if (wanted.done()) return;
    auto pids = listed_processes();
    // What is no longer listed as it was is forgotten.
    {
        std::unordered_map<int, ino_t> kept;
        for (const auto& [pid, ino] : pids) {
            if (const auto it = seen.find(pid); it != seen.end() && it->second == ino) kept.emplace(pid, ino);
        }
        seen = std::move(kept);
    }
    std::sort(pids.begin(), pids.end(), std::greater<>());
    for (const auto& [pid, ino] : pids) {
        if (wanted.done()) break;
        if (recent(pid) || looked.contains(pid)) continue;
        look_at(pid, ino);
    }
    std::erase_if(pids, [&](const auto& p) {
        const auto it = seen.find(p.first);
        return it != seen.end() && it->second == p.second;
    });
    keep_outside(std::move(pids));
    if (wanted.done()) return;
    // The rest are refused: where their sockets are says why.
    const bool past = look_inside(inside, wanted) || (inside_cut && !wanted.done());
    const bool unread = !past && !wanted.done() && unreadable_outside(unreadable);
    const Caller why = past ? Caller::past_bound : unread ? Caller::unreadable : Caller::unheld;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (!out[i]) wanted.settle(static_cast<int>(i), why);
    }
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
