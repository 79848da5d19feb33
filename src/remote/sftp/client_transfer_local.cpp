/*
 * Carries out file transfer operations on the local file system: listing, inspecting, creating,
 * deleting and renaming entries, and opening files as asynchronous streams. File work is handed to
 * the blocking pool through runtime::blocking, and failures come back as thrown Errors. Methods
 * that change a path call check_write first; the optional callbacks in guards_ judge opened files
 * and folders as well. FdReader and FdWriter carry the bytes, each owning its descriptor. A staged
 * write runs in a fixed order: open_staged creates a part file beside the target, the caller fills
 * and shuts down its writer, then commits or discards it.
 */
#include "remote/sftp/client_transfer_local.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "base/task_hub.hpp"
#include "core/error.hpp"
#include "core/folder_at.hpp"
#include "core/id_factory.hpp"
#include "core/path_util.hpp"
#include "core/temp_root.hpp"
#include "core/utf8_util.hpp"

namespace asio = boost::asio;

namespace velmora {
namespace {

// Builds a two-level error: the context on the outside, the system's text as its cause. The number
// is a parameter so that a caller can save errno before a cleanup call overwrites it.
Error sys_error(std::string context, int err) { return Error(std::move(context), Error(std::strerror(err))); }

// The lossy conversion leaves valid text as it is, so any difference means that something had to
// be replaced and the path could not be given back byte for byte.
bool valid_utf8(std::string_view s) { return utf8_util::to_lossy(s) == s; }

// A link shows up as Symlink only if the mode came from a stat that does not follow links.
// Sockets, pipes and devices end up as Other.
FileKind kind_of_mode(mode_t m) {
    if (S_ISDIR(m)) return FileKind::Directory;
    if (S_ISREG(m)) return FileKind::File;
    if (S_ISLNK(m)) return FileKind::Symlink;
    return FileKind::Other;
}

std::optional<std::uint64_t> mtime_of(const struct stat& st) {
    // A time before 1970 is reported as absent, since the cast to unsigned would turn -1 into a
    // huge future time. Fractions of a second are dropped.
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

// `mode` widened from the 16-bit mode word, file-type bits included.
std::uint32_t mode_word(const struct stat& st) { return static_cast<std::uint32_t>(st.st_mode & 0xFFFF); }

std::string join(std::string_view dir, std::string_view name) { return path_util::join_frontend_path(dir, name); }

// One directory listed on the calling (blocking) thread; `light` leaves out
// what planning does not use.
std::vector<FileEntry> list_blocking(const std::string& path, bool light, const std::string& what) {
    DIR* d = ::opendir(path.c_str());
    if (!d) throw sys_error(what + ": " + path, errno);
    std::vector<FileEntry> out;
    // This descriptor belongs to `d`: closedir releases it, and it must not be closed on its own.
    int fd = ::dirfd(d);
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end.
        // Without the reset, a value left by an earlier call would look like a failed read.
        errno = 0;
        dirent* ent = ::readdir(d);
        if (!ent) {
            int err = errno;
            ::closedir(d);
            if (err) throw sys_error(what + " entry: " + path, err);
            break;
        }
        std::string_view raw(ent->d_name);
        if (raw == "." || raw == "..") continue;
        struct stat st {};
        // Looked up relative to the folder already open, so the entry is found there even if the
        // folder's own path is renamed during the listing. A link is described itself and not
        // followed, so dangling links are listed too.
        if (::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            int err = errno;
            // Gone since the read (an editor's temporary file renamed onto
            // its target): no longer part of the folder.
            if (err == ENOENT) continue;
            ::closedir(d);
            throw sys_error(what + " metadata: " + path, err);
        }
        FileEntry e;
        // From here on the name is for display and may differ from the bytes on disk; the stat
        // above had to use the raw `d_name`.
        e.name = utf8_util::to_lossy(raw);
        e.path = path_util::normalize_to_slash(join(utf8_util::to_lossy(path), e.name));
        e.kind = kind_of_mode(st.st_mode);
        e.hidden = transfer_rules::hidden(e.name);
        e.permissions = mode_word(st);
        if (light) {
            // The two modes differ on size: planning gets one for everything but directories,
            // links and special files included, while the full listing gives one to regular files
            // only. Times and owners are left unset for planning.
            if (e.kind != FileKind::Directory) e.size = static_cast<std::uint64_t>(st.st_size);
        } else {
            if (e.kind == FileKind::File) e.size = static_cast<std::uint64_t>(st.st_size);
            e.mtime = mtime_of(st);
            e.uid = st.st_uid;
            e.gid = st.st_gid;
        }
        out.push_back(std::move(e));
    }
    return out;
}

std::string read_mountinfo() {
    // The whole table is taken in one go and parsed afterwards. If it cannot be opened the result
    // is an empty string, from which list_local_drives still yields the root entry.
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Mount-table fields escape blanks and backslashes as three octal digits.
std::string decode_octal(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Three more characters must follow the backslash, otherwise it is copied as it stands.
        // The first digit stops at 3 because \377 is 255, the largest byte. For example \040 gives
        // 0*64 + 4*8 + 0 = 32, a blank.
        if (s[i] == '\\' && i + 3 < s.size()) {
            auto a = s[i + 1], b = s[i + 2], c = s[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// Fills in only name, path and kind; size, times and owner stay unset for a mount point.
FileEntry volume_entry(const std::string& mount) {
    FileEntry e;
    e.path = path_util::normalize_to_slash(mount);
    e.kind = FileKind::Directory;
    if (e.path == "/") {
        e.name = "/";
    } else {
        e.name = transfer_rules::stat_name(e.path);
    }
    return e;
}

// Copies `from` over `to` (created or replaced) on the calling thread.
void copy_file_blocking(const std::string& from, const std::string& to) {
    // The source is opened before the target, so a missing or unreadable source fails before the
    // target is created or emptied.
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw Error(std::strerror(errno));
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        // Saved at once, because the close that follows may change errno.
        int err = errno;
        ::close(in);
        throw Error(std::strerror(err));
    }
    temp_root::made(out);
    char buf[64 * 1024];
    for (;;) {
        auto n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(in);
            ::close(out);
            throw Error(std::strerror(err));
        }
        if (n == 0) break;
        // write may take fewer bytes than offered, so the rest of the block is offered again from
        // where it stopped.
        for (ssize_t done = 0; done < n;) {
            auto w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                int err = errno;
                ::close(in);
                ::close(out);
                throw Error(std::strerror(err));
            }
            done += w;
        }
    }
    ::close(in);
    // Some file systems report a failed write only when the file is closed. The result counts here
    // because rename deletes the source once this function returns.
    if (::close(out) != 0) throw Error(std::strerror(errno));
}

// Owns the descriptor from construction to destruction and reads forward from wherever its offset
// stands, which is how open_read starts a reader in the middle of a file.
class FdReader final : public AsyncReader {
public:
    explicit FdReader(int fd) : fd_(fd) {}
    ~FdReader() override { ::close(fd_); }
    // The first read goes straight into the caller's buffer; once a file
    // proves larger than one block, reads are served from a 1 MiB read-ahead,
    // so a large copy does not pay a trip to the blocking pool for every block.
    asio::awaitable<std::size_t> read(std::span<std::uint8_t> into) override {
        if (into.empty()) co_return 0;
        if (!ahead_) {
            auto n = co_await read_fd(into);
            // A full buffer hints that more follows. With a 64 KiB buffer, a 10 KiB file never
            // allocates the read-ahead. A 200 KiB file fills the first read, then a second trip
            // fetches the other 136 KiB, handed out as 64, 64 and 8.
            if (n == into.size()) ahead_ = std::make_unique<std::uint8_t[]>(kReadAhead);
            co_return n;
        }
        // Bytes from pos_ up to end_ are read but not yet handed out; equal values mean the block
        // is used up and must be refilled.
        if (pos_ == end_) {
            pos_ = 0;
            end_ = co_await read_fd({ahead_.get(), kReadAhead});
            // Nothing read means the end of the file. Both positions are then 0, so a further call
            // asks the file again.
            if (end_ == 0) co_return 0;
        }
        auto n = std::min(into.size(), end_ - pos_);
        std::memcpy(into.data(), ahead_.get() + pos_, n);
        pos_ += n;
        co_return n;
    }

private:
    static constexpr std::size_t kReadAhead = 1 << 20;

    asio::awaitable<std::size_t> read_fd(std::span<std::uint8_t> into) {
        int fd = fd_;
        // The descriptor and the span are copied into the task, but the span's memory is not: the
        // caller's buffer has to stay alive until the read completes.
        auto n = co_await runtime::blocking([fd, into]() -> ssize_t {
            for (;;) {
                auto r = ::read(fd, into.data(), into.size());
                if (r < 0 && errno == EINTR) continue;
                if (r < 0) throw Error(std::strerror(errno));
                return r;
            }
        });
        co_return static_cast<std::size_t>(n);
    }

    int fd_;
    std::unique_ptr<std::uint8_t[]> ahead_;
    std::size_t pos_ = 0, end_ = 0;
};

// Writes all of `bytes` to `fd`; the error text of a failed write.
std::optional<std::string> write_fd(int fd, const std::vector<std::uint8_t>& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        auto w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR) continue;
        // Returned rather than thrown, since the callers are a destructor and a pool task, where
        // an exception would have nobody to catch it.
        if (w < 0) return std::string(std::strerror(errno));
        done += static_cast<std::size_t>(w);
    }
    return std::nullopt;
}

// A file written on the blocking pool, one write at a time. The write in
// flight shares it, so that it may outlive a writer dropped meanwhile.
struct FdSink {
    explicit FdSink(int f) : fd(f) {}
    int fd;
    // Guards busy, failure and tail. `out` is written to disk without the lock: while busy is true
    // it belongs to the pool task, and the writer touches it only after seeing busy false.
    std::mutex mutex;
    bool busy = false;
    std::vector<std::uint8_t> out;
    // Stays set once a write has failed, because no further write is started after it. Every later
    // wait on this sink therefore reports the same error.
    std::optional<std::string> failure;
    // Left by a writer dropped while a write was in flight: written, then the
    // file closed, once that write ends.
    std::optional<std::vector<std::uint8_t>> tail;
    Notify done;
};

// Gathers the blocks it is given and writes them 1 MiB at a time on the
// blocking pool, the next MiB gathering while the last is written, so that a
// large copy neither pays a trip to the pool for every 64 KiB nor waits for
// the disk between its reads. A write error comes back from the next call.
class FdWriter final : public AsyncWriter {
public:
    static constexpr std::size_t kGather = 1u << 20;

