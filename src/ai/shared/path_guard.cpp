#include "ai/shared/path_guard.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <utility>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/ai_tool_error.hpp"
#include "core/data_dir.hpp"
#include "core/file_io.hpp"
#include "core/folder_at.hpp"
#include "core/held_dir.hpp"
#include "core/id_factory.hpp"
#include "core/mount_table.hpp"
#include "core/temp_root.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// "." dropped, ".." removes the last name (none at the start), "~" is a name.
fs::path normalise(const fs::path& path) {
    std::vector<fs::path> names;
    fs::path root;
    for (const auto& part : path) {
        if (part == "/" || (part.has_root_name() && names.empty() && root.empty())) {
            root /= part;
        } else if (part == "." || part.empty()) {
            continue;
        } else if (part == "..") {
            if (!names.empty()) names.pop_back();
        } else {
            names.push_back(part);
        }
    }
    fs::path out = root;
    for (const auto& n : names) out /= n;
    return out;
}

// Component-wise prefix: "/data2" is not inside "/data".
bool starts_with(const fs::path& path, const fs::path& dir) {
    auto p = path.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
        if (p == path.end() || *p != *d) return false;
    }
    return true;
}

}  // namespace

fs::path PathGuard::resolve(const fs::path& path) {
    const fs::path normal = normalise(path);
    fs::path candidate = normal;
    std::vector<fs::path> missing;
    for (;;) {
        std::error_code ec;
        fs::path canonical = fs::canonical(candidate, ec);
        if (!ec) {
            for (auto it = missing.rbegin(); it != missing.rend(); ++it) canonical /= *it;
            return canonical;
        }
        if (!candidate.has_filename() || !candidate.has_parent_path() || candidate.parent_path() == candidate) {
            return normal;
        }
        missing.push_back(candidate.filename());
        candidate = candidate.parent_path();
    }
}

