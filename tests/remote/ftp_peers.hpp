// FTP peers of the tests: pyftpdlib (plain or explicit FTPS, with variants
// that misbehave on purpose), vsftpd in listen mode with a throw-away
// configuration (implicit or explicit FTPS, or plain), a test CA with a
// certificate for 127.0.0.1 and a self-signed one, and a listener that never
// speaks.
#pragma once

#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/loopback_port.hpp"
#include "support/process_peer.hpp"
#include "support/process_tree.hpp"

namespace velmora::test {

inline std::filesystem::path make_temp_dir(const char* stem) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    return ::mkdtemp(tmpl.data());
}

// A CA, a server certificate it signed for 127.0.0.1, and a self-signed
// certificate for the same address; made once per test program.
class TestCerts {
public:
    // Made on first use; `discard` removes the files (a test's tear-down:
    // the test programs may end without running static destructors).
    static const TestCerts& get() {
        if (!slot()) slot().reset(new TestCerts());
        return *slot();
    }
    static void discard() { slot().reset(); }
    bool ok() const { return ok_; }
    std::string ca() const { return (dir_ / "ca.pem").string(); }
    std::string cert() const { return (dir_ / "server.pem").string(); }
    std::string key() const { return (dir_ / "server.key").string(); }
    std::string self_cert() const { return (dir_ / "self.pem").string(); }
    std::string self_key() const { return (dir_ / "self.key").string(); }
    ~TestCerts() { std::filesystem::remove_all(dir_); }

private:
    static std::unique_ptr<TestCerts>& slot() {
        static std::unique_ptr<TestCerts> certs;
        return certs;
    }
    TestCerts() : dir_(make_temp_dir("velmora-ftp-certs")) {
        const std::string d = dir_.string();
        std::ofstream(dir_ / "ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                           "extendedKeyUsage=serverAuth\n";
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        const std::string cmd =
            "cd " + d + " && openssl req -x509" + ec + "-keyout ca.key -out ca.pem -days 2 -subj /CN=velmora-test-ca" +
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign" +
            " && openssl req" + ec + "-keyout server.key -out server.csr -subj /CN=127.0.0.1" +
            " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem" +
            " -days 2 -extfile ext.cnf" + " && openssl req -x509" + ec +
            "-keyout self.key -out self.pem -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1";
        ok_ = std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
    }
    std::filesystem::path dir_;
    bool ok_ = false;
};

// pyftpdlib on a free loopback port, user "tester" / "s3cret" at `root`.
class PyFtpd {
public:
    static constexpr const char* kPython = "/usr/bin/python3";
    static bool available() {
        return std::system((std::string(kPython) + " -c 'import pyftpdlib, OpenSSL' >/dev/null 2>&1").c_str()) == 0;
    }
    struct Options {
        bool tls = false;
        bool self_signed = false;
        bool user230 = false;
        bool refuse_auth = false;
        std::string list;
        bool stor552 = false;
        std::string log;  // a file that receives every command (PASS masked)
        unsigned throttle = 0;  // bytes a second of each data connection
        std::string closed;     // a folder that can be entered, not listed
        std::string quit;       // "refuse" (500) or "hang" (no answer)
    };
    PyFtpd(const std::filesystem::path& root, Options o) {
        if (!available()) return;
        const auto script = std::filesystem::path(VELMORA_SOURCE_DIR) / "tests" / "peers" / "ftp_server.py";
        std::vector<std::string> args{kPython, script.string(), "--root", root.string()};
        if (o.tls) {
            const auto& c = TestCerts::get();
            args.insert(args.end(), {"--cert", o.self_signed ? c.self_cert() : c.cert(), "--key",
                                     o.self_signed ? c.self_key() : c.key()});
        }
        if (o.user230) args.push_back("--user230");
        if (o.refuse_auth) args.push_back("--refuse-auth");
        if (!o.list.empty()) args.insert(args.end(), {"--list", o.list});
        if (o.stor552) args.push_back("--stor552");
        if (!o.log.empty()) args.insert(args.end(), {"--log", o.log});
        if (o.throttle) args.insert(args.end(), {"--throttle", std::to_string(o.throttle)});
        if (!o.closed.empty()) args.insert(args.end(), {"--closed", o.closed});
        if (!o.quit.empty()) args.insert(args.end(), {"--quit", o.quit});
        peer_ = std::make_unique<ProcessPeer>(std::move(args));
        auto line = peer_->first_line();
        if (!line.empty()) port_ = static_cast<std::uint16_t>(std::stoi(line));
    }
    bool ready() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }
    void stop() { peer_.reset(); }

private:
    std::unique_ptr<ProcessPeer> peer_;
    std::uint16_t port_ = 0;
};