    explicit FdWriter(int fd) : sink_(std::make_shared<FdSink>(fd)) {}
    ~FdWriter() override {
        if (closed_) return;
        // A writer dropped without shutdown (a failed copy) still leaves on
        // disk everything it accepted.
        {
            // The lock decides who finishes the file. With a write in flight, the remaining bytes
            // go into tail and the pool task writes them and closes the descriptor, which keeps
            // them in order behind that write. Otherwise both happen right here, on the thread
            // that destroys the writer.
            std::lock_guard lock(sink_->mutex);
            if (sink_->busy) {
                sink_->tail = std::move(pending_);
                return;
            }
        }
        write_fd(sink_->fd, pending_);
        ::close(sink_->fd);
    }
    asio::awaitable<std::size_t> write(std::span<const std::uint8_t> bytes) override {
        if (closed_) throw Error("file closed");
        // The bytes are copied, so the caller may reuse its buffer at once. With 64 KiB blocks the
        // sixteenth call reaches 1 MiB and starts a write; the thirty-second has to wait for that
        // one before starting the next. The count returned means accepted, not yet on disk.
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        if (pending_.size() >= kGather) co_await start_drain();
        co_return bytes.size();
    }
    asio::awaitable<void> flush() override {
        if (closed_) co_return;
        // start_drain waits for the previous write and settled for the one just started, so an
        // error from the last bytes is reported here as well.
        co_await start_drain();
        co_await settled();
    }
    asio::awaitable<void> shutdown() override {
        if (closed_) co_return;
        std::optional<Error> failure;
        // A failed flush is kept rather than thrown straight away, so that the descriptor is
        // closed in either case. settled throws only when no write is in flight, so the close
        // cannot pull the file from under one.
        try {
            co_await flush();
        } catch (const Error& e) {
            failure = e;
        }
        // Set before the close, so that neither the destructor nor a second shutdown closes the
        // same descriptor number again, which may by then belong to another file.
        closed_ = true;
        int fd = sink_->fd;
        co_await runtime::blocking([&] {
            // An earlier write error takes precedence over one from the close, since it is the
            // first cause.
            if (::close(fd) != 0 && !failure) throw Error(std::strerror(errno));
            return 0;
        });
        if (failure) throw *failure;
    }

private:
    // Waits for the write in flight; its failure is this call's.
    asio::awaitable<void> settled() {
        for (;;) {
            // Subscribing comes before looking at busy: a write that ends between the check and
            // the wait would otherwise go unnoticed, and the wait might never end.
            auto waiter = sink_->done.subscribe();
            std::optional<std::string> failure;
            {
                std::lock_guard lock(sink_->mutex);
                if (!sink_->busy) {
                    if (!sink_->failure) co_return;
                    // Copied under the lock and thrown outside it. The lock is also released
                    // before the wait below, as the pool task needs it to report its end.
                    failure = sink_->failure;
                }
            }
            if (failure) throw Error(*failure);
            co_await waiter.wait();
        }
    }

