#include "sandbox/sandbox_network.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "sandbox/sandbox.hpp"

extern char** environ;

namespace velmora::sandbox_network {

namespace {

struct Bridge {
    std::mutex mu;
    std::uint16_t port = 0;
    BridgeServer serve;
};
Bridge& bridge() {
    static Bridge b;
    return b;
}

// pasta's own file, looked for where the system keeps programs first.
std::optional<std::string> find_pasta() {
    std::vector<std::string> dirs = {"/usr/bin", "/usr/sbin", "/bin", "/sbin"};
    if (const char* path = std::getenv("PATH")) {
        for (std::string_view rest = path; !rest.empty();) {
            const auto colon = rest.find(':');
            const auto dir = rest.substr(0, colon);
            if (!dir.empty() && dir.front() == '/') dirs.emplace_back(dir);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const auto& dir : dirs) {
        const std::string file = dir + "/pasta";
        if (::access(file.c_str(), X_OK) == 0) return file;
    }
    return std::nullopt;
}

std::string drain(int fd) {
    std::string text;
    char buf[1024];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    return text;
}

// A text file read whole, nothing when it cannot be opened.
std::optional<std::string> read_text(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text = drain(fd);
    ::close(fd);
    return text;
}

// pasta's error lines, without those about a system logger this machine lacks.
std::string error_lines(const std::string& text) {
    std::string out;
    for (std::string_view rest = text; !rest.empty();) {
        const auto nl = rest.find('\n');
        const auto line = rest.substr(0, nl);
        if (!line.empty() && !line.starts_with("Failed to send")) {
            if (!out.empty()) out += "; ";
            out += line;
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return out.empty() ? "it ended without saying why" : out;
}

// Whether the machine has a route out (a default route, IPv4 or IPv6): one
// that has none (offline, or a namespace with its loopback alone) has no
// network to give, and a sandbox there keeps its own loopback alone.
bool has_route_out() {
    auto any_line = [](const char* path, auto out) {
        const auto text = read_text(path);
        if (!text) return false;
        for (std::string_view rest = *text; !rest.empty();) {
            const auto nl = rest.find('\n');
            if (out(rest.substr(0, nl))) return true;
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
        return false;
    };
    // "Iface Destination Gateway ...": a destination of 00000000.
    const bool v4 = any_line("/proc/net/route", [](std::string_view line) {
        const auto tab = line.find('\t');
        return tab != std::string_view::npos && line.substr(tab + 1).starts_with("00000000\t");
    });
    // "dest prefix-length ... device": ::/0 on an interface that is not the loopback.
    const bool v6 = any_line("/proc/net/ipv6_route", [](std::string_view line) {
        return line.starts_with("00000000000000000000000000000000 00 ") && !line.ends_with(" lo");
    });
    return v4 || v6;
}

struct Network {
    pid_t pasta = -1;  // pasta, a child of the program's, in the foreground
    int pidfd = -1;
    std::shared_ptr<void> served;
    ~Network() {
        served.reset();
        if (pidfd >= 0) {
            // It ignores SIGTERM, and outlives the namespace's processes on its own.
            ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
            ::close(pidfd);
        }
        if (pasta > 0) {
            while (::waitpid(pasta, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
};

// The bridge served on `listener` (taken over), where the program serves one.
std::shared_ptr<void> serve_bridge(int listener) {
    if (listener < 0) return nullptr;
    BridgeServer serve;
    {
        std::lock_guard lock(bridge().mu);
        serve = bridge().serve;
    }
    if (!serve) {
        ::close(listener);
        return nullptr;
    }
    return serve(listener);
}

SandboxUnavailable failed(const std::string& why) {
    return SandboxUnavailable(fmt::format("the sandbox's network: {}", why));
}

}  // namespace

void set_bridge(std::uint16_t port, BridgeServer serve) {
    auto& b = bridge();
    std::lock_guard lock(b.mu);
    b.port = serve ? port : 0;
    b.serve = std::move(serve);
}

std::uint16_t bridge_port() {
    auto& b = bridge();
    std::lock_guard lock(b.mu);
    return b.port;
}

std::string host_ports(const char* setting, std::uint16_t own_port) {
    std::vector<std::string> parts;
    auto add = [&](unsigned from, unsigned to) {
        if (from > to) return;
        parts.push_back(from == to ? std::to_string(from) : fmt::format("{}-{}", from, to));
    };
    for (std::string_view rest = setting ? setting : ""; !rest.empty();) {
        const auto end = rest.find_first_of(", ");
        const auto item = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (item.empty()) continue;
        const auto dash = item.find('-');
        const auto first = item.substr(0, dash);
        const auto last = dash == std::string_view::npos ? first : item.substr(dash + 1);
        unsigned from = 0, to = 0;
        const bool ok = std::from_chars(first.data(), first.data() + first.size(), from).ptr == first.data() + first.size() &&
                        std::from_chars(last.data(), last.data() + last.size(), to).ptr == last.data() + last.size() &&
                        !first.empty() && !last.empty() && from >= 1 && to <= 65535 && from <= to;
        if (!ok) {
            spdlog::warn("[shell] VELMORA_SANDBOX_PORTS: {} is not a port or a range of ports, left out", item);
            continue;
        }
        // The program's own listener is never reached from inside.
        if (own_port >= from && own_port <= to) {
            add(from, own_port - 1u);
            add(own_port + 1u, to);
        } else {
            add(from, to);
        }
    }
    if (parts.empty()) return "none";
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
    return out;
}

std::optional<std::string> sandbox_resolver(std::string_view host) {
    std::string out;
    bool named = false, loopback = false;
    for (std::string_view rest = host; !rest.empty();) {
        const auto nl = rest.find('\n');
        const auto line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        // "nameserver <address>", as the C library reads it.
        std::string_view words = line;
        words.remove_prefix(std::min(words.find_first_not_of(" \t"), words.size()));
        if (words.starts_with("nameserver") && words.size() > 10 && (words[10] == ' ' || words[10] == '\t')) {
            auto address = words.substr(10);
            address.remove_prefix(std::min(address.find_first_not_of(" \t"), address.size()));
            address = address.substr(0, address.find_first_of(" \t\r#;"));
            if (address.starts_with("127.")) {
                loopback = true;
                if (!named) out += fmt::format("nameserver {}\n", kResolverAddress);
                named = true;
                continue;
            }
        }
        out.append(line);
        out += '\n';
    }
    if (!loopback) return std::nullopt;
    return out;
}

Plan plan() {
    Plan out;
    out.route_out = has_route_out();
    if (!out.route_out) return out;
    if (const auto host = read_text("/etc/resolv.conf")) out.resolver = sandbox_resolver(*host).value_or("");
    return out;
}

std::shared_ptr<void> attach(pid_t pid, int listener, const Plan& plan, const LongThread& on_long_thread) {
    auto net = std::make_shared<Network>();
    struct Listener {
        int fd;
        ~Listener() {
            if (fd >= 0) ::close(fd);
        }
    } held{listener};
    const auto pasta = find_pasta();
    if (!pasta) throw failed("pasta (Debian's package passt) is not installed");
    if (!plan.route_out) {
        static std::once_flag said;
        std::call_once(said, [] {
            spdlog::info("[shell] this machine has no route out: the assistant's commands get their own loopback alone");
        });
        net->served = serve_bridge(std::exchange(held.fd, -1));
        return net;
    }
    // Its tap device is made through the machine's /dev/net/tun.
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
        throw failed(fmt::format("pasta cannot open /dev/net/tun as this user ({}; Debian's own rule makes it 0666)",
                                 std::strerror(errno)));
    }
    int pid_pipe[2];
    if (::pipe2(pid_pipe, O_CLOEXEC) != 0) throw failed(std::strerror(errno));
    // Its words, kept where its own writes never wait for a reader.
    const int err_file = ::memfd_create("pasta-log", MFD_CLOEXEC);
    if (err_file < 0) {
        const int e = errno;
        ::close(pid_pipe[0]);
        ::close(pid_pipe[1]);
        throw failed(fmt::format("pasta's log file: {}", std::strerror(e)));
    }
    struct Close {
        int a, b;
        ~Close() {
            ::close(a);
            ::close(b);
        }
    } reads{pid_pipe[0], err_file};
    const std::string ports = host_ports(std::getenv("VELMORA_SANDBOX_PORTS"), bridge_port());
    // No port of the machine's is forwarded in or out but those the user
    // named, and the gateway's address is not the machine's loopback. In the
    // foreground, it writes its pid once the namespace's network is set up.
    std::vector<std::string> args = {*pasta, "--config-net", "-q", "-e", "-f", "-t", "none", "-u", "none",
                                     "-T", ports, "-U", "none", "--no-map-gw", "-P", "/proc/self/fd/3"};
    // The machine's resolver on its loopback answers at the sandbox's own address for it.
    if (!plan.resolver.empty()) args.insert(args.end(), {"--dns-forward", kResolverAddress});
    // As root it would drop to nobody, who cannot join a namespace root owns.
    if (::geteuid() == 0) args.insert(args.end(), {"--runas", "0"});
    args.push_back(std::to_string(pid));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const int pid_w = pid_pipe[1];
    pid_t child = -1;
    int fork_errno = 0;
    // Forked from a thread that lives as long as the program: it ends with the program.
    const std::function<void()> job = [&] {
        child = ::fork();
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            const int in = ::open("/dev/null", O_RDONLY);
            const int word = ::fcntl(pid_w, F_DUPFD, 10), log = ::fcntl(err_file, F_DUPFD, 10);
            if (in < 0 || word < 0 || log < 0 || ::dup2(in, 0) < 0 || ::dup2(log, 1) < 0 || ::dup2(log, 2) < 0 ||
                ::dup2(word, 3) < 0) {
                ::_exit(127);
            }
            // Nothing of the program's: its listeners above all.
            ::close_range(4, ~0U, 0);
            ::execve(argv[0], argv.data(), environ);
            ::_exit(127);
        }
        fork_errno = errno;
    };
    on_long_thread(job);
    ::close(pid_pipe[1]);
    if (child < 0) throw failed(fmt::format("pasta: {}", std::strerror(fork_errno)));
    net->pasta = child;
    net->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    pollfd ready{pid_pipe[0], POLLIN, 0};
    constexpr int kStartLimitMs = 10000;
    int polled;
    while ((polled = ::poll(&ready, 1, kStartLimitMs)) < 0 && errno == EINTR) {
    }
    char written[32] = {};
    const bool started = polled == 1 && ::read(pid_pipe[0], written, sizeof written - 1) > 0;
    if (!started) {
        std::string text;
        if (polled == 0) {
            text = "it did not set the network up within 10 s";
        } else {
            ::lseek(err_file, 0, SEEK_SET);
            text = error_lines(drain(err_file));
        }
        throw failed("pasta: " + text);  // `net` ends it
    }
    net->served = serve_bridge(std::exchange(held.fd, -1));
    return net;
}

}  // namespace velmora::sandbox_network
