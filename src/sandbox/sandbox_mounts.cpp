// The sandbox's first process sets itself up: its id maps, its mounts, its covers, its filter.
#include "sandbox/sandbox.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "sandbox/sandbox_init.h"

namespace velmora {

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

}  // namespace
SandboxEntry::Step SandboxEntry::enter(int report) const noexcept {
    if (!write_ids(uid_map_, gid_map_)) return kIdMaps;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kReadOnly;
    // Every folder above a hidden one made a mount point of itself: the
    // kernel renames or removes no mount point, so nothing inside can move
    // a hidden folder out from under its cover or put another in its place.
    for (const auto& dir : locks_) {
        if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return kPathLock;
    }
    if (read_only_) {
        struct mount_attr attr {};
        attr.attr_set = MOUNT_ATTR_RDONLY;
        if (::mount_setattr(AT_FDCWD, "/", AT_RECURSIVE, &attr, sizeof attr) != 0) return kReadOnly;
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
        if (!shown_[i].writable) {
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
            return kTmpfs;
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
    // The read-only form's private temporary folders, after: a private /tmp may cover a hidden folder as well.
    for (const auto& dir : covered_) {
        if (!is_dir(dir.c_str())) continue;
        if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=64m") != 0) return kTmpfs;
    }
    // This namespace's own processes only: the program's /proc/<pid>/root would reach the data directory.
    constexpr unsigned long kProcFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
    if (::mount("proc", "/proc", "proc", kProcFlags, nullptr) != 0) return kProc;
    // Handed to the parent: the listener finds the sandbox's processes through it.
    const int own_proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own_proc < 0) return kOwnProc;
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
    const Report ready{kReady, own_proc};
    char word = 0;
    ::close(go_[1]);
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