    // Hands what has gathered to the pool once the write before it ended.
    asio::awaitable<void> start_drain() {
        // At most one write is in flight at a time, which keeps the blocks in file order. An
        // earlier failure is thrown here, before more data is handed over.
        co_await settled();
        if (pending_.empty()) co_return;
        {
            std::lock_guard lock(sink_->mutex);
            // The two buffers trade places: the full one goes to the pool and the one written last
            // comes back for gathering, so its memory is used again. busy is set before the task
            // is posted, so a destructor running right after sees that the descriptor is still in
            // use.
            std::swap(sink_->out, pending_);
            sink_->busy = true;
        }
        pending_.clear();
        pending_.reserve(kGather);
        // The task holds its own share of the sink, which keeps descriptor and buffer alive even
        // if the writer is destroyed meanwhile.
        runtime::post_blocking([sink = sink_] {
            auto failure = write_fd(sink->fd, sink->out);
            {
                std::lock_guard lock(sink->mutex);
                sink->busy = false;
                sink->failure = std::move(failure);
                // Set only by a destroyed writer. Nobody else will close the descriptor then, so
                // it falls to this task.
                if (sink->tail) {
                    write_fd(sink->fd, *sink->tail);
                    ::close(sink->fd);
                }
            }
            sink->done.notify_all();
        });
    }

