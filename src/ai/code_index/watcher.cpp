/*
 * Turns inotify events for a folder tree into coarse change kinds passed to one handler. The
 * constructor opens the descriptors, registers the existing tree and only then starts the thread,
 * which loops in run until the destructor signals the stop descriptor. State owns both descriptors
 * and a map from watch descriptor to folder path, which lets an event about a new subfolder lead
 * to further watches. The map needs no lock, because the constructor is done with it before the
 * thread starts.
 */
#include "ai/code_index/watcher.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "ai/shared/path_guard.hpp"
#include "core/error.hpp"
#include "core/utf8_util.hpp"

namespace velmora::code_index {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The overflow test comes first, since that event means the stream has gaps. A rename inside the
// tree arrives as two events, Remove for the old name and Create for the new one; a metadata
// change (IN_ATTRIB) counts as Modify.
WatchEvent kind_of(std::uint32_t mask) {
    if (mask & IN_Q_OVERFLOW) return WatchEvent::Other;
    if (mask & (IN_CREATE | IN_MOVED_TO)) return WatchEvent::Create;
    if (mask & (IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF)) return WatchEvent::Remove;
    if (mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) return WatchEvent::Modify;
    if (mask & (IN_ACCESS | IN_OPEN | IN_CLOSE_NOWRITE)) return WatchEvent::Access;
    return WatchEvent::Any;
}

}  // namespace

struct FileWatcher::State {
    int fd = -1;
    int stop = -1;
    Handler handler;
    std::unordered_map<int, fs::path> dirs;

    ~State() {
        if (fd >= 0) ::close(fd);
        if (stop >= 0) ::close(stop);
    }

    // One watch per folder of the tree. At start a folder that cannot be
    // watched fails the watcher; later ones are watched as far as they can be.
    void add_tree(const fs::path& dir, bool strict) {
        // The data directory's churn (the database, logs) is nothing the index reads.
        const auto screen = PathGuard::Screen::current();
        // Matches by device and inode, not by path text, so the spelling of the path does not
        // matter.
        const auto hidden = [&](const fs::path& p) {
            struct stat st {};
            return ::stat(p.c_str(), &st) == 0 && screen.hides_dir(st.st_dev, st.st_ino);
        };
        if (hidden(dir)) return;
        // The watch is placed before the folder is listed, here and in the loop, so a subfolder
        // made in between is either found by the listing or announced as an event.
        add(dir, strict);
        std::error_code ec;
        fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code sec;
            if (it->symlink_status(sec).type() != fs::file_type::directory) continue;
            if (hidden(it->path())) {
                it.disable_recursion_pending();
                continue;
            }
            add(it->path(), strict);
        }
    }

    void add(const fs::path& dir, bool strict) {
        int wd = ::inotify_add_watch(fd, dir.c_str(), kMask);
        if (wd < 0) {
            if (strict)
                throw Error(fmt::format("watch {}", utf8_util::to_lossy(dir.native())), Error(std::strerror(errno)));
            return;
        }
        // inotify returns the same descriptor for a folder it already watches, so adding one twice
        // just refreshes its path.
        dirs[wd] = dir;
    }

    void report(WatchEvent e) {
        try {
            handler(e);
        } catch (...) {
            // The handler's failure is its own; the watcher goes on.
        }
    }

    void run() {
        alignas(struct inotify_event) char buf[64 * 1024];
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                report(WatchEvent::Error);
                return;
            }
            if (fds[1].revents) return;
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                report(WatchEvent::Error);
                return;
            }
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<const struct inotify_event*>(p);
                // Records vary in length: ev->len counts the padded name after the header.
                // Advancing first lets the continue below reach the next record.
                p += sizeof(struct inotify_event) + ev->len;
                // The kernel sends IN_IGNORED once a watch is gone, for instance after its folder
                // was deleted.
                if (ev->mask & IN_IGNORED) {
                    dirs.erase(ev->wd);
                    continue;
                }
                if ((ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO)) && ev->len > 0) {
                    if (auto it = dirs.find(ev->wd); it != dirs.end()) add_tree(it->second / ev->name, false);
                }
                report(kind_of(ev->mask));
            }
        }
    }
};

FileWatcher::FileWatcher(const fs::path& dir, Handler handler) : state_(std::make_shared<State>()) {
    auto& s = *state_;
    s.handler = std::move(handler);
    s.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (s.fd < 0) throw Error("create watcher", Error(std::strerror(errno)));
    s.stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s.stop < 0) throw Error("create watcher", Error(std::strerror(errno)));
    s.add_tree(dir, true);
    thread_ = std::thread([state = state_] {
        ::pthread_setname_np(::pthread_self(), "index-watch");
        state->run();
    });
}

FileWatcher::~FileWatcher() {
    // An eventfd takes an 8-byte count; a nonzero one makes it readable, which wakes the poll in
    // run. Events still queued then are dropped, as run tests the stop descriptor before reading.
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(state_->stop, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
}

}  // namespace velmora::code_index
