// Web and TLS peers started by the probe tests: nginx with a few fixed
// answers, openssl s_server with certificates made here, and a listener that
// accepts and never says a word.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "support/loopback_port.hpp"
#include "support/process_peer.hpp"

namespace velmora::test {

// A self-signed certificate valid from `from` to `until` seconds off now,
// written as PEM; weak ones are RSA 1024 signed with SHA-1.
inline bool make_cert(const std::filesystem::path& cert, const std::filesystem::path& key, long from, long until,
                      bool weak = false) {
    EVP_PKEY* pkey = weak ? EVP_RSA_gen(1024) : EVP_EC_gen("P-256");
    X509* x = X509_new();
    if (!pkey || !x) return false;
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), from);
    X509_gmtime_adj(X509_getm_notAfter(x), until);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    bool ok = X509_sign(x, pkey, weak ? EVP_sha1() : EVP_sha256()) > 0;
    if (FILE* f = std::fopen(cert.c_str(), "w")) {
        ok = PEM_write_X509(f, x) && ok;
        std::fclose(f);
    }
    if (FILE* f = std::fopen(key.c_str(), "w")) {
        ok = PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr) && ok;
        std::fclose(f);
    }
    X509_free(x);
    EVP_PKEY_free(pkey);
    return ok;
}

// nginx on loopback: /ok 200, /missing 404, /down 503, /moved 302 to /ok,
// /gone 302 to /missing, /loop redirects to itself, /big 200 with a body larger than any buffer.
class NginxPeer {
public:
    explicit NginxPeer(const std::filesystem::path& dir) : dir_(dir / "nginx") {
        std::filesystem::create_directories(dir_);
        port_ = free_port();
        tls_port_ = free_port();
        const std::string d = dir_.string();
        bool cert = make_cert(dir_ / "self.crt", dir_ / "self.key", -3600, 30 * 86400);
        std::ofstream(dir_ / "big") << std::string(4 << 20, 'x');
        std::ofstream(dir_ / "nginx.conf")
            // As root, workers would drop to an account that cannot enter the
            // test's private folder.
            << (geteuid() == 0 ? "user root;\n" : "")
            << "worker_processes 1;\npid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
            << "daemon off;\nevents { worker_connections 64; }\nhttp {\n access_log off;\n"
            << " client_body_temp_path " << d << ";\n proxy_temp_path " << d << ";\n fastcgi_temp_path " << d
            << ";\n uwsgi_temp_path " << d << ";\n scgi_temp_path " << d << ";\n"
            << " server {\n  listen 127.0.0.1:" << port_ << ";\n  root " << d << ";\n"
            << "  location = /ok { return 200 \"ok\\n\"; }\n"
            << "  location = /missing { return 404; }\n"
            << "  location = /down { return 503; }\n"
            << "  location = /moved { return 302 /ok; }\n"
            << "  location = /gone { return 302 /missing; }\n"
            << "  location = /loop { return 302 /loop; }\n"
            << "  location = /big { default_type application/octet-stream; }\n"
            << " }\n"
            << " server {\n  listen 127.0.0.1:" << tls_port_ << " ssl;\n"
            << "  ssl_certificate " << d << "/self.crt;\n  ssl_certificate_key " << d << "/self.key;\n"
            << "  location / { return 200 \"ok\\n\"; }\n }\n}\n";
        peer_ = std::make_unique<ProcessPeer>(
            std::vector<std::string>{"nginx", "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf"});
        ready_ = cert && peer_->started() && wait_accepting(port_) && wait_accepting(tls_port_);
    }
    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }
    // The same answers' "/" over HTTPS with a self-signed certificate.
    std::string tls_url() const { return "https://127.0.0.1:" + std::to_string(tls_port_) + "/"; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    std::uint16_t tls_port_ = 0;
    std::unique_ptr<ProcessPeer> peer_;
    bool ready_ = false;
};

// A listening socket nobody accepts on: connects complete in the kernel and
// then nothing is ever said.
class SilentPeer {
public:
    SilentPeer() {
        fd_ = bind_loopback(port_);
        ::listen(fd_, 64);
    }
    ~SilentPeer() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// openssl s_server on loopback with a certificate the test made; `extra`
// arguments narrow its protocol versions.
class TlsServerPeer {
public:
    TlsServerPeer(const std::filesystem::path& dir, const std::string& tag, long from, long until, bool weak = false,
                  std::vector<std::string> extra = {}) {
        auto cert = dir / (tag + ".crt");
        auto key = dir / (tag + ".key");
        if (!make_cert(cert, key, from, until, weak)) return;
        port_ = free_port();
        std::vector<std::string> args{"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port_),
                                      "-cert", cert.string(), "-key", key.string(), "-cipher", "DEFAULT@SECLEVEL=0"};
        args.insert(args.end(), extra.begin(), extra.end());
        peer_ = std::make_unique<ProcessPeer>(args, (dir / (tag + ".log")).string());
        ready_ = peer_->started() && wait_accepting(port_);
    }
    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_ = 0;
    std::unique_ptr<ProcessPeer> peer_;
    bool ready_ = false;
};

}  // namespace velmora::test