    std::shared_ptr<FdSink> sink_;
    std::vector<std::uint8_t> pending_;
    bool closed_ = false;
};

// The temporary file kept by descriptors: its folder's, for the move and
// the removal, and its own, for the mode.
class PartInFolder final : public StagedFile {
public:
    // Takes ownership of all three descriptors: `fd` passes to the writer, `kept` and `dir` are
    // closed by the destructor. `part` and `name` are relative to `dir`; the two shown strings
    // serve messages only. Destruction does not remove the temporary file, so a caller giving up
    // has to call discard.
    PartInFolder(int dir, int fd, int kept, std::string part, std::string name, std::string part_shown,
                 std::string shown)
        : dir_(dir), kept_(kept), writer_(std::make_unique<FdWriter>(fd)), part_(std::move(part)),
          name_(std::move(name)), part_shown_(std::move(part_shown)), shown_(std::move(shown)) {}
    ~PartInFolder() override {
        ::close(kept_);
        ::close(dir_);
    }

    AsyncWriter& writer() override { return *writer_; }

    asio::awaitable<void> commit(std::optional<std::uint32_t> mode) override {
        co_await runtime::blocking([&] {
            // The writer must be shut down before this, as commit does not flush what it still
            // gathers. The mode is set through the kept descriptor and before the rename, so the
            // file never appears under its final name with the wrong permissions.
            if (mode && ::fchmod(kept_, static_cast<mode_t>(*mode)) != 0) throw sys_error("chmod: " + part_shown_, errno);
            // Both names are resolved in the one open folder, so the move stays within it even if
            // its path has changed since. A file already under the final name is replaced in one
            // step.
            if (::renameat(dir_, part_.c_str(), dir_, name_.c_str()) != 0) {
                throw sys_error("rename: " + part_shown_ + " -> " + shown_, errno);
            }
            return 0;
        });
    }

    asio::awaitable<std::optional<std::string>> discard() override {
        co_return co_await runtime::blocking([&]() -> std::optional<std::string> {
            // A file that is already gone counts as discarded. Other failures are returned as text
            // instead of thrown, leaving the caller free to report the error that led here.
            if (::unlinkat(dir_, part_.c_str(), 0) == 0 || errno == ENOENT) return std::nullopt;
            return "delete file: " + part_shown_ + ": " + std::strerror(errno);
        });
    }

private:
    int dir_;
    int kept_;
    std::unique_ptr<FdWriter> writer_;
    std::string part_;
    std::string name_;
    std::string part_shown_;
    std::string shown_;
};

asio::awaitable<std::vector<FileEntry>> plan_listing(std::string path) {
    // `path` is a by-value parameter and so lives in the coroutine's frame, which is why the task
    // may refer to it even when the caller has stopped waiting.
    co_return co_await runtime::blocking([&] { return list_blocking(path, true, "list_dir_for_transfer_plan"); });
}

}  // namespace

int ClientTransferLocal::open_folder(const std::string& path, bool make, const std::string& shown) const {
    folder_at::Judge judge;
    // Without a guard the judge stays empty. With one, it is given the descriptor of the folder
    // above and a name in it, plus `shown`, the path the user asked for. The references captured
    // here are good only for the duration of this call.
    if (guards_.write_in) judge = [&](int above, const std::string& name) { guards_.write_in(above, name, shown); };
    const int fd = folder_at::open(path, make, judge);
    // A failure comes back as a negated error number, hence the sign change. A successful result
    // is a descriptor the caller must close.
    if (fd < 0) throw sys_error("open folder: " + path, -fd);
    return fd;
}

ClientTransferLocal::ClientTransferLocal() = default;
ClientTransferLocal::ClientTransferLocal(LocalTransferGuards guards) : guards_(std::move(guards)) {}