namespace {

[[noreturn]] void refuse_write(const fs::path& shown, std::string_view reason) {
    throw AiToolError::execution(fmt::format("refusing to write inside protected path: {} ({})",
                                             utf8_util::to_lossy(shown.native()), reason));
}

// `resolved` is where the write lands; `shown` names it in the refusal.
void judge_writable(const fs::path& resolved, const fs::path& shown) {
    auto refuse = [&](std::string_view reason) { refuse_write(shown, reason); };
    for (const auto& part : resolved) {
        if (part.native() == ".git") refuse("path is inside a .git directory");
    }
    fs::path data;
    try {
        data = data_dir::from_env();
    } catch (const std::exception&) {
        return;
    }
    if (starts_with(resolved, PathGuard::resolve(data))) refuse("path is inside the application data directory");
}

std::string sys_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

void PathGuard::ensure_writable(const fs::path& path) { judge_writable(resolve(path), path); }

namespace {

// The kernel's name of what `fd` is open on; empty when there is none.
std::string name_now(int fd) {
    std::string where(PATH_MAX, '\0');
    const std::string link = fmt::format("/proc/self/fd/{}", fd);
    const ssize_t n = ::readlink(link.c_str(), where.data(), where.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= where.size() || where[0] != '/') return "";
    where.resize(static_cast<std::size_t>(n));
    return where;
}

// The kernel's own name of what `fd` is open on; `path` names it in the refusal
// when there is none to tell.
fs::path kernel_name(int fd, const fs::path& path) {
    std::string where = name_now(fd);
    if (where.empty()) refuse_write(path, "its place cannot be told");
    return fs::path(std::move(where));
}

// The same rules by identity: what `fd` is open on is no protected file of
// the data directory, and no folder from it up to the root is the data
// directory, however it was reached (a bind mount, a hard link, a moved
// folder name the same inode under another name).
void judge_identity(int fd, const fs::path& shown, const PathGuard::Screen& screen) {
    auto refuse = [&](std::string_view reason) { refuse_write(shown, reason); };
    struct stat st {};
    if (::fstat(fd, &st) != 0) refuse("its place cannot be told");
    if (screen.on_second_view(fd)) refuse("path lies on a mount that can show the application data directory");
    if (!S_ISDIR(st.st_mode)) {
        if (screen.hides_file(st.st_dev, st.st_ino) || screen.made_in_temp(fd, "")) {
            refuse("path is inside the application data directory");
        }
        return;
    }
    int at = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (at < 0) refuse("its place cannot be told");
    for (;;) {
        if (screen.hides_dir(st.st_dev, st.st_ino)) {
            ::close(at);
            refuse("path is inside the application data directory");
        }
        const int up = ::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat above {};
        const bool known = up >= 0 && ::fstat(up, &above) == 0;
        ::close(at);
        if (!known) {
            if (up >= 0) ::close(up);
            refuse("its place cannot be told");
        }
        // The root is its own parent.
        if (above.st_dev == st.st_dev && above.st_ino == st.st_ino) {
            ::close(up);
            return;
        }
        at = up;
        st = above;
    }
}

}  // namespace

void PathGuard::ensure_writable(int fd, const fs::path& path) {
    judge_writable(kernel_name(fd, path), path);
    judge_identity(fd, path, Screen::current());
}

void PathGuard::ensure_writable_in(int dir, std::string_view name, const fs::path& path) {
    judge_writable(kernel_name(dir, path) / name, path);
    const auto screen = Screen::current();
    judge_identity(dir, path, screen);
    // What is there already under the name, not followed: a hard link of a protected file.
    struct stat st {};
    const std::string entry(name);
    if (::fstatat(dir, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode) &&
        (screen.hides_file(st.st_dev, st.st_ino) || screen.made_in_temp(dir, entry.c_str()))) {
        refuse_write(path, "path is inside the application data directory");
    }
}

GuardedWrite GuardedWrite::at(const fs::path& path, bool make_folders) {
    const fs::path normal = normalise(path);
    fs::path parent = normal.parent_path();
    if (parent.empty()) parent = ".";
    std::string name = normal.filename().string();
    if (name.empty()) throw AiToolError::execution(fmt::format("path has no file name: {}", utf8_util::to_lossy(path.native())));
    const int dir = folder_at::open(parent, make_folders, [&](int above, const std::string& folder) {
        PathGuard::ensure_writable_in(above, folder, path);
    });
    if (dir < 0) throw AiToolError::execution(fmt::format("{}: {}", utf8_util::to_lossy(path.native()), sys_text(-dir)));
    GuardedWrite out(dir, std::move(name), path);
    // Judged once, by the folder the descriptor is open on and the name in it.
    PathGuard::ensure_writable_in(dir, out.name_, path);
    return out;
}

GuardedWrite::GuardedWrite(GuardedWrite&& other) noexcept
    : dir_(std::exchange(other.dir_, -1)), name_(std::move(other.name_)), path_(std::move(other.path_)) {}

GuardedWrite::~GuardedWrite() {
    if (dir_ >= 0) ::close(dir_);
}

std::optional<std::string> GuardedWrite::write_in_place(std::string_view bytes) const {
    // Created only where nothing is, in the judged folder: O_EXCL never
    // creates through a dangling link. What is opened through a link is judged.
    int fd = ::openat(dir_, name_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && errno == ENOENT) fd = ::openat(dir_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return sys_text(errno);
    try {
        PathGuard::ensure_writable(fd, path_);
    } catch (...) {
        ::close(fd);
        throw;
    }
    std::optional<std::string> failed;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) failed = sys_text(errno);
    while (!failed && !bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = sys_text(errno);
        else bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0 && !failed) failed = sys_text(errno);
    return failed;
}

std::optional<std::string> GuardedWrite::remove() const {
    if (::unlinkat(dir_, name_.c_str(), 0) != 0) return sys_text(errno);
    return std::nullopt;
}

std::optional<std::string> GuardedWrite::move_in(const fs::path& from) const {
    if (::renameat(AT_FDCWD, from.c_str(), dir_, name_.c_str()) == 0) return std::nullopt;
    if (errno != EXDEV) return sys_text(errno);
    std::string bytes;
    try {
        bytes = read_whole_file(from);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    // A short name of its own: the target's may already fill the 255 bytes a name may have.
    const std::string tmp = fmt::format(".velmora-{}.tmp", id_factory::uuid());
    if (auto failed = replace_through_at(dir_, name_.c_str(), tmp.c_str(), bytes, 0666)) return sys_text(failed->err);
    return std::nullopt;
}

StagedWrite StagedWrite::at(const fs::path& target) {
    GuardedWrite into = GuardedWrite::at(target, true);
    fs::path base = fs::temp_directory_path();
    try {
        base = data_dir::from_env() / "staging";
        if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) base = fs::temp_directory_path();
    } catch (const std::exception&) {
        // No data directory (a test of the writer alone): the system's temporary folder.
    }
    std::string folder = (base / "write-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) {
        throw AiToolError::execution(fmt::format("create {}: {}", folder, sys_text(errno)));
    }
    return StagedWrite(std::move(into), fs::path(folder));
}

StagedWrite::StagedWrite(StagedWrite&& other) noexcept
    : target_(std::move(other.target_)), folder_(std::move(other.folder_)), file_(std::move(other.file_)) {
    other.folder_.clear();
}

StagedWrite::~StagedWrite() {
    if (folder_.empty()) return;
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

void StagedWrite::commit() const {
    if (auto failed = target_.move_in(file_)) {
        throw AiToolError::execution(fmt::format("{}: {}", utf8_util::to_lossy(target_.path().native()), *failed));
    }
}

std::string StagedWrite::shown(std::string text) const {
    const std::string from = file_.string(), to = target_.path().string();
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

namespace {

// The mount `fd` lies on; none when it cannot be told.
std::optional<unsigned long long> mount_of(int fd) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID)) {
        return std::nullopt;
    }
    return sx.stx_mnt_id;
}

// Whether the mount `id` of this process's table may show a second view of
// one of `folders`, by the rule the sandbox covers them by; a mount the table
// no longer lists counts as one.
bool shows_second_view(unsigned long long id, const std::vector<std::string>& folders) {
    std::string table;
    try {
        table = read_whole_file("/proc/self/mountinfo");
    } catch (const std::exception&) {
        return true;
    }
    const std::size_t room = table.size() + 1;
    std::string root(room, '\0'), point(room, '\0'), options(room, '\0');
    mount_table::Line m;
    m.root = root.data();
    m.point = point.data();
    m.options = options.data();
    const char* at = table.data();
    const char* const end = at + table.size();
    for (int r; (r = mount_table::next(at, end, m, room)) > 0;) {
        if (m.id != id) continue;
        if (!mount_table::may_show_second_view(m, folders, [](const std::string& f) { return f.c_str(); })) return false;
        // One mounted inside the data directory or the temporary folder is judged as a place there.
        return std::none_of(folders.begin(), folders.end(),
                            [&](const std::string& f) { return mount_table::path_within(m.point, f.c_str()); });
    }
    return true;
}

}  // namespace

