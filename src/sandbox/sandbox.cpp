#include "sandbox/sandbox.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/socket.h>
#include <pthread.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/data_dir.hpp"
#include "core/held_dir.hpp"
#include "core/temp_root.hpp"
#include "sandbox/sandbox_namespaces.hpp"
#include "sandbox/sandbox_filter.hpp"
#include "sandbox/sandbox_init.h"

namespace velmora {

namespace fs = std::filesystem;

const std::vector<std::string>& sandbox_private_dirs() {
    // /run holds the sockets of local services, which a read-only mount still lets one connect to.
    static const std::vector<std::string> dirs = {"/tmp", "/var/tmp", "/dev/shm", "/run"};
    return dirs;
}

namespace {

constexpr const char* kDataDirWhat = "the data directory";

// The data directory, held, where one is in use (a part tried alone may run
// without); the program's temporary folder, held, where none is.
std::vector<HeldHidden> held_folders() {
    std::vector<HeldHidden> out;
    if (const char* env = std::getenv("VELMORA_DATA_DIR"); env && *env) {
        if (auto text = data_dir::moved()) throw SandboxUnavailable(*text);
        auto dir = data_dir::held();
        if (!dir) {
            try {
                dir = HeldDir::open(data_dir::from_env());
            } catch (const std::exception& e) {
                throw SandboxUnavailable(fmt::format("the sandbox's hidden folders: {} {}", kDataDirWhat, e.what()));
            }
        }
        out.push_back({kDataDirWhat, std::move(dir)});
    }
    // Inside the data directory, it is covered with it.
    if (temp_root::in_data_dir()) return out;
    try {
        out.push_back({"the program's temporary folder", temp_root::held()});
    } catch (const std::exception& e) {
        throw SandboxUnavailable(fmt::format("the sandbox's hidden folders: the program's temporary folder: {}", e.what()));
    }
    return out;
}

}  // namespace

SandboxSpec assistant_sandbox(SandboxKind kind, std::vector<std::string> shown) {
    SandboxSpec spec;
    spec.read_only = kind == SandboxKind::ReadOnlyShell;
    spec.unix_sockets = kind == SandboxKind::Server;
    spec.shown = std::move(shown);
    spec.held = held_folders();
    return spec;
}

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

// `path` is `dir` or lies below it (both lexically normal and absolute).
bool within(const fs::path& path, const fs::path& dir) {
    auto p = path.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
        if (d->empty()) continue;  // the trailing "" of "/a/"
        if (p == path.end() || *p != *d) return false;
    }
    return true;
}

fs::path resolved(const std::string& path) {
    std::error_code ec;
    auto r = fs::weakly_canonical(path, ec);
    return ec ? fs::path(path).lexically_normal() : r;
}

// The init's file beside the program's own, opened once: a sandbox's first
// process executes it by this descriptor, whatever its mounts show.
int sandbox_init(std::string& error) {
    static std::mutex mu;
    static int fd = -1;
    std::lock_guard lock(mu);
    if (fd >= 0) return fd;
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    const fs::path path = exe.parent_path() / VELMORA_SANDBOX_INIT_NAME;
    fd = ec ? -1 : ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
        error = fmt::format("the sandbox's init {} cannot be opened: {}", path.string(),
                            ec ? ec.message() : std::strerror(errno));
    }
    return fd;
}

}  // namespace

static_assert(static_cast<int>(SandboxEntry::kExec) == static_cast<int>(kSandboxInitExecStep) &&
                  sizeof(SandboxEntry::Report) == sizeof(SandboxInitReport),
              "the init reports as the sandbox's first process does");