// Drawn when first asked for: start-up makes this client, and its draw alone
// would set up the random generator there.
std::string ClientTransferLocal::get_id() const {
    // call_once lets several threads ask at the same time: one draws the id, the others wait for
    // it, and all get the same value.
    std::call_once(id_once_, [this] { id_ = id_factory::uuid(); });
    return id_;
}

std::vector<FileEntry> ClientTransferLocal::list_local_drives(const std::string& mountinfo) {
    // The root always comes first and is not taken from the table, so empty or unusable input
    // still gives one entry. Lines that cannot be parsed are passed over.
    std::vector<FileEntry> out{volume_entry("/")};
    std::istringstream in(mountinfo);
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point options [optional...] - fstype source super-options
        std::istringstream f(line);
        std::string id, parent, dev, root, mount;
        if (!(f >> id >> parent >> dev >> root >> mount)) continue;
        // The number of optional fields varies, so the separator is searched for instead of
        // counting columns. From "36 25 8:2 / /mnt/my\040disk rw - ext4 /dev/sdb1 rw" the tail is
        // "ext4 /dev/sdb1 rw", and the mount point decodes to "/mnt/my disk".
        auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string fstype, source;
        if (!(tail >> fstype >> source)) continue;
        source = decode_octal(source);
        struct stat st {};
        // Keeps only mounts whose source is a block device, which drops proc, tmpfs and the like,
        // as their source is just a label.
        if (::stat(source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
        mount = decode_octal(mount);
        // Already added as the first entry.
        if (mount == "/") continue;
        if (!valid_utf8(mount)) throw Error("non-UTF-8 mount point");
        out.push_back(volume_entry(mount));
    }
    return out;
}

// The local file system has no connection to end; open likewise has nothing to set up.
asio::awaitable<void> ClientTransferLocal::close() const { co_return; }

asio::awaitable<void> ClientTransferLocal::open(std::shared_ptr<SshContext>, SftpEventCallback) const { co_return; }

asio::awaitable<std::string> ClientTransferLocal::home_dir() const {
    const char* home = std::getenv("HOME");
    // A value that is not valid UTF-8 is reported like an unset one, since the path is returned as
    // text.
    if (!home || !valid_utf8(home)) throw Error("HOME is not set");
    co_return path_util::normalize_to_slash(home);
}

asio::awaitable<bool> ClientTransferLocal::exists(std::string path) const {
    co_return co_await runtime::blocking([&] {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) return true;
        // ENOTDIR means that a part of the path leading there is a file, so nothing can exist
        // below it. Other errors, such as a denied permission, leave the question open and are
        // thrown. stat follows links, so a dangling link counts as absent.
        if (errno == ENOENT || errno == ENOTDIR) return false;
        throw sys_error("exists: " + path, errno);
    });
}

std::optional<std::string> ClientTransferLocal::parent_path(std::string_view path) const {
    // The volume list is the top and has no parent. It sits above the computer root, so going up
    // from there leads to it rather than stopping.
    if (path_util::is_unix_volume_root(path)) return std::nullopt;
    if (path_util::is_computer_root(path)) return std::string("/Volumes");
    return path_util::parent_frontend_path(path);
}

asio::awaitable<std::string> ClientTransferLocal::realpath(std::string path) const {
    auto out = co_await runtime::blocking([&] {
        char buf[PATH_MAX];
        if (!::realpath(path.c_str(), buf)) throw sys_error("realpath: " + path, errno);
        return std::string(buf);
    });
    if (!valid_utf8(out)) throw Error("non-UTF-8 path");
    co_return path_util::normalize_to_slash(out);
}

asio::awaitable<std::string> ClientTransferLocal::read_link(std::string path) const {
    auto out = co_await runtime::blocking([&] {
        char buf[PATH_MAX];
        auto n = ::readlink(path.c_str(), buf, sizeof buf);
        if (n < 0) throw sys_error("read_link: " + path, errno);
        // readlink does not terminate what it writes, so the length it returned sets the end of
        // the string.
        return std::string(buf, static_cast<std::size_t>(n));
    });
    if (!valid_utf8(out)) throw Error("non-UTF-8 symlink target");
    co_return path_util::normalize_to_slash(out);
}

asio::awaitable<void> ClientTransferLocal::rename(std::string from, std::string to) const {
    // Both ends are checked, because a rename removes the old name as well as writing the new one.
    check_write(from);
    check_write(to);
    co_await runtime::blocking([&] {
        if (::rename(from.c_str(), to.c_str()) == 0) return 0;
        int err = errno;
        // A rename cannot cross file systems. Only in that case is the move made by copying and
        // then deleting; any other error is final. Directories are refused, since the copy below
        // handles a single file.
        if (err != EXDEV) throw sys_error("rename: " + from + " -> " + to, err);
        struct stat st {};
        if (::stat(from.c_str(), &st) != 0) throw sys_error("rename probe: " + from, errno);
        if (S_ISDIR(st.st_mode)) throw Error("cross-device rename of directory not supported: " + from + " -> " + to);
        try {
            copy_file_blocking(from, to);
        } catch (const std::exception& e) {
            throw Error("rename copy: " + from + " -> " + to, e);
        }
        // Reached only after the copy was written and closed without an error, so a failed copy
        // leaves the source in place.
        if (::unlink(from.c_str()) != 0) throw sys_error("rename cleanup: " + from, errno);
        return 0;
    });
}

