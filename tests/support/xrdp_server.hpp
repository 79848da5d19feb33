// xrdp on a loopback port of its own with a throw-away config, certificate
// and log, and one [vnc-any] section pointing at a TigerVNC Xvnc of its own.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/loopback_port.hpp"
#include "support/process_peer.hpp"
#include "support/x_display.hpp"

namespace velmora::test {

class XrdpServer {
public:
    // security_layer: "negotiate", "tls" or "rdp"; crypt_level: "low", "medium",
    // "high" or "fips" (used with standard security only).
    // `extra_globals`: more lines for [Globals], each ending in a newline.
    // chansrv: also run xrdp-chansrv on the Xvnc display, HOME in `dir`, for
    // the static virtual channels.
    // log_level: xrdp writes each log line synchronously (O_SYNC), a few ms
    // apiece on a busy disk; benchmarks log less so that they time the protocol.
    // address/port: where xrdp listens; port 0 takes a free one.
    XrdpServer(const std::filesystem::path& dir, const std::string& security_layer,
               const std::string& crypt_level = "high", const std::string& extra_globals = "", bool chansrv = false,
               const std::string& log_level = "DEBUG", const std::string& address = "127.0.0.1",
               std::uint16_t port = 0)
        : dir_(dir) {
        if (::access("/usr/sbin/xrdp", X_OK) != 0) {
            why_ = "xrdp is not installed (Debian package xrdp)";
            return;
        }
        cert_ = dir / "cert.pem";
        auto key = dir / "key.pem";
        std::string req = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout " +
                          key.string() + " -out " + cert_.string() + " >/dev/null 2>&1";
        if (std::system(req.c_str()) != 0) {
            why_ = "openssl req could not make the fixture certificate";
            return;
        }
        std::uint16_t vnc_port = free_port();
        claim_ = std::make_unique<XDisplayClaim>(40 + int(::getpid() % 50));
        int display = claim_->number();
        if (display == 0) {
            why_ = "no free X display number";
            return;
        }
        display_ = display;
        vnc_ = std::make_unique<ProcessPeer>(
            std::vector<std::string>{"Xvnc", ":" + std::to_string(display), "-localhost", "-SecurityTypes", "None",
                                     "-rfbport", std::to_string(vnc_port), "-geometry", "800x600"},
            (dir / "xvnc.log").string());
        // X clients a test starts next (xev, chansrv) give up on a display that is not there yet.
        auto x_socket = "/tmp/.X11-unix/X" + std::to_string(display);
        for (int i = 0; i < 200 && !std::filesystem::exists(x_socket); ++i) ::usleep(25000);
        if (!std::filesystem::exists(x_socket)) {
            why_ = "Xvnc did not open its display " + x_socket;
            return;
        }
        port_ = port != 0 ? port : free_port();
        std::ofstream ini(dir / "xrdp.ini");
        ini << "[Globals]\nini_version=1\nfork=false\nport=tcp://" << address << ":" << port_
            << "\ntcp_nodelay=true\nsecurity_layer=" << security_layer << "\ncrypt_level=" << crypt_level << "\n" << extra_globals << "certificate="
            << cert_.string() << "\nkey_file=" << key.string()
            << "\nssl_protocols=TLSv1.2, TLSv1.3\nmax_bpp=32\nuse_fastpath=both\nallow_channels=true\n"
               "[Logging]\nLogFile="
            << (dir / "xrdp.log").string()
            << "\nLogLevel=" << log_level << "\nEnableSyslog=false\n"
               "[Channels]\nrdpdr=true\nrdpsnd=true\ndrdynvc=true\ncliprdr=true\n"
               "[vnc-any]\nname=vnc-any\nlib=libvnc.so\nip=127.0.0.1\nport="
            << vnc_port << "\nusername=na\npassword=\n";
        if (chansrv) ini << "chansrvport=DISPLAY(" << display << ")\n";
        ini.close();
        if (chansrv && !start_chansrv()) return;
        xrdp_ = std::make_unique<ProcessPeer>(
            std::vector<std::string>{"xrdp", "--nodaemon", "--config", (dir / "xrdp.ini").string()},
            (dir / "xrdp.err").string());
        if (!wait_accepting(port_, std::chrono::seconds(5), std::chrono::milliseconds(25), address.c_str())) why_ = "xrdp did not start listening (see its log)";
    }
    ~XrdpServer() { stop(); }
    // Ends the processes; a client still connected sees its connection close.
    void stop() {
        if (xrdp_) xrdp_->stop();
        if (chansrv_) chansrv_->stop();
        if (vnc_) vnc_->stop();
    }

    bool ready() const { return why_.empty(); }
    const std::string& why_not() const { return why_; }
    std::uint16_t port() const { return port_; }
    // The X display of the fixture's Xvnc, e.g. ":42".
    std::string display() const { return ":" + std::to_string(display_); }
    const std::filesystem::path& cert() const { return cert_; }
    std::string log() const {
        std::ifstream in(dir_ / "xrdp.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // `openssl x509 -fingerprint -sha256` of the fixture certificate, lower case.
    std::string fingerprint() const {
        std::string out = run_capture("openssl x509 -noout -fingerprint -sha256 -in " + cert_.string());
        auto eq = out.find('=');
        std::string fp = eq == std::string::npos ? "" : out.substr(eq + 1);
        while (!fp.empty() && (fp.back() == '\n' || fp.back() == '\r')) fp.pop_back();
        for (auto& c : fp) c = char(std::tolower(static_cast<unsigned char>(c)));
        return fp;
    }

private:
    bool start_chansrv() {
        if (::access("/usr/sbin/xrdp-chansrv", X_OK) != 0) {
            why_ = "xrdp-chansrv is not installed (Debian package xrdp)";
            return false;
        }
        chansrv_ = std::make_unique<ProcessPeer>(
            std::vector<std::string>{"env", "DISPLAY=:" + std::to_string(display_), "HOME=" + dir_.string(),
                                     "CHANSRV_LOG_PATH=" + dir_.string(), "/usr/sbin/xrdp-chansrv"},
            (dir_ / "chansrv.err").string());
        auto socket = "/run/xrdp/sockdir/xrdp_chansrv_socket_" + std::to_string(display_);
        for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i) ::usleep(50000);
        if (!std::filesystem::exists(socket)) {
            why_ = "xrdp-chansrv did not open its socket " + socket;
            return false;
        }
        return true;
    }

    std::filesystem::path dir_, cert_;
    std::uint16_t port_ = 0;
    int display_ = 0;
    std::string why_;
    std::unique_ptr<XDisplayClaim> claim_;  // outlives the processes below
    std::unique_ptr<ProcessPeer> vnc_, xrdp_, chansrv_;
};

}  // namespace velmora::test
