#include <optional>
#include "platform/desktop/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/error.hpp"

// Older headers lack it; the kernel answers ENOPROTOOPT where it has none.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace velmora::single_instance {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kMaxArgs = 4096;
constexpr std::uint32_t kMaxBytes = 1u << 20;
constexpr int kIoTimeoutMs = 2000;

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::string sys_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// The socket's address through a descriptor of its folder, which the
// caller keeps while it binds or connects: short whatever the folder's path.
struct Address {
    Fd dir;
    std::string name;
    sockaddr_un addr{};
};

// None when the folder is missing.
std::optional<Address> address_of(const fs::path& socket) {
    std::optional<Address> out;
    Address& a = out.emplace();
    a.name = socket.filename().string();
    a.dir = Fd(::open(socket.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (a.dir.fd < 0 && errno == ENOENT) return std::nullopt;
    if (a.dir.fd < 0) throw Error(sys_error("open " + socket.parent_path().string()));
    a.addr.sun_family = AF_UNIX;
    const auto s = fmt::format("/proc/self/fd/{}/{}", a.dir.fd, a.name);
    if (s.size() >= sizeof(a.addr.sun_path)) throw Error("socket name too long: " + a.name);
    std::memcpy(a.addr.sun_path, s.c_str(), s.size() + 1);
    return out;
}

int bind_at(int fd, const Address& at) {
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&at.addr), sizeof(at.addr));
}

// Waits for the fd to be ready in `events`, at most the I/O time-out.
bool wait_ready(int fd, short events) {
    pollfd p{fd, events, 0};
    int rc;
    do rc = ::poll(&p, 1, kIoTimeoutMs);
    while (rc < 0 && errno == EINTR);
    return rc > 0;
}

bool write_all(int fd, const void* data, std::size_t size) {
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        if (!wait_ready(fd, POLLOUT)) return false;
        auto n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_all(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        if (!wait_ready(fd, POLLIN)) return false;
        auto n = ::recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Only processes of this user may hand arguments over, or receive them.
bool same_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

bool same_file(const char* a, const char* b) {
    struct stat x{}, y{};
    return ::stat(a, &x) == 0 && ::stat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// Whether the peer runs outside every sandbox: in this program's own user
// namespace, which no sandbox shares. One whose namespace cannot be read, or
// that is gone before it was read (its pid may be another's), is refused.
bool outside_sandbox(int fd, pid_t& pid) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return false;
    pid = cred.pid;
    int pidfd = -1;
    len = sizeof(pidfd);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) != 0) pidfd = -1;
    if (pidfd < 0) pidfd = static_cast<int>(::syscall(SYS_pidfd_open, cred.pid, 0));
    if (pidfd < 0) return false;
    Fd held(pidfd);
    const bool same = same_file(fmt::format("/proc/{}/ns/user", cred.pid).c_str(), "/proc/self/ns/user");
    // Still running after the read: the pid was the peer's when it was read.
    pollfd p{pidfd, POLLIN, 0};
    return same && ::poll(&p, 1, 0) == 0;
}

// Reads one argument list: u32 count, then u32 length + bytes for each.
std::optional<std::vector<std::string>> read_args(int fd) {
    std::uint32_t count = 0, total = 0;
    if (!read_all(fd, &count, sizeof(count)) || count > kMaxArgs) return std::nullopt;
    std::vector<std::string> args;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t len = 0;
        if (!read_all(fd, &len, sizeof(len)) || len > kMaxBytes - total) return std::nullopt;
        total += len;
        std::string arg(len, '\0');
        if (len && !read_all(fd, arg.data(), len)) return std::nullopt;
        args.push_back(std::move(arg));
    }
    return args;
}

}  // namespace

fs::path socket_path(const fs::path& data_dir) { return data_dir / "velmora.sock"; }