asio::awaitable<void> ClientTransferLocal::replace(std::string from, std::string to) const {
    check_write(from);
    check_write(to);
    co_await runtime::blocking([&] {
        // Unlike rename there is no fallback to copying: the target is exchanged in one step or
        // the call fails, and a half-written target is never seen.
        if (::rename(from.c_str(), to.c_str()) != 0) throw sys_error("rename: " + from + " -> " + to, errno);
        return 0;
    });
}

asio::awaitable<void> ClientTransferLocal::chmod(std::vector<std::string> paths, std::uint32_t mode) const {
    // All paths are checked before the first is changed, so one refused path leaves the whole
    // batch untouched. A system error later on can still stop it halfway.
    for (const auto& p : paths) check_write(p);
    co_await runtime::blocking([&] {
        for (const auto& p : paths) {
            if (!guards_.write_fd) {
                if (::chmod(p.c_str(), static_cast<mode_t>(mode)) != 0) throw sys_error("chmod: " + p, errno);
                continue;
            }
            // What the name gives now is judged and changed, not the name again.
            const int fd = ::open(p.c_str(), O_PATH | O_CLOEXEC);
            if (fd < 0) throw sys_error("chmod: " + p, errno);
            try {
                guards_.write_fd(fd, p);
            } catch (...) {
                ::close(fd);
                throw;
            }
            // fchmod does not accept a descriptor opened with O_PATH. Going through its entry in
            // /proc reaches the very file the guard has just judged.
            const std::string by_fd = "/proc/self/fd/" + std::to_string(fd);
            const int failed = ::chmod(by_fd.c_str(), static_cast<mode_t>(mode)) != 0 ? errno : 0;
            ::close(fd);
            if (failed) throw sys_error("chmod: " + p, failed);
        }
        return 0;
    });
}

asio::awaitable<std::vector<FileEntry>> ClientTransferLocal::list_dir(std::string path) const {
    // The volume root stands for the list of mounts and is not read as a folder.
    if (path_util::is_unix_volume_root(path)) co_return list_local_drives(read_mountinfo());
    co_return co_await runtime::blocking([&] { return list_blocking(path, false, "list_dir"); });
}

asio::awaitable<std::vector<FileEntry>> ClientTransferLocal::list_dir_for_transfer_plan(
    std::string path, std::optional<CancelNotify> cancel) const {
    if (path_util::is_unix_volume_root(path)) co_return list_local_drives(read_mountinfo());
    // The listing owns its path: a cancel may leave it running on its own.
    auto start = [path] { return plan_listing(path); };
    // The callable copied the path as well, so starting the listing does not depend on this
    // coroutine's own parameter.
    co_return co_await await_with_cancel(cancel, start);
}

asio::awaitable<FileEntry> ClientTransferLocal::stat(std::string path, FileKind kind) const {
    auto st = co_await runtime::blocking([&] {
        struct stat st {};
        // The caller says what it takes the entry for. Only Symlink asks about the link itself;
        // other kinds follow it, so size, time and owner are then those of the target.
        if (kind == FileKind::Symlink) {
            if (::lstat(path.c_str(), &st) != 0) throw sys_error("lstat: " + path, errno);
        } else {
            if (::stat(path.c_str(), &st) != 0) throw sys_error("stat: " + path, errno);
        }
        return st;
    });
    FileEntry e;
    e.name = utf8_util::to_lossy(transfer_rules::stat_name(path));
    e.path = path_util::normalize_to_slash(path);
    // Taken from the caller and not checked against the mode found.
    e.kind = kind;
    e.hidden = transfer_rules::hidden(e.name);
    if (kind != FileKind::Directory) e.size = static_cast<std::uint64_t>(st.st_size);
    e.mtime = mtime_of(st);
    e.permissions = mode_word(st);
    e.uid = st.st_uid;
    e.gid = st.st_gid;
    co_return e;
}

