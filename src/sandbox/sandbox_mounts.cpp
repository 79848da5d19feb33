// The sandbox's first process sets itself up: its id maps, its mounts, its covers, its filter.
#include "sandbox/sandbox.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <utility>

#include "core/mount_table.hpp"
#include "sandbox/sandbox_init.h"

namespace velmora {

using mount_table::path_within;

namespace {

bool write_file(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

bool is_dir(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// `rel` below the folder `at`, opened O_PATH with no link followed; -1 with errno set.
int open_beneath(int at, const char* rel) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, at, rel, &how, sizeof how));
}

// A new tmpfs, not yet anywhere: its mount's descriptor, -1 with errno set.
int new_tmpfs(const char* mode, const char* size) {
    const int fs = ::fsopen("tmpfs", FSOPEN_CLOEXEC);
    if (fs < 0) return -1;
    int mnt = -1;
    if (::fsconfig(fs, FSCONFIG_SET_STRING, "mode", mode, 0) == 0 &&
        ::fsconfig(fs, FSCONFIG_SET_STRING, "size", size, 0) == 0 &&
        ::fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0) {
        mnt = ::fsmount(fs, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV);
    }
    const int e = errno;
    ::close(fs);
    errno = e;
    return mnt;
}

bool write_ids(const std::string& uid_map, const std::string& gid_map) {
    return write_file("/proc/self/setgroups", "deny") && write_file("/proc/self/uid_map", uid_map) &&
           write_file("/proc/self/gid_map", gid_map);
}

// Bounding, ambient, inheritable, permitted and effective sets all empty:
// after exec even uid 0 holds nothing.
bool drop_capabilities() {
    for (int cap = 0; cap < 64; ++cap) {
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
            if (errno == EINVAL) break;  // past the last capability
            return false;
        }
    }
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) return false;
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    return ::syscall(SYS_capset, &head, data) == 0;
}

// `a` then `b` into `out` (room for `cap`), "/" for nothing; false when too long.
bool join(char* out, std::size_t cap, const char* a, const char* b) {
    if (a[0] == '/' && a[1] == 0) a = "";
    const std::size_t na = std::strlen(a), nb = std::strlen(b);
    if (na + nb + 2 > cap) return false;
    std::memcpy(out, a, na);
    std::memcpy(out + na, b, nb);
    out[na + nb] = 0;
    if (na + nb == 0) std::strcpy(out, "/");
    return true;
}

// The mount a descriptor lies on, and its device and inode; false with errno set.
bool identity(int fd, struct statx& sx) {
    return ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO | STATX_MNT_ID, &sx) == 0;
}

// Closes `fd` and leaves errno as it was.
void close_keeping_errno(int fd) {
    const int e = errno;
    ::close(fd);
    errno = e;
}

// `path` opened O_PATH with no link followed; -1 with errno set.
int open_path(const char* path, bool directory) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC | (directory ? O_DIRECTORY : 0);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
}

// The devices of a sandbox's /dev, bound from the machine's: none reaches
// anything outside but the caller's own terminal.
constexpr const char* kDevices[] = {"null", "zero", "full", "random", "urandom", "tty"};
static_assert(std::size(kDevices) == SandboxEntry::kDeviceCount);

// The kernel's interfaces that container runtimes make read-only, and those
// they mask: the settings' writes reach the whole machine (a root command's
// uid is the machine's root), the rest tell of it.
constexpr const char* kReadOnlyKernel[] = {"/proc/bus", "/proc/fs", "/proc/irq", "/proc/sys", "/proc/sysrq-trigger"};
constexpr const char* kMaskedKernel[] = {"/proc/acpi",         "/proc/asound",      "/proc/kcore",
                                         "/proc/keys",         "/proc/latency_stats", "/proc/timer_list",
                                         "/proc/timer_stats",  "/proc/sched_debug", "/proc/scsi",
                                         "/sys/firmware",      "/sys/devices/virtual/powercap"};

}  // namespace