SandboxEntry::SandboxEntry(const SandboxSpec& spec)
    : read_only_(spec.read_only),
      uid_map_(fmt::format("{} {} 1", ::geteuid(), ::geteuid())),
      gid_map_(fmt::format("{} {} 1", ::getegid(), ::getegid())) {
    auto hide = [&](std::string what, std::shared_ptr<const HeldDir> dir, const std::string& asked) {
        const auto now = dir->now();
        if (!now) {
            hidden_error_ = fmt::format("the sandbox's hidden folders: {} {} was removed", what, dir->path().string());
        } else if (!asked.empty() && *now != fs::path(asked).lexically_normal()) {
            hidden_error_ = fmt::format("the sandbox's hidden folders: {} {} is reached through a link", what, asked);
        }
        if (!hidden_error_.empty()) return;
        hidden_.push_back({std::move(what), now->string(), dir->dev(), dir->ino(), std::move(dir)});
    };
    for (const auto& h : spec.held) hide(h.what, h.dir, "");
    for (const auto& path : spec.hidden) {
        // Named by its path: held as it is now.
        try {
            hide(kDataDirWhat, HeldDir::open(path), path);
        } catch (const std::exception& e) {
            hidden_error_ = fmt::format("the sandbox's hidden folders: {} {}", kDataDirWhat, e.what());
        }
    }
    // Every folder above a hidden one but the root, each once, a folder before those inside it.
    for (const auto& h : hidden_) {
        for (fs::path up = fs::path(h.path).parent_path(); up.has_relative_path(); up = up.parent_path()) {
            if (std::find(locks_.begin(), locks_.end(), up.string()) == locks_.end()) locks_.push_back(up.string());
        }
    }
    std::sort(locks_.begin(), locks_.end());
    if (read_only_) covered_ = sandbox_private_dirs();
    std::error_code ec;
    here_ = fs::current_path(ec).string();
    std::vector<std::pair<std::string, bool>> asked;  // a folder and whether it is writable
    for (const auto& p : spec.shown_read_only) asked.emplace_back(p, false);
    for (const auto& p : spec.shown) asked.emplace_back(p, true);
    for (const auto& [shown, writable] : asked) {
        const fs::path target = fs::path(shown).lexically_normal();
        std::optional<std::size_t> under;
        for (std::size_t h = 0; h < hidden_.size(); ++h) {
            // Strictly below: showing the hidden folder itself would show all of it.
            const fs::path dir = fs::path(hidden_[h].path);
            if (within(target, dir) && !within(dir, target)) under = h;
        }
        if (!under) {
            // Seen as it is anyway, but not as asked (read-only, or judged).
            if (hidden_error_.empty()) {
                hidden_error_ = fmt::format("the sandbox's bind mounts: {} lies in no hidden folder", target.string());
            }
            continue;
        }
        // Every folder from the hidden one down to the shown one, made in its cover.
        const fs::path rel = target.lexically_relative(hidden_[*under].path);
        fs::path at;
        for (const auto& part : rel) {
            at /= part;
            const bool made = std::any_of(make_dirs_.begin(), make_dirs_.end(),
                                          [&](const Made& m) { return m.under == *under && m.rel == at.string(); });
            if (!made) make_dirs_.push_back({*under, at.string()});
        }
        shown_.push_back({target.string(), *under, rel.string(), writable});
    }
    // A folder is mounted before those inside it, which would otherwise be covered.
    std::stable_sort(shown_.begin(), shown_.end(), [](const Shown& a, const Shown& b) { return a.path < b.path; });
    filter_ = sandbox_filter::program(!spec.unix_sockets);
    init_ = sandbox_init(init_error_);
    trees_.assign(shown_.size(), -1);
    held_fds_.assign(hidden_.size(), -1);
    covers_.assign(hidden_.size(), -1);
}