// vsftpd in listen mode on a free port, anonymous login (USER anonymous is
// answered 230) into a root whose folder "pub" is writable. Security 0, 1
// or 2; the TLS modes keep require_ssl_reuse. `max_rate` caps each data
// connection at that many bytes a second (0: no cap).
class Vsftpd {
public:
    static constexpr const char* kBinary = "/usr/sbin/vsftpd";
    static bool available() { return std::filesystem::exists(kBinary); }

    explicit Vsftpd(int security, unsigned max_rate = 0) : dir_(make_temp_dir("velmora-vsftpd")) {
        if (!available()) return;
        root_ = dir_ / "root";
        std::filesystem::create_directories(root_ / "pub");
        std::filesystem::permissions(dir_, std::filesystem::perms(0755));
        std::filesystem::permissions(root_, std::filesystem::perms(0755));
        if (::chown((root_ / "pub").c_str(), ftp_uid(), static_cast<gid_t>(-1)) != 0) return;
        std::filesystem::create_directories("/var/run/vsftpd/empty");
        for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
            port_ = free_port();
            const auto conf = dir_ / "vsftpd.conf";
            std::ofstream f(conf);
            f << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << port_ << "\n"
              << "background=NO\nanonymous_enable=YES\nlocal_enable=NO\nno_anon_password=YES\n"
              << "anon_root=" << root_.string() << "\nwrite_enable=YES\nanon_upload_enable=YES\n"
              << "anon_mkdir_write_enable=YES\nanon_other_write_enable=YES\nanon_umask=022\n"
              << "seccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\nuse_localtime=NO\n"
              << "xferlog_enable=NO\nsecure_chroot_dir=/var/run/vsftpd/empty\nmax_per_ip=0\nmax_clients=0\n"
              << "anon_max_rate=" << max_rate << "\n";
            if (security != 0) {
                const auto& c = TestCerts::get();
                f << "ssl_enable=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\nforce_anon_data_ssl=YES\n"
                  << "require_ssl_reuse=YES\nrsa_cert_file=" << c.cert() << "\nrsa_private_key_file=" << c.key()
                  << "\nimplicit_ssl=" << (security == 2 ? "YES" : "NO") << "\n";
            }
            f.close();
            peer_ = std::make_unique<ProcessPeer>(std::vector<std::string>{kBinary, conf.string()},
                                                  (dir_ / "stderr.log").string());
            ready_ = wait_accepting(port_, std::chrono::seconds(5), std::chrono::milliseconds(20));
            if (!ready_) peer_.reset();
        }
    }
    ~Vsftpd() {
        peer_.reset();
        std::filesystem::remove_all(dir_);
    }
    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }
    // The served folder; "/pub" on the server.
    std::filesystem::path root() const { return root_; }
    // Kills the processes serving its connections, as a crash of each
    // session would; the server goes on listening. How many.
    int kill_sessions() {
        if (!peer_) return 0;
        int n = 0;
        for (auto p : descendants(peer_->pid())) n += ::kill(p, SIGKILL) == 0;
        return n;
    }

private:
    static uid_t ftp_uid() {
        auto* pw = ::getpwnam("ftp");
        return pw ? pw->pw_uid : 0;
    }
    std::filesystem::path dir_;
    std::filesystem::path root_;
    std::unique_ptr<ProcessPeer> peer_;
    std::uint16_t port_ = 0;
    bool ready_ = false;
};

// Accepts TCP connections (the kernel's backlog) and never says a word.
class SilentListener {
public:
    SilentListener() {
        fd_ = bind_loopback(port_);
        ::listen(fd_, 8);
    }
    ~SilentListener() { close(); }
    std::uint16_t port() const { return port_; }
    // Resets the connections it holds unaccepted; safe from another thread.
    void close() {
        int fd = fd_.exchange(-1);
        if (fd >= 0) ::close(fd);
    }

private:
    std::atomic<int> fd_ = -1;
    std::uint16_t port_ = 0;
};

// Sets SSL_CERT_FILE to the test CA while it lives.
class TrustTestCa {
public:
    TrustTestCa() { ::setenv("SSL_CERT_FILE", TestCerts::get().ca().c_str(), 1); }
    ~TrustTestCa() { ::unsetenv("SSL_CERT_FILE"); }
};

}  // namespace velmora::test