// Leaves errno as it is.
void SandboxEntry::note(const char* path) const noexcept {
    const std::size_t n = std::min(std::strlen(path), kPathRoom - 1);
    std::memcpy(shared_, path, n);
    shared_[n] = 0;
}

bool SandboxEntry::lock_above(char* path) const noexcept {
    for (char* slash = std::strchr(path + 1, '/'); slash; slash = std::strchr(slash + 1, '/')) {
        *slash = 0;
        const bool done = std::any_of(locks_.begin(), locks_.end(), [&](const std::string& l) { return l == path; });
        const bool ok = done || ::mount(path, path, nullptr, MS_BIND | MS_REC, nullptr) == 0;
        if (!ok) note(path);
        *slash = '/';
        if (!ok) return false;
    }
    return true;
}

namespace {

// Mounts an empty, read-only cover of the sandbox's own on what `at` names:
// a tmpfs on a folder, an empty file of one on anything else.
SandboxEntry::Step cover(int at, bool folder) {
    const int fs = new_tmpfs("0755", "1m");
    if (fs < 0) return SandboxEntry::kTmpfs;
    int mnt = fs;
    if (!folder) {
        const int file = ::openat(fs, "empty", O_CREAT | O_WRONLY | O_CLOEXEC, 0444);
        if (file >= 0) ::close(file);
        mnt = file < 0 ? -1 : ::open_tree(fs, "empty", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
        close_keeping_errno(fs);
        if (mnt < 0) return SandboxEntry::kTmpfs;
    }
    struct mount_attr attr {};
    attr.attr_set = MOUNT_ATTR_RDONLY;
    SandboxEntry::Step step = SandboxEntry::kNone;
    if (::mount_setattr(mnt, "", AT_EMPTY_PATH, &attr, sizeof attr) != 0) {
        step = SandboxEntry::kTmpfs;
    } else if (::move_mount(mnt, "", at, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) {
        step = SandboxEntry::kCover;
    }
    close_keeping_errno(mnt);
    return step;
}

}  // namespace

SandboxEntry::Step SandboxEntry::make_dev() const noexcept {
    note("/dev");
    const int dev = new_tmpfs("0755", "1m");
    if (dev < 0) return kDev;
    auto failed = [&](const char* what) {
        note(what);
        close_keeping_errno(dev);
        return kDev;
    };
    for (std::size_t i = 0; i < kDeviceCount; ++i) {
        if (device_trees_[i] < 0) continue;
        const int file = ::openat(dev, kDevices[i], O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
        if (file < 0) return failed(kDevices[i]);
        ::close(file);
        if (::move_mount(device_trees_[i], "", dev, kDevices[i], MOVE_MOUNT_F_EMPTY_PATH) != 0) return failed(kDevices[i]);
        ::close(std::exchange(device_trees_[i], -1));
    }
    static constexpr std::pair<const char*, const char*> kLinks[] = {
        {"ptmx", "pts/ptmx"},           {"fd", "/proc/self/fd"},         {"stdin", "/proc/self/fd/0"},
        {"stdout", "/proc/self/fd/1"}, {"stderr", "/proc/self/fd/2"}};
    for (const auto& [name, to] : kLinks) {
        if (::symlinkat(to, dev, name) != 0) return failed(name);
    }
    if (::mkdirat(dev, "pts", 0755) != 0 || ::mkdirat(dev, "shm", 0755) != 0) return failed("/dev");
    // Terminals of its own instance: no terminal opened outside is one of them.
    const int pts_fs = ::fsopen("devpts", FSOPEN_CLOEXEC);
    if (pts_fs < 0) return failed("/dev/pts");
    int pts = -1;
    if (::fsconfig(pts_fs, FSCONFIG_SET_FLAG, "newinstance", nullptr, 0) == 0 &&
        ::fsconfig(pts_fs, FSCONFIG_SET_STRING, "ptmxmode", "0666", 0) == 0 &&
        ::fsconfig(pts_fs, FSCONFIG_SET_STRING, "mode", "0620", 0) == 0 &&
        ::fsconfig(pts_fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0) {
        pts = ::fsmount(pts_fs, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC);
    }
    close_keeping_errno(pts_fs);
    if (pts < 0) return failed("/dev/pts");
    const bool pts_moved = ::move_mount(pts, "", dev, "pts", MOVE_MOUNT_F_EMPTY_PATH) == 0;
    close_keeping_errno(pts);
    if (!pts_moved) return failed("/dev/pts");
    const int shm = new_tmpfs("1777", "64m");
    if (shm < 0) return failed("/dev/shm");
    const bool shm_moved = ::move_mount(shm, "", dev, "shm", MOVE_MOUNT_F_EMPTY_PATH) == 0;
    close_keeping_errno(shm);
    if (!shm_moved) return failed("/dev/shm");
    struct mount_attr attr {};
    attr.attr_set = MOUNT_ATTR_RDONLY;
    if (::mount_setattr(dev, "", AT_EMPTY_PATH, &attr, sizeof attr) != 0) return failed("/dev");
    if (::move_mount(dev, "", AT_FDCWD, "/dev", MOVE_MOUNT_F_EMPTY_PATH) != 0) return failed("/dev");
    ::close(dev);
    shared_[0] = 0;
    return kNone;
}

// A read-only file of the sandbox's own over the machine's /etc/resolv.conf
// (the file a link there names), which names a resolver its loopback lacks.
SandboxEntry::Step SandboxEntry::place_resolver() const noexcept {
    const std::string& resolver = network_.resolver;
    if (resolver.empty()) return kNone;
    const int fs = new_tmpfs("0755", "1m");
    if (fs < 0) return kTmpfs;
    const int file = ::openat(fs, "resolv.conf", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    const bool written = file >= 0 && ::write(file, resolver.data(), resolver.size()) ==
                                          static_cast<ssize_t>(resolver.size());
    if (file >= 0) close_keeping_errno(file);
    const int mnt = written ? ::open_tree(fs, "resolv.conf", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC) : -1;
    close_keeping_errno(fs);
    if (mnt < 0) return kResolver;
    struct mount_attr attr {};
    attr.attr_set = MOUNT_ATTR_RDONLY;
    Step step = kNone;
    if (::mount_setattr(mnt, "", AT_EMPTY_PATH, &attr, sizeof attr) != 0 ||
        (::move_mount(mnt, "", AT_FDCWD, "/etc/resolv.conf", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_SYMLINKS) != 0 &&
         errno != ENOENT)) {
        note("/etc/resolv.conf");
        step = kResolver;
    }
    close_keeping_errno(mnt);
    return step;
}

SandboxEntry::Step SandboxEntry::mask_kernel() const noexcept {
    struct mount_attr attr {};
    attr.attr_set = MOUNT_ATTR_RDONLY;
    for (const char* path : kReadOnlyKernel) {
        if (::mount(path, path, nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            if (errno == ENOENT) continue;
            note(path);
            return kMask;
        }
        if (::mount_setattr(AT_FDCWD, path, AT_RECURSIVE, &attr, sizeof attr) != 0) {
            note(path);
            return kMask;
        }
    }
    for (const char* path : kMaskedKernel) {
        const int at = open_path(path, false);
        if (at < 0) {
            if (errno == ENOENT) continue;
            note(path);
            return kMask;
        }
        struct statx sx {};
        Step step = identity(at, sx) ? cover(at, S_ISDIR(sx.stx_mode)) : kMask;
        close_keeping_errno(at);
        if (step != kNone) {
            note(path);
            return kMask;
        }
    }
    shared_[0] = 0;
    return kNone;
}

SandboxEntry::Step SandboxEntry::open_network(int report) const noexcept {
    ::close(std::exchange(go_[1], -1));
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return kNetwork;
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    const bool up = ::ioctl(s, SIOCGIFFLAGS, &lo) == 0 && (lo.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &lo) == 0);
    close_keeping_errno(s);
    if (!up) return kNetwork;
    // The tool bridge where the scripts look for it, on the namespace's own loopback.
    int listener = -1;
    if (bridge_port_ != 0) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(bridge_port_);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
            ::listen(listener, SOMAXCONN) != 0) {
            return kNetwork;
        }
    }
    const Report asked{kNetwork, 0, listener};
    char word = 0;
    if (::write(report, &asked, sizeof asked) != static_cast<ssize_t>(sizeof asked) || ::read(go_[0], &word, 1) != 1 ||
        word != 'n') {
        return kExec;
    }
    return kNone;
}

SandboxEntry::Step SandboxEntry::cover_other_names() const noexcept {
    char* const root = shared_ + kPathRoom;
    char* const point = shared_ + 2 * kPathRoom;
    char* const place = shared_ + 3 * kPathRoom;  // a hidden folder's path inside its filesystem
    char* const name = shared_ + 4 * kPathRoom;
    char* const table = shared_ + 5 * kPathRoom;
    const std::size_t room = kSharedSize - 5 * kPathRoom;
    note("/proc/self/mountinfo");
    const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kOtherNames;
    std::size_t size = 0;
    ssize_t n = 0;
    while (size < room && ((n = ::read(fd, table + size, room - size)) > 0 || (n < 0 && errno == EINTR))) {
        if (n > 0) size += static_cast<std::size_t>(n);
    }
    close_keeping_errno(fd);
    if (size == room) errno = E2BIG;
    if (n < 0 || size == room) return kOtherNames;
    const char* const end = table + size;
    mount_table::Line m;
    m.root = root;
    m.point = point;
    auto failed = [&](const char* what, Step step) {
        note(what);
        return step;
    };
    for (std::size_t h = 0; h < hidden_.size(); ++h) {
        which_ = static_cast<int>(h);
        const char* const path = hidden_[h].path.c_str();
        struct statx held {};
        if (!identity(held_fds_[h], held)) return failed(path, kOtherNames);
        // The held folder's own mount: the filesystem it lies in, and its place there.
        char dev[sizeof m.dev] = {};
        int r;
        for (const char* at = table; (r = mount_table::next(at, end, m, kPathRoom)) > 0;) {
            if (m.id != held.stx_mnt_id) continue;
            if (path_within(path, m.point) &&
                join(place, kPathRoom, m.root, path + (std::strcmp(m.point, "/") == 0 ? 0 : std::strlen(m.point)))) {
                std::memcpy(dev, m.dev, sizeof dev);
            }
            break;
        }
        if (r < 0) return failed(path, kOtherNames);
        if (!dev[0]) {
            errno = ENOENT;
            return failed(path, kOtherNames);
        }
        for (const char* at = table; (r = mount_table::next(at, end, m, kPathRoom)) > 0;) {
            if (std::strcmp(m.dev, dev) != 0) continue;
            const bool whole = !path_within(place, m.root);
            if (whole && !path_within(m.root, place)) continue;
            // A mount whose root lies inside the folder is covered whole;
            // one whose root holds it gives the folder another name.
            const char* below = whole || std::strcmp(m.root, "/") == 0 ? place : place + std::strlen(m.root);
            if (!join(name, kPathRoom, m.point, whole ? "" : below)) {
                errno = ENAMETOOLONG;
                return failed(m.point, kOtherNames);
            }
            const bool inside = std::any_of(hidden_.begin(), hidden_.end(),
                                            [&](const Hidden& o) { return path_within(name, o.path.c_str()); });
            // Not reachable by this name in the sandbox: a folder above it is
            // mounted over, or one its first process cannot pass, holding every
            // right its command will.
            auto unreachable = [] { return errno == ENOENT || errno == ENOTDIR || errno == EACCES; };
            // Its parents as the held name's are: none can be renamed from inside.
            if (!whole && !inside && !lock_above(name)) {
                if (unreachable()) continue;
                return kPathLock;
            }
            const int at_fd = open_path(name, !whole);
            if (at_fd < 0) {
                if (unreachable()) continue;
                return failed(name, kOtherNames);
            }
            struct statx sx {};
            if (!identity(at_fd, sx)) {
                close_keeping_errno(at_fd);
                return failed(name, kOtherNames);
            }
            // The held name itself, or something else now at this name, is not this folder's other name.
            const bool same = makedev(sx.stx_dev_major, sx.stx_dev_minor) == hidden_[h].dev && sx.stx_ino == hidden_[h].ino;
            if (!whole && (!same || sx.stx_mnt_id == held.stx_mnt_id)) {
                ::close(at_fd);
                continue;
            }
            const Step step = cover(at_fd, S_ISDIR(sx.stx_mode));
            close_keeping_errno(at_fd);
            if (step != kNone) return failed(name, step);
        }
        if (r < 0) return failed(path, kOtherNames);
    }
    which_ = -1;
    return cover_second_views(table, end);
}

SandboxEntry::Step SandboxEntry::cover_second_views(const char* table, const char* end) const noexcept {
    char* const root = shared_ + kPathRoom;
    char* const point = shared_ + 2 * kPathRoom;
    mount_table::Line m;
    m.root = root;
    m.point = point;
    m.options = shared_ + 3 * kPathRoom;
    int r;
    for (const char* at = table; (r = mount_table::next(at, end, m, kPathRoom)) > 0;) {
        if (!mount_table::may_show_second_view(m, hidden_, [](const Hidden& h) { return h.path.c_str(); })) continue;
        const bool inside = std::any_of(hidden_.begin(), hidden_.end(),
                                        [&](const Hidden& h) { return path_within(m.point, h.path.c_str()); });
        if (inside) continue;
        const int at_fd = open_path(m.point, true);
        if (at_fd < 0) {
            if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) continue;
            note(m.point);
            return kOtherNames;
        }
        struct statx sx {};
        if (!identity(at_fd, sx)) {
            close_keeping_errno(at_fd);
            note(m.point);
            return kOtherNames;
        }
        // The mount that holds a hidden folder is covered where the folder is, not whole.
        const bool holds = std::any_of(held_fds_.begin(), held_fds_.end(), [&](int fd) {
            struct statx held {};
            return fd >= 0 && identity(fd, held) && (held.stx_mnt_id == sx.stx_mnt_id || held.stx_mnt_id == m.id);
        });
        if (holds) {
            ::close(at_fd);
            continue;
        }
        const Step step = cover(at_fd, true);
        close_keeping_errno(at_fd);
        if (step != kNone) {
            note(m.point);
            return step;
        }
    }
    if (r < 0) return kOtherNames;
    shared_[0] = 0;
    return kNone;
}

SandboxEntry::Step SandboxEntry::enter(int report) const noexcept {
    // No controlling terminal but one its caller gave it: /dev/tty would be
    // the one the program was started from, the user's. A process group's
    // leader cannot make a session of its own, and lets go of the terminal.
    if (::getsid(0) != ::getpid() && ::setsid() < 0) {
        // ENXIO: it has none; ENOENT: no /dev/tty, inside either. Any other
        // failure may leave it one.
        const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (tty < 0 && errno != ENXIO && errno != ENOENT) return kSession;
        if (tty >= 0) {
            const bool left = ::ioctl(tty, TIOCNOTTY) == 0;
            close_keeping_errno(tty);
            if (!left) return kSession;
        }
    }
    if (!write_ids(uid_map_, gid_map_)) return kIdMaps;
    // Part of making the namespace: nothing of the user's layout is judged yet.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kNamespaces;
    // Every folder above a hidden one made a mount point of itself: the
    // kernel renames or removes no mount point, so nothing inside can move
    // a hidden folder out from under its cover or put another in its place.
    for (const auto& dir : locks_) {
        if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            note(dir.c_str());
            return kPathLock;
        }
    }
    // Copies of what stays writable and of the devices, taken before the
    // whole system is made read-only (root's commands as anyone's), then put
    // back where they were.
    for (std::size_t i = 0; i < writable_.size(); ++i) {
        const char* path = writable_[i].c_str();
        writable_trees_[i] = ::open_tree(AT_FDCWD, path, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_SYMLINK_NOFOLLOW);
        if (writable_trees_[i] < 0) {
            note(path);
            return kWritable;
        }
    }
    for (std::size_t i = 0; i < std::size(kDevices); ++i) {
        char path[32] = "/dev/";
        std::strcat(path, kDevices[i]);
        device_trees_[i] = ::open_tree(AT_FDCWD, path, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_SYMLINK_NOFOLLOW);
        if (device_trees_[i] < 0 && errno != ENOENT) {
            note(path);
            return kDev;
        }
    }
    {
        struct mount_attr attr {};
        attr.attr_set = MOUNT_ATTR_RDONLY;
        if (::mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &attr, sizeof attr) != 0) return kReadOnly;
    }
    for (std::size_t i = 0; i < writable_.size(); ++i) {
        const char* path = writable_[i].c_str();
        if (::move_mount(writable_trees_[i], "", AT_FDCWD, path, MOVE_MOUNT_F_EMPTY_PATH) != 0) {
            note(path);
            return kWritable;
        }
        ::close(std::exchange(writable_trees_[i], -1));
    }
    // Each hidden folder where its descriptor names it now, with no link on
    // the way, and the very folder held; never skipped.
    for (std::size_t h = 0; h < hidden_.size(); ++h) {
        which_ = static_cast<int>(h);
        open_how how{};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        held_fds_[h] = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, hidden_[h].path.c_str(), &how, sizeof how));
        if (held_fds_[h] < 0) return kHidden;
        struct stat st {};
        if (::fstat(held_fds_[h], &st) != 0) return kHidden;
        if (st.st_dev != hidden_[h].dev || st.st_ino != hidden_[h].ino) {
            errno = ESTALE;
            return kHidden;
        }
    }
    // Before the shown folders are copied: a copy takes the covers inside it.
    if (const Step step = cover_other_names(); step != kNone) return step;
    // Copies of the shown folders taken before the tmpfs covers them; a mount
    // made out here could not be bound in this namespace. Each is reached
    // from its hidden folder with no link followed: a link planted in a
    // writable folder shows nothing else.
    for (std::size_t i = 0; i < shown_.size(); ++i) {
        which_ = static_cast<int>(i);
        const int at = open_beneath(held_fds_[shown_[i].under], shown_[i].rel.c_str());
        if (at < 0) return kShown;
        trees_[i] = ::open_tree(at, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_EMPTY_PATH);
        const int e = errno;
        ::close(at);
        errno = e;
        if (trees_[i] < 0) return kShown;
        if (shown_[i].writable) {
            // Writable as the machine's own mount is: the system's read-only
            // mark came from this sandbox, one locked from outside stays.
            struct mount_attr attr {};
            attr.attr_clr = MOUNT_ATTR_RDONLY;
            if (::mount_setattr(trees_[i], "", AT_EMPTY_PATH, &attr, sizeof attr) != 0 && errno != EPERM) return kShown;
        } else {
            // Locked as it is by the nested namespace below: no remount makes it writable again.
            struct mount_attr attr {};
            attr.attr_set = MOUNT_ATTR_RDONLY;
            if (::mount_setattr(trees_[i], "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof attr) != 0) return kShown;
        }
    }
    which_ = -1;
    // Each cover mounted on the folder held, wherever it is, by its descriptor.
    for (std::size_t h = 0; h < hidden_.size(); ++h) {
        covers_[h] = new_tmpfs("0755", "1m");
        if (covers_[h] < 0) return kTmpfs;
        if (::move_mount(covers_[h], "", held_fds_[h], "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) {
            note(hidden_[h].path.c_str());
            return kCover;
        }
    }
    for (const auto& made : make_dirs_) {
        if (::mkdirat(covers_[made.under], made.rel.c_str(), 0755) != 0 && errno != EEXIST) return kShown;
    }
    for (std::size_t i = 0; i < shown_.size(); ++i) {
        which_ = static_cast<int>(i);
        // The target below a folder shown before it is judged the same way.
        const int to = open_beneath(covers_[shown_[i].under], shown_[i].rel.c_str());
        if (to < 0) return kShown;
        const bool moved =
            ::move_mount(trees_[i], "", to, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) == 0;
        const int e = errno;
        ::close(to);
        errno = e;
        if (!moved) return kShown;
        ::close(trees_[i]);
    }
    which_ = -1;
    // What is written into a hidden folder would vanish with the namespace:
    // refuse it instead. The folders shown inside keep their own mounts.
    for (std::size_t h = 0; h < hidden_.size(); ++h) {
        struct mount_attr attr {};
        attr.attr_set = MOUNT_ATTR_RDONLY;
        if (::mount_setattr(covers_[h], "", AT_EMPTY_PATH, &attr, sizeof attr) != 0) return kTmpfs;
        ::close(covers_[h]);
        ::close(held_fds_[h]);
    }
    if (const Step step = make_dev(); step != kNone) return step;
    if (const Step step = place_resolver(); step != kNone) return step;
    // The read-only form's private temporary folders, after: a private /tmp may cover a hidden folder as well.
    for (const auto& dir : covered_) {
        if (!is_dir(dir.c_str())) continue;
        if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=64m") != 0) {
            note(dir.c_str());
            return kCover;
        }
    }
    // This namespace's own processes only: the program's /proc/<pid>/root would reach the data directory.
    constexpr unsigned long kProcFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
    if (::mount("proc", "/proc", "proc", kProcFlags, nullptr) != 0) return kProc;
    if (const Step step = mask_kernel(); step != kNone) return step;
    // Its network is started from outside while the namespace is still the one the program owns.
    if (!read_only_) {
        if (const Step step = open_network(report); step != kNone) return step;
    }
    // Mounts that come from a more privileged namespace are locked together:
    // none of the covers can be unmounted or bound apart from what it covers.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return kLock;
    if (!write_ids(uid_map_, gid_map_)) return kLock;
    // Read-only like the rest only now: the nested namespace's maps are written through it.
    if (read_only_ && ::mount(nullptr, "/proc", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | kProcFlags, nullptr) != 0) {
        return kReadOnly;
    }
    if (read_only_ && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return kNoNewPrivs;
    // Set while the capabilities that let it be set without no_new_privs are held.
    if (!filter_.empty()) {
        const sock_fprog prog{static_cast<unsigned short>(filter_.size()), const_cast<sock_filter*>(filter_.data())};
        if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) return kFilter;
    }
    if (!drop_capabilities()) return kCaps;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return kCaps;
    // An inherited working folder still reaches what a mount now covers: enter it again by name.
    if (!here_.empty() && ::chdir(here_.c_str()) != 0) (void)!::chdir("/");
    // The parent records the namespace, then lets the command run; a parent
    // gone before that (the death signal set too late) leaves the pipe empty.
    const Report ready{kReady, 0};
    char word = 0;
    ::close(std::exchange(go_[1], -1));
    if (::write(report, &ready, sizeof ready) != static_cast<ssize_t>(sizeof ready) || ::read(go_[0], &word, 1) != 1) {
        return kExec;
    }
    return kNone;
}

void SandboxEntry::exec_under_init(char* const init_argv[], char* const envp[], int report) const noexcept {
    // Moved above the init's own numbers first: any of them may sit on one.
    const int exe = ::fcntl(init_, F_DUPFD_CLOEXEC, kSandboxInitFirstFree);
    const int word = ::fcntl(status_[1], F_DUPFD_CLOEXEC, kSandboxInitFirstFree);
    const int rep = ::fcntl(report, F_DUPFD_CLOEXEC, kSandboxInitFirstFree);
    if (exe < 0 || word < 0 || rep < 0) return;
    if (::dup2(word, kSandboxInitWordFd) < 0 || ::dup2(rep, kSandboxInitReportFd) < 0) return;
    ::close_range(kSandboxInitFirstFree, ~0U, CLOSE_RANGE_CLOEXEC);
    // A fresh program: nothing of this one's memory stays in the sandbox.
    ::syscall(SYS_execveat, exe, "", init_argv, envp, AT_EMPTY_PATH);
}

}  // namespace velmora