namespace {

// Each step of the set-up: its text, and whether it is the kernel's own, where
// EPERM, EACCES, EINVAL or ENOSYS mean the kernel refuses user namespaces
// (sandbox_refusal). The program's own steps (its descriptors, its judging of
// the hidden folders, its init, filter and record) never count as that.
struct StepPolicy {
    int step;
    const char* text;
    bool kernel;
};
constexpr StepPolicy kStepPolicies[] = {
    {SandboxEntry::kNamespaces, "the sandbox's namespaces", true},
    {SandboxEntry::kIdMaps, "the sandbox's id maps", true},
    {SandboxEntry::kReadOnly, "the sandbox's read-only mounts", true},
    {SandboxEntry::kPathLock, "the sandbox's mounts above the hidden folders", true},
    {SandboxEntry::kTmpfs, "the sandbox's tmpfs", true},
    {SandboxEntry::kShown, "the sandbox's bind mounts", true},
    {SandboxEntry::kProc, "the sandbox's proc", true},
    {SandboxEntry::kLock, "the sandbox's nested namespaces", true},
    {SandboxEntry::kNoNewPrivs, "the sandbox's no_new_privs", true},
    {SandboxEntry::kCaps, "the sandbox's capabilities", true},
    {SandboxEntry::kHidden, "the sandbox's hidden folders", false},
    {SandboxEntry::kOwnProc, "the sandbox's descriptors", false},
    {SandboxEntry::kFilter, "the sandbox's system call filter", false},
    {SandboxEntry::kRecord, "the sandbox's record", false},
    {SandboxEntry::kExec, "the sandbox's init", false},
};

const StepPolicy* policy_of(int step) {
    for (const auto& p : kStepPolicies) {
        if (p.step == step) return &p;
    }
    return nullptr;
}

}  // namespace

bool sandbox_refusal(int step, int err, bool limit_zero) {
    const auto* p = policy_of(step);
    if (!p || !p->kernel) return false;
    return err == EPERM || err == EACCES || err == EINVAL || err == ENOSYS || (err == ENOSPC && limit_zero);
}

const char* SandboxEntry::step_text(int step) {
    const auto* p = policy_of(step);
    return p ? p->text : "the sandbox's set-up";
}

std::string SandboxEntry::failure_text(const Report& r) {
    // A set-up step names itself; the command's own start reads as a plain start's.
    if (setup_step(r.step)) return fmt::format("{}: {}", step_text(r.step), std::strerror(r.err));
    return std::strerror(r.err);
}

std::string SandboxEntry::failure(const Report& r) const {
    if (r.step == kHidden && r.which >= 0 && static_cast<std::size_t>(r.which) < hidden_.size()) {
        const auto& h = hidden_[static_cast<std::size_t>(r.which)];
        const char* how = r.err == ENOENT   ? "is missing"
                          : r.err == ELOOP  ? "is reached through a link"
                          : r.err == ESTALE ? "is another folder than the one the program holds"
                                            : nullptr;
        if (how) return fmt::format("{}: {} {} {}", step_text(r.step), h.what, h.path, how);
        return fmt::format("{}: {} {}: {}", step_text(r.step), h.what, h.path, std::strerror(r.err));
    }
    if (r.step == kShown && r.which >= 0 && static_cast<std::size_t>(r.which) < shown_.size()) {
        return fmt::format("{}: {} at {}", step_text(r.step), std::strerror(r.err), shown_[static_cast<std::size_t>(r.which)].path);
    }
    return failure_text(r);
}

std::vector<std::string> SandboxEntry::init_argv(const std::string& file, const std::vector<std::string>& argv) {
    std::vector<std::string> out{VELMORA_SANDBOX_INIT_NAME, file};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

namespace {

struct CloneArgs {
    std::uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls;
};

// Sandboxes are started from one thread that lives as long as the process:
// the kernel kills a sandbox's first process when the thread that made it ends.
class Spawner {
public:
    static Spawner& get() {
        static Spawner* s = new Spawner;  // never destroyed: its thread runs to the end
        return *s;
    }
    void run(const std::function<void()>& job) {
        std::unique_lock lock(mu_);
        job_ = &job;
        cv_.notify_all();
        cv_.wait(lock, [this] { return job_ == nullptr; });
    }

private:
    Spawner() {
        std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "sandbox");
            std::unique_lock lock(mu_);
            for (;;) {
                cv_.wait(lock, [this] { return job_ != nullptr; });
                (*job_)();
                job_ = nullptr;
                cv_.notify_all();
            }
        }).detach();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    const std::function<void()>* job_ = nullptr;
    std::mutex callers_;
    friend class SpawnTurn;
};

// One caller at a time hands the spawner its job.
class SpawnTurn {
public:
    explicit SpawnTurn(Spawner& s) : lock_(s.callers_) {}

private:
    std::lock_guard<std::mutex> lock_;
};