asio::awaitable<FileStatProperties> ClientTransferLocal::stat_properties(std::string path, FileKind kind) const {
    FileStatProperties out;
    out.entry = co_await stat(path, kind);
    out.path = path_util::normalize_to_slash(path);
    if (kind != FileKind::Directory) co_return out;
    out.dir = co_await runtime::blocking([&] {
        DirStatProperties dir;
        // Walks the tree with an explicit stack, so deep nesting cannot exhaust the thread's own.
        // A folder holding a 10-byte file and a subfolder with a 5-byte file gives one directory,
        // two files and 15 bytes; the starting folder is not counted.
        std::vector<std::string> stack{path};
        while (!stack.empty()) {
            auto at = std::move(stack.back());
            stack.pop_back();
            DIR* d = ::opendir(at.c_str());
            if (!d) throw sys_error("read_dir: " + at, errno);
            // Closes the folder on every way out of this round, the throws included.
            std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
            for (;;) {
                errno = 0;
                dirent* ent = ::readdir(d);
                if (!ent) {
                    if (errno) throw Error(std::strerror(errno));
                    break;
                }
                std::string_view name(ent->d_name);
                if (name == "." || name == "..") continue;
                struct stat st {};
                // Links are not followed: they count as files with their own size, and a link to a
                // folder further up cannot make the walk go round in circles.
                if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    throw Error(std::strerror(errno));
                }
                if (S_ISDIR(st.st_mode)) {
                    ++dir.dir_count;
                    stack.push_back(join(at, name));
                } else {
                    ++dir.file_count;
                    dir.total_size += static_cast<std::uint64_t>(st.st_size);
                }
            }
        }
        return dir;
    });
    co_return out;
}

asio::awaitable<void> ClientTransferLocal::create(std::string path, FileKind kind,
                                                  std::optional<std::string> link_target) const {
    switch (kind) {
        // Kinds that cannot be made are refused before the path is checked or the disk touched.
        case FileKind::Other: throw Error("cannot create entry of kind Other");
        case FileKind::Parent: throw Error("cannot create entry of kind Parent");
        case FileKind::Symlink:
            if (!link_target) throw Error("symlink requires link_target");
            break;
        default: break;
    }
    check_write(path);
    co_await runtime::blocking([&] {
        if (kind == FileKind::Directory) {
            try {
                ::close(open_folder(path, true, path));
            } catch (const Error& e) {
                throw Error("create_dir: " + path, e);
            }
        } else if (kind == FileKind::Symlink) {
            if (::symlink(link_target->c_str(), path.c_str()) != 0) {
                throw sys_error("symlink: " + path + " -> " + *link_target, errno);
            }
        } else {
            // Missing parent folders are made first, for files only; a symlink needs its folder to
            // be there already.
            if (auto parent = path_util::parent_frontend_path(path); parent && !parent->empty()) {
                try {
                    ::close(open_folder(*parent, true, path));
                } catch (const Error& e) {
                    throw Error("create parent: " + path, e);
                }
            }
            // An existing file is emptied rather than refused.
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (fd < 0) throw sys_error("create_file: " + path, errno);
            temp_root::made(fd);
            ::close(fd);
        }
        return 0;
    });
}

asio::awaitable<void> ClientTransferLocal::remove(std::vector<PlannedDelete> entries, std::optional<CancelNotify> cancel,
                                                  DeleteProgressCallback progress) const {
    const auto total = static_cast<std::uint32_t>(entries.size());
    std::uint32_t done = 0;
    for (auto& e : entries) {
        // Looked at between entries, so a cancel takes effect before the next deletion. What has
        // been deleted by then stays deleted.
        if (cancel && cancel->is_cancelled()) throw cancelled();
        check_write(e.path);
        co_await runtime::blocking([&] {
            if (e.kind == FileKind::Directory) {
                // rmdir removes only empty folders, so the list must name a folder's contents
                // before the folder itself.
                if (::rmdir(e.path.c_str()) != 0) throw sys_error("delete dir: " + e.path, errno);
            } else if (::unlink(e.path.c_str()) != 0) {
                throw sys_error("delete file: " + e.path, errno);
            }
            return 0;
        });
        ++done;
        if (progress) {
            // Reported after the entry is gone, so `done` runs from 1 to `total`. The callback is
            // awaited before the next deletion starts.
            auto op = (*progress)(transfer_rules::delete_progress(e.path, done, total));
            co_await failure_of(std::move(op));
        }
    }
}

asio::awaitable<std::unique_ptr<AsyncReader>> ClientTransferLocal::open_read(std::string path,
                                                                             std::uint64_t offset) const {
    int fd = co_await runtime::blocking([&] {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw sys_error("open_read: " + path, errno);
        struct stat st {};
        // Asked of the open descriptor, so the answer is about the file that will be read,
        // whatever happens to its name.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            throw Error("open_read: " + path + ": not a regular file");
        }
        // The file opened is judged, not its name: a link swapped in since the plan meets it too.
        if (guards_.read) {
            try {
                guards_.read(st, path);
            } catch (...) {
                ::close(fd);
                throw;
            }
        }
        // Offset 0 needs no seek. An offset past the end is accepted, and the first read then
        // reports the end of the file.
        if (offset && ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
            int err = errno;
            ::close(fd);
            throw sys_error("seek: " + path, err);
        }
        // An editing copy its editor saved anew, read for its upload, is one of the folder's too.
        temp_root::made(fd);
        return fd;
    });
    co_return std::make_unique<FdReader>(fd);
}