struct PathGuard::Screen::Verdicts {
    std::mutex mu;
    std::vector<std::pair<unsigned long long, bool>> known;
};

bool PathGuard::Screen::on_second_view(int fd) const {
    if (folders_.empty()) return false;
    const auto id = mount_of(fd);
    if (!id) return true;
    if (std::find(own_mounts_.begin(), own_mounts_.end(), *id) != own_mounts_.end()) return false;
    std::lock_guard lock(verdicts_->mu);
    for (const auto& [known, second] : verdicts_->known) {
        if (known == *id) return second;
    }
    const bool second = shows_second_view(*id, folders_);
    verdicts_->known.emplace_back(*id, second);
    return second;
}

PathGuard::Screen PathGuard::Screen::current() {
    Screen s;
    s.verdicts_ = std::make_shared<Verdicts>();
    // Each folder's name now and its mount: what lies on that mount is told by device and inode.
    auto own = [&s](int fd) {
        if (auto name = name_now(fd); !name.empty()) s.folders_.push_back(std::move(name));
        if (auto id = mount_of(fd)) s.own_mounts_.push_back(*id);
    };
    // The folder start-up holds, wherever it is now: a name of it, old or new, meets the same files.
    const auto held = data_dir::held();
    int dir = held ? held->fd() : -1;
    if (!held) {
        try {
            dir = ::open(data_dir::from_env().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        } catch (const std::exception&) {
        }
    }
    try {
        s.temp_dir_ = temp_root::held();
        s.temp_ = std::pair{s.temp_dir_->dev(), s.temp_dir_->ino()};
        own(s.temp_dir_->fd());
    } catch (const std::exception&) {
        // Not a folder of the program's alone: no editing copy goes there.
    }
    if (dir < 0) return s;
    struct Closed {
        int fd;
        ~Closed() {
            if (fd >= 0) ::close(fd);
        }
    } closed{held ? -1 : dir};
    struct stat st {};
    if (::fstat(dir, &st) != 0) return s;
    s.dir_ = std::pair{st.st_dev, st.st_ino};
    own(dir);
    // The database's journal files come and go; each check takes them as they are.
    static constexpr std::pair<std::string_view, std::string_view> kFiles[] = {
        {"master.key", "key store"}, {"app.db", "database"},       {"app.db-wal", "database"},
        {"app.db-shm", "database"},  {"app.db-journal", "database"},
    };
    for (const auto& [name, what] : kFiles) {
        if (::fstatat(dir, std::string(name).c_str(), &st, 0) == 0) s.files_.push_back({st.st_dev, st.st_ino, what});
    }
    return s;
}

bool PathGuard::Screen::hides_dir(dev_t dev, ino_t ino) const {
    const std::pair id{dev, ino};
    return dir_ == id || temp_ == id;
}

std::optional<std::string_view> PathGuard::Screen::hides_opened(int fd, const struct stat& st) const {
    if (auto what = hides_file(st.st_dev, st.st_ino)) return what;
    if (on_second_view(fd)) return "data directory through a mount that can show it";
    if (!temp_) return std::nullopt;
    if (temp_root::lies_in(fd, temp_->first, temp_->second)) return "temporary folder";
    if (!S_ISDIR(st.st_mode) && made_in_temp(fd, "")) return "temporary folder";
    return std::nullopt;
}

bool PathGuard::Screen::made_in_temp(int dir, const char* name) const {
    // One file under several names: the kernel's name of it may be the one outside.
    return temp_ && temp_root::holds(dir, name);
}

std::optional<std::string_view> PathGuard::Screen::hides_file(dev_t dev, ino_t ino) const {
    for (const auto& f : files_) {
        if (f.dev == dev && f.ino == ino) return f.what;
    }
    return std::nullopt;
}

namespace {

// What `path` (links followed) is now, judged by `screen`.
std::optional<std::string_view> hides_named(const PathGuard::Screen& screen, const fs::path& path) {
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return std::nullopt;  // the reader reports what is missing
    struct stat st {};
    const auto what = ::fstat(fd, &st) == 0 ? screen.hides_opened(fd, st) : std::nullopt;
    ::close(fd);
    return what;
}

}  // namespace

void PathGuard::ensure_readable(const fs::path& path) {
    if (auto what = hides_named(Screen::current(), path)) throw AiToolError::execution(read_refusal(*what, path));
}

void PathGuard::ensure_readable(const struct stat& st, const fs::path& path) {
    const auto screen = Screen::current();
    auto what = screen.hides_file(st.st_dev, st.st_ino);
    if (!what) what = hides_named(screen, path);
    if (what) throw AiToolError::execution(read_refusal(*what, path));
}

std::string PathGuard::read_refusal(std::string_view what, const fs::path& path) {
    return fmt::format("refusing to read the application's {}: {}", what, utf8_util::to_lossy(path.native()));
}

std::optional<GuardedFile> GuardedFile::open(const fs::path& path, Failure& failure, const PathGuard::Screen* screen) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        failure = {std::error_code(errno, std::generic_category()).message(), false};
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        failure = {std::error_code(errno, std::generic_category()).message(), false};
        ::close(fd);
        return std::nullopt;
    }
    const auto what = screen ? screen->hides_opened(fd, st) : PathGuard::Screen::current().hides_opened(fd, st);
    if (what) {
        failure = {PathGuard::read_refusal(*what, path), true};
        ::close(fd);
        return std::nullopt;
    }
    return GuardedFile(fd, st);
}