bool read_report(int fd, SandboxEntry::Report& r) {
    ssize_t n;
    do {
        n = ::read(fd, &r, sizeof r);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof r);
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

SandboxEntry::Started SandboxEntry::start(const std::function<void(int report)>& body, bool record) const {
    if (!hidden_error_.empty()) throw SandboxUnavailable(hidden_error_);
    if (init_ < 0) throw SandboxUnavailable(init_error_);
    auto pipes_failed = [](int e) {
        return SandboxUnavailable(fmt::format("the sandbox's descriptors: {}", std::strerror(e)));
    };
    int report[2], go[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw pipes_failed(errno);
    if (::pipe2(go, O_CLOEXEC) != 0) {
        const int e = errno;
        for (int fd : report) ::close(fd);
        throw pipes_failed(e);
    }
    int word[2];
    if (::pipe2(word, O_CLOEXEC) != 0) {
        const int e = errno;
        for (int fd : report) ::close(fd);
        for (int fd : go) ::close(fd);
        throw pipes_failed(e);
    }
    go_[0] = go[0];
    go_[1] = go[1];
    status_[0] = word[0];
    status_[1] = word[1];
    Started started;
    int clone_errno = 0;
    int pidfd = -1;
    const std::function<void()> job = [&] {
        CloneArgs args{};
        args.flags = CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | CLONE_PIDFD | (read_only_ ? CLONE_NEWNET : 0);
        args.pidfd = reinterpret_cast<std::uint64_t>(&pidfd);
        args.exit_signal = SIGCHLD;
        const long pid = ::syscall(SYS_clone3, &args, sizeof args);
        if (pid == 0) {
            body(report[1]);
            ::_exit(127);
        }
        clone_errno = errno;
        started.pid = static_cast<pid_t>(pid);
    };
    {
        auto& spawner = Spawner::get();
        SpawnTurn turn(spawner);
        spawner.run(job);
    }
    ::close(report[1]);
    ::close(go[0]);
    ::close(word[1]);
    go_[0] = go_[1] = -1;
    status_[0] = status_[1] = -1;
    if (started.pid < 0) {
        ::close(report[0]);
        ::close(go[1]);
        ::close(word[0]);
        throw SandboxUnavailable(failure_text(Report{kNamespaces, clone_errno}), clone_errno);
    }
    started.pidfd = pidfd;
    started.status_fd = word[0];
    Report r;
    bool reported = read_report(report[0], r);
    if (reported && r.step == kReady) {
        // Recorded before the command runs: the listener knows it from its first connection.
        // The child's own /proc, by its descriptor number (the report's second field).
        const int proc = record ? static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, r.err, 0)) : -1;
        if (proc >= 0) started.ns = sandbox_namespaces::add(started.pid, proc);
        if (record && started.ns == 0) {
            // Unrecorded, its connections would be taken for the user's: the
            // child reads the closed pipe as its end.
            r = Report{kRecord, errno};
        } else {
            (void)!::write(go[1], "g", 1);
            reported = read_report(report[0], r);
        }
    }
    ::close(go[1]);
    ::close(report[0]);
    if (reported) started.failure = r;
    return started;
}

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

std::optional<std::string> SandboxEntry::hidden_work_dir(const std::string& dir) const {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    const fs::path at = resolved(dir);
    for (const auto& h : hidden_) {
        if (within(at, resolved(h.path))) {
            return fmt::format("working directory {} is inside {}, which is hidden from the assistant's commands", dir,
                               h.what);
        }
    }
    if (!read_only_) return std::nullopt;
    for (const auto& p : sandbox_private_dirs()) {
        if (within(at, resolved(p))) {
            return fmt::format(
                "working directory {} is hidden from the read-only shell (temporary folders are private to it)", dir);
        }
    }
    return std::nullopt;
}