bool hand_over(const fs::path& socket, const std::vector<std::string>& args) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) throw Error(sys_error("socket"));
    const auto at = address_of(socket);
    if (!at) return false;
    if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&at->addr), sizeof(at->addr)) != 0) {
        if (errno == ECONNREFUSED || errno == ENOENT) return false;
        throw Error(sys_error("connect " + socket.string()));
    }
    if (!same_user(fd.fd)) throw Error("the instance at " + socket.string() + " belongs to another user");

    std::string frame;
    auto put = [&](std::uint32_t v) { frame.append(reinterpret_cast<const char*>(&v), sizeof(v)); };
    put(static_cast<std::uint32_t>(args.size()));
    for (auto& a : args) {
        put(static_cast<std::uint32_t>(a.size()));
        frame += a;
    }
    char ack = 0;
    // A refusal is answered at once, before the arguments are read.
    const bool sent = write_all(fd.fd, frame.data(), frame.size());
    if (read_all(fd.fd, &ack, 1) && ack == 'n') throw Error("the running instance refused the hand-over");
    if (!sent || ack != 'k') throw Error("the running instance did not take the arguments");
    return true;
}

struct Listener::Impl {
    fs::path socket;
    Address at;  // its folder held: the file is removed from there
    Callback on_args;
    Fd listen_fd;
    Fd stop_read, stop_write;
    std::thread thread;
    bool closed = false;

    void serve() {
        for (;;) {
            pollfd fds[2] = {{listen_fd.fd, POLLIN, 0}, {stop_read.fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            Fd conn(::accept4(listen_fd.fd, nullptr, nullptr, SOCK_CLOEXEC));
            if (conn.fd < 0) continue;
            if (!same_user(conn.fd)) {
                spdlog::warn("[shell] 拒绝其他用户的单实例连接");
                continue;
            }
            // The arguments can carry a sign-in token: none is read from inside a sandbox.
            pid_t pid = 0;
            if (!outside_sandbox(conn.fd, pid)) {
                spdlog::warn("[shell] 拒绝沙箱内进程的单实例交接 (pid {})", pid);
                const char no = 'n';
                write_all(conn.fd, &no, 1);
                continue;
            }
            auto args = read_args(conn.fd);
            if (!args) {
                spdlog::warn("[shell] 单实例参数读取失败");
                continue;
            }
            char ack = 'k';
            write_all(conn.fd, &ack, 1);
            try {
                on_args(std::move(*args));
            } catch (const std::exception& e) {
                spdlog::warn("[shell] 单实例回调失败: {}", detailed(e));
            }
        }
    }
};

Listener::Listener(fs::path socket, Callback on_args) : impl_(std::make_unique<Impl>()) {
    impl_->socket = std::move(socket);
    impl_->on_args = std::move(on_args);
    std::error_code ec;
    fs::create_directories(impl_->socket.parent_path(), ec);
    auto found = address_of(impl_->socket);
    if (!found) throw Error("no folder " + impl_->socket.parent_path().string());
    impl_->at = std::move(*found);
    const auto& at = impl_->at;

    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) throw Error(sys_error("socket"));
    if (bind_at(fd.fd, at) != 0) {
        if (errno != EADDRINUSE) throw Error(sys_error("bind " + impl_->socket.string()));
        // Nobody answered there before we came (the caller tried): a stale file.
        ::unlinkat(at.dir.fd, at.name.c_str(), 0);
        if (bind_at(fd.fd, at) != 0) throw Error(sys_error("bind " + impl_->socket.string()));
    }
    ::fchmodat(at.dir.fd, at.name.c_str(), 0600, 0);
    if (::listen(fd.fd, 16) != 0) throw Error(sys_error("listen " + impl_->socket.string()));
    impl_->listen_fd = std::move(fd);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw Error(sys_error("pipe"));
    impl_->stop_read = Fd(pipe_fds[0]);
    impl_->stop_write = Fd(pipe_fds[1]);
    impl_->thread = std::thread([impl = impl_.get()] {
        pthread_setname_np(pthread_self(), "single-instance");
        impl->serve();
    });
}

void Listener::close() {
    if (impl_->closed) return;
    impl_->closed = true;
    char b = 0;
    (void)!::write(impl_->stop_write.fd, &b, 1);
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->listen_fd = Fd();
    ::unlinkat(impl_->at.dir.fd, impl_->at.name.c_str(), 0);
}

Listener::~Listener() { close(); }

}  // namespace velmora::single_instance
