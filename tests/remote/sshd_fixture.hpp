// OpenSSH's sshd as a real peer: an unprivileged instance on a free loopback
// port with a throw-away configuration, host key and client key pair.
#pragma once

#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_port.hpp"
#include "support/process_tree.hpp"

namespace velmora::test {

inline std::string sshd_read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Makes an unencrypted (or, with a passphrase, encrypted) ed25519 key pair.
inline bool make_key(const std::filesystem::path& file, const std::string& passphrase = "") {
    std::filesystem::remove(file);
    std::filesystem::remove(file.string() + ".pub");
    auto cmd = "ssh-keygen -q -t ed25519 -N '" + passphrase + "' -C velmora-test -f '" + file.string() + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

class Sshd {
public:
    static constexpr const char* kBinary = "/usr/sbin/sshd";

    // `extra_config` lines are appended; "%D" in them names the fixture's folder.
    // With `password` (root only), sshd sees a password file of its own in
    // which the user has that password, so password logins can be tested
    // without touching the machine's accounts.
    explicit Sshd(std::string extra_config = {}, std::string password = {}) : password_(std::move(password)) {
        if (::access(kBinary, X_OK) != 0) {
            why_ = "openssh-server is not installed (" + std::string(kBinary) + ")";
            return;
        }
        if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);
        char tmpl[] = "/tmp/velmora-sshd-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        if (!make_key(dir_ / "host_ed25519") || !make_key(dir_ / "client_ed25519")) {
            why_ = "ssh-keygen failed";
            return;
        }
        std::filesystem::copy_file(dir_ / "client_ed25519.pub", dir_ / "authorized_keys");
        ::chmod((dir_ / "authorized_keys").c_str(), 0600);
        if (auto* pw = ::getpwuid(::geteuid())) user_ = pw->pw_name;
        if (!password_.empty() && !write_shadow()) return;
        for (auto at = extra_config.find("%D"); at != std::string::npos; at = extra_config.find("%D")) {
            extra_config.replace(at, 2, dir_.string());
        }
        for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) start_once(extra_config);
    }
    ~Sshd() {
        stop();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    // Kills the server and every session process it forked, as a crash of
    // the host would: their connections drop at once.
    void kill_all() {
        if (pid_ <= 0) return;
        std::vector<pid_t> tree = descendants(pid_);
        tree.push_back(pid_);
        for (auto p : tree) ::kill(p, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // Kills the session processes running `program` (such as the sftp
    // server), leaving their connections and the server up; how many.
    int kill_sessions_of(const std::string& program) {
        if (pid_ <= 0) return 0;
        int n = 0;
        for (auto p : descendants(pid_)) {
            if (process_name(p) == program && ::kill(p, SIGKILL) == 0) ++n;
        }
        return n;
    }

    bool ok() const { return pid_ > 0; }
    // Connections being served: sshd forks one process for each.
    std::size_t connections() const {
        auto pid = std::to_string(pid_);
        std::ifstream in("/proc/" + pid + "/task/" + pid + "/children");
        std::size_t n = 0;
        for (std::string child; in >> child;) ++n;
        return n;
    }
    const std::string& why() const { return why_; }
    std::uint16_t port() const { return port_; }
    const std::string& user() const { return user_; }
    const std::filesystem::path& dir() const { return dir_; }
    std::string client_private_key() const { return sshd_read_file(dir_ / "client_ed25519"); }
    // "SHA256:..." of the host key, as ssh-keygen prints it.
    std::string host_sha256() const {
        auto out = run_capture("ssh-keygen -l -E sha256 -f '" + (dir_ / "host_ed25519.pub").string() + "'");
        auto start = out.find("SHA256:");
        if (start == std::string::npos) return {};
        return out.substr(start, out.find(' ', start) - start);
    }

private:
    // Sessions get the fixture's folder as home, so the user's own start-up
    // files (and anything they wait on) stay out of the tests. sshd takes only
    // the first SetEnv line, so HOME joins a test's own line when it has one.
    std::string with_home(const std::string& extra) const {
        const std::string home = "HOME=" + dir_.string();
        std::size_t at = extra.rfind("SetEnv ", 0) == 0 ? 0 : extra.find("\nSetEnv ");
        if (at == std::string::npos) return "SetEnv " + home + "\n" + extra;
        if (at != 0) ++at;
        auto end = extra.find('\n', at);
        std::string line = extra.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.find(" HOME=") != std::string::npos) return extra;
        std::string out = extra;
        out.insert(at + line.size(), " " + home);
        return out;
    }

    void start_once(const std::string& extra) {
        port_ = free_port();
        std::ofstream cfg(dir_ / "sshd_config");
        cfg << "Port " << port_ << "\nListenAddress 127.0.0.1\n"
            << "HostKey " << (dir_ / "host_ed25519").string() << "\n"
            << "PidFile " << (dir_ / "sshd.pid").string() << "\n"
            << "AuthorizedKeysFile " << (dir_ / "authorized_keys").string() << "\n"
            << "StrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
            << "PubkeyAuthentication yes\nPermitRootLogin prohibit-password\nAllowTcpForwarding yes\n"
            << "PrintMotd yes\nPrintLastLog no\nLogLevel ERROR\n"
            // A configuration that names its own subsystems replaces the default.
            << (extra.find("Subsystem") == std::string::npos ? "Subsystem sftp internal-sftp\n" : "")
            << "MaxStartups 200:30:300\nMaxSessions 200\n"
            << with_home(extra) << "\n";
        cfg.close();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (!password_.empty()) {
                // The password file is replaced in a mount namespace of sshd's own.
                auto shadow = (dir_ / "shadow").string();
                if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    ::mount(shadow.c_str(), "/etc/shadow", nullptr, MS_BIND, nullptr) != 0) {
                    ::_exit(126);
                }
            }
            auto conf = (dir_ / "sshd_config").string();
            auto log = (dir_ / "sshd.log").string();
            ::freopen(log.c_str(), "a", stderr);
            ::execl(kBinary, kBinary, "-D", "-e", "-f", conf.c_str(), nullptr);
            ::_exit(127);
        }
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            if (probe_banner()) {
                // sshd serves the probe in a process of its own until it sees the
                // probe gone: tests count the connections they make from none.
                for (int i = 0; i < 500 && connections() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                return;
            }
            int status;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        why_ = "sshd did not start: " + sshd_read_file(dir_ / "sshd.log");
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    // Connects and waits for the server's banner, which the process serving
    // the connection sends: once it has come, that process exists and the
    // wait for it to go cannot pass before it appeared.
    bool probe_banner() const {
        int fd = connect_loopback(port_);
        if (fd < 0) return false;
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char c = 0;
        while (::read(fd, &c, 1) == 1 && c != '\n') {
        }
        ::close(fd);
        return true;
    }

    bool write_shadow() {
        if (::geteuid() != 0) {
            why_ = "password logins need sshd to run as root";
            return false;
        }
        auto hash = run_capture("openssl passwd -6 '" + password_ + "'");
        while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
        if (hash.rfind("$6$", 0) != 0) {
            why_ = "openssl passwd failed";
            return false;
        }
        std::ofstream(dir_ / "shadow") << user_ << ":" << hash << ":19000:0:99999:7:::\n";
        ::chmod((dir_ / "shadow").c_str(), 0600);
        return true;
    }

    std::string password_;
    std::filesystem::path dir_;
    std::string user_ = "root";
    std::string why_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace velmora::test