namespace {

// Tells the parent through `report` which step failed, and ends the process.
[[noreturn]] void die(int report, int step, int which = -1) {
    SandboxEntry::Report r{step, errno, which};
    (void)!::write(report, &r, sizeof r);
    ::_exit(127);
}

// Runs in the sandbox's first process: only system calls on data made before
// it started. Standard input is `in`, or /dev/null when -1.
[[noreturn]] void enter_and_exec(const std::vector<char*>& init_argv, const std::vector<char*>& envp,
                                 const char* work_dir, const SandboxEntry& entry, int in, int out, int err, int report) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    ::setpgid(0, 0);
    if (in < 0) in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) die(report, SandboxEntry::kExec);
    if (const auto step = entry.enter(report); step != SandboxEntry::kNone) die(report, step, entry.which());
    if (work_dir && ::chdir(work_dir) != 0) die(report, SandboxEntry::kWorkDir);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    entry.exec_under_init(init_argv.data(), envp.data(), report);
    die(report, SandboxEntry::kExec);
}

void close_all(std::initializer_list<int> fds) {
    for (int fd : fds) {
        if (fd >= 0) ::close(fd);
    }
}

}  // namespace

SandboxEntry::Started SandboxEntry::start_command(const std::vector<char*>& init_argv, const std::vector<char*>& envp,
                                                  const char* work_dir, int in, int out, int err) const {
    return start([&](int report) { enter_and_exec(init_argv, envp, work_dir, *this, in, out, err, report); });
}

namespace {

// Whether the kernel allows no user namespace at all (the limit set to 0),
// where ENOSPC otherwise means the count is used up for now.
bool namespaces_switched_off() {
    std::ifstream in("/proc/sys/user/max_user_namespaces");
    long limit = -1;
    return (in >> limit) && limit == 0;
}

// The probe: a sandbox hiding the data directory and showing nothing, so no
// folder a sandbox can write takes part. Only a failure that the table of
// steps counts as the kernel's refusal decides that commands run unhidden;
// any other leaves the question open, for the next command to ask again.
SandboxState probe_sandbox() {
    SandboxState state;
    auto undecided = [&](std::string reason) {
        state.failed = true;
        state.reason = std::move(reason);
        spdlog::error("[shell] 助手沙箱无法建立, 助手启动的命令将不会运行 error={}", state.reason);
        return state;
    };
    std::optional<SandboxEntry> entry;
    try {
        entry.emplace(assistant_sandbox(SandboxKind::Command));
    } catch (const std::exception& e) {
        return undecided(e.what());
    }
    std::optional<SandboxEntry::Report> failed;
    try {
        // Not recorded: it runs no command, and no request meets its record while it is made.
        auto started = entry->start(
            [&](int report) {
                const auto step = entry->enter(report);
                if (step != SandboxEntry::kNone) {
                    const SandboxEntry::Report r{step, errno, entry->which()};
                    (void)!::write(report, &r, sizeof r);
                }
                ::_exit(step == SandboxEntry::kNone ? 0 : 127);
            },
            false);
        int status = 0;
        while (::waitpid(started.pid, &status, 0) < 0 && errno == EINTR) {
        }
        sandbox_namespaces::remove(started.ns);
        close_all({started.pidfd, started.status_fd});
        failed = started.failure;
    } catch (const SandboxUnavailable& e) {
        if (e.clone_errno == 0) return undecided(e.what());
        failed = SandboxEntry::Report{SandboxEntry::kNamespaces, e.clone_errno};
    }
    if (!failed) {
        spdlog::info("[shell] 助手启动的进程在沙箱中运行");
        return state;
    }
    const std::string reason = entry->failure(*failed);
    if (!sandbox_refusal(failed->step, failed->err, namespaces_switched_off())) return undecided(reason);
    state.refused = true;
    state.reason = reason;
    spdlog::warn("[shell] 内核拒绝命名空间, 数据目录未对助手启动的进程隐藏 error={}", state.reason);
    return state;
}

}  // namespace

SandboxState sandbox_state() {
    // Decided once: made, or refused by the kernel. Any other failure is the
    // asking command's, and the next one probes again.
    static std::mutex mu;
    static std::optional<SandboxState> decided;
    std::lock_guard lock(mu);
    if (decided) return *decided;
    auto state = probe_sandbox();
    if (!state.failed) decided = state;
    return state;
}

}  // namespace velmora