std::optional<std::string> GuardedFile::read_all(const fs::path& path, std::string& error,
                                                 const PathGuard::Screen* screen) {
    Failure failure;
    auto file = open(path, failure, screen);
    if (!file) {
        error = std::move(failure.text);
        return std::nullopt;
    }
    return file->read_capped(std::numeric_limits<std::uint64_t>::max() - 1, error);
}

GuardedFile::GuardedFile(GuardedFile&& other) noexcept : fd_(other.fd_), st_(other.st_) { other.fd_ = -1; }

GuardedFile::~GuardedFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::string GuardedFile::proc_path() const { return fmt::format("/proc/self/fd/{}", fd_); }

std::optional<std::string> GuardedFile::read_capped(std::uint64_t max, std::string& error) const {
    // Sized by the file's length and one byte more, so a whole read is one
    // allocation and the last read sees the end; a growing file still grows it.
    const bool sized = S_ISREG(st_.st_mode) && st_.st_size > 0;
    const std::uint64_t guess = sized ? static_cast<std::uint64_t>(st_.st_size) + 1 : 1 << 16;
    std::string out;
    out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(max + 1, guess)));
    std::size_t got = 0;
    while (got < max + 1) {
        if (got == out.size()) out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(max + 1, out.size() * 2)));
        // A regular file is read from its start however often it is read; anything else as it streams.
        const ssize_t n = S_ISREG(st_.st_mode) ? ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(got))
                                               : ::read(fd_, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::error_code(errno, std::generic_category()).message();
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

}  // namespace velmora