asio::awaitable<std::unique_ptr<AsyncWriter>> ClientTransferLocal::open_write(std::string path,
                                                                              std::optional<std::uint64_t> resume,
                                                                              bool overwrite,
                                                                              std::optional<std::uint64_t> total,
                                                                              ProgressCallback progress) const {
    check_write(path);
    int fd = co_await runtime::blocking([&] {
        // Missing parent folders are created here, after check_write has passed the full path.
        if (auto parent = path_util::parent_frontend_path(path); parent && !parent->empty()) {
            try {
                ::close(open_folder(*parent, true, path));
            } catch (const Error& e) {
                throw Error("create parent: " + path, e);
            }
        }
        int fd;
        // A resume position wins over `overwrite`. The file is opened without truncation, since
        // the bytes before that position are to be kept. At position 4096 the next write lands at
        // byte 4096, and the first 4096 bytes stay as they are.
        if (resume) {
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0) throw sys_error("open_write resume: " + path, errno);
            if (::lseek(fd, static_cast<off_t>(*resume), SEEK_SET) < 0) {
                int err = errno;
                ::close(fd);
                throw sys_error("seek: " + path, err);
            }
        } else if (overwrite) {
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (fd < 0) throw sys_error("open_write overwrite: " + path, errno);
        } else {
            // With neither resume nor overwrite, O_EXCL makes creation fail if the name exists.
            // Test and creation are one step, so no other process can slip a file in between.
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0) throw sys_error("open_write exclusive: " + path, errno);
        }
        temp_root::made(fd);
        return fd;
    });
    auto inner = std::make_unique<FdWriter>(fd);
    if (!progress) progress = noop_transfer_handler();
    // Progress starts at the resume position, so a resumed transfer counts the bytes already
    // there.
    co_return std::make_unique<ProgressWriter>(std::move(inner), path, total, resume.value_or(0), std::move(progress));
}

asio::awaitable<std::unique_ptr<StagedFile>> ClientTransferLocal::open_staged(std::string target,
                                                                              std::optional<std::uint64_t>) const {
    check_write(target);
    co_return co_await runtime::blocking([&]() -> std::unique_ptr<StagedFile> {
        // Splits at the last slash: "/a/b.txt" gives "/a" and "b.txt", "/b" gives "/" and "b", and
        // a bare "b" gives "." and "b". A path ending in a slash has an empty name and is refused
        // below.
        const auto slash = target.rfind('/');
        const std::string folder =
            slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : target.substr(0, slash));
        const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
        if (name.empty() || name == "." || name == "..") throw Error("open_write: " + target + ": no file name");
        const int dir = open_folder(folder, true, target);
        try {
            // Judges the final name in the folder actually opened, before a temporary file is
            // created in it.
            if (guards_.write_in) guards_.write_in(dir, name, target);
            for (int attempt = 0; attempt < transfer_rules::kPartAttempts; ++attempt) {
                std::string part = transfer_rules::part_path(name, attempt);
                const int fd = ::openat(dir, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                // The name is taken, perhaps by another transfer, so the next attempt's name is
                // tried. Since creation is exclusive, a file already there is neither opened nor
                // changed.
                if (fd < 0 && errno == EEXIST) continue;
                if (fd < 0) throw sys_error("open_write exclusive: " + join(folder, part), errno);
                // A download into the program's temporary folder: known there by its identity.
                temp_root::made(fd);
                // The writer closes `fd` when it shuts down, yet commit sets the mode after that,
                // so a second descriptor for the same file is kept. If none can be had, the new
                // part file is removed again.
                const int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
                if (kept < 0) {
                    const int err = errno;
                    ::close(fd);
                    ::unlinkat(dir, part.c_str(), 0);
                    throw sys_error("open_write: " + target, err);
                }
                std::string part_shown = join(folder, part);
                // Ownership of `dir`, `fd` and `kept` passes to the returned object. The part lies
                // in the target's own folder, so the later rename stays on one file system.
                return std::make_unique<PartInFolder>(dir, fd, kept, std::move(part), name, std::move(part_shown), target);
            }
            throw Error("sftp transfer no free temporary name for: " + target);
        } catch (...) {
            ::close(dir);
            throw;
        }
    });
}

}  // namespace velmora
