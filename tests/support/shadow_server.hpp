// FreeRDP's shadow server on a loopback port of its own, shadowing a TigerVNC
// Xvnc display of its own, with one NTLM account in a throw-away SAM file.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include "support/loopback_port.hpp"
#include "support/process_peer.hpp"
#include "support/x_display.hpp"

namespace velmora::test {

class ShadowServer {
public:
    // security: the server's security options, e.g. {"/sec:nla"}.
    ShadowServer(const std::filesystem::path& dir, const std::vector<std::string>& security, const std::string& user,
                 const std::string& password)
        : dir_(dir) {
        if (::access("/usr/bin/freerdp-shadow-cli", X_OK) != 0) {
            why_ = "freerdp-shadow-cli is not installed (Debian package freerdp2-shadow-x11)";
            return;
        }
        std::string hash = nt_hash_hex(password);
        if (hash.empty()) {
            why_ = "MD4 is unavailable (OpenSSL legacy provider)";
            return;
        }
        std::ofstream(dir / "sam") << user << ":::" << hash << ":::\n";
        claim_ = std::make_unique<XDisplayClaim>(100 + int(::getpid() % 50));
        int display = claim_->number();
        if (display == 0) {
            why_ = "no free X display number";
            return;
        }
        display_ = display;
        vnc_ = std::make_unique<ProcessPeer>(
            std::vector<std::string>{"Xvnc", ":" + std::to_string(display), "-localhost", "-SecurityTypes", "None",
                                     "-rfbport", std::to_string(free_port()), "-geometry", "800x600"},
            (dir / "xvnc.log").string());
        for (int i = 0; i < 100 && !std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(display)); ++i)
            ::usleep(50000);
        port_ = free_port();
        // HOME in the fixture: the server writes its certificate and key under it.
        std::vector<std::string> args{"env", "DISPLAY=:" + std::to_string(display), "HOME=" + dir.string(),
                                      "XDG_CONFIG_HOME=" + (dir / ".config").string(), "freerdp-shadow-cli",
                                      "/bind-address:127.0.0.1", "/port:" + std::to_string(port_),
                                      "/sam-file:" + (dir / "sam").string(), "+auth"};
        args.insert(args.end(), security.begin(), security.end());
        shadow_ = std::make_unique<ProcessPeer>(args, (dir / "shadow.log").string());
        if (!wait_accepting(port_, std::chrono::seconds(10))) why_ = "freerdp-shadow-cli did not start listening";
    }
    ~ShadowServer() { stop(); }
    // Ends both processes; a client still connected sees its connection close.
    void stop() {
        if (shadow_) shadow_->stop();
        if (vnc_) vnc_->stop();
    }

    bool ready() const { return why_.empty(); }
    const std::string& why_not() const { return why_; }
    std::uint16_t port() const { return port_; }
    std::string log() const {
        std::ifstream in(dir_ / "shadow.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The X display of the fixture's Xvnc, e.g. ":142".
    std::string display() const { return ":" + std::to_string(display_); }
    // The TLS certificate and key the server made for itself.
    std::filesystem::path cert() const { return dir_ / ".config/freerdp/shadow/shadow.crt"; }
    std::filesystem::path key() const { return dir_ / ".config/freerdp/shadow/shadow.key"; }

    // MD4 of the UTF-16LE password, lower-case hex ("" without MD4).
    static std::string nt_hash_hex(const std::string& password) {
        std::string utf16;
        for (unsigned char c : password) utf16 += {char(c), '\0'};  // the tests' passwords are ASCII
        OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
        std::string out;
        if (ctx && OSSL_PROVIDER_load(ctx, "legacy") && OSSL_PROVIDER_load(ctx, "default")) {
            if (EVP_MD* md = EVP_MD_fetch(ctx, "MD4", nullptr)) {
                unsigned char d[16];
                unsigned int len = 0;
                if (EVP_Digest(utf16.data(), utf16.size(), d, &len, md, nullptr) == 1) {
                    char hex[3];
                    for (unsigned i = 0; i < len; ++i) {
                        std::snprintf(hex, sizeof hex, "%02x", d[i]);
                        out += hex;
                    }
                }
                EVP_MD_free(md);
            }
        }
        OSSL_LIB_CTX_free(ctx);
        return out;
    }

private:
    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    int display_ = 0;
    std::string why_;
    std::unique_ptr<XDisplayClaim> claim_;  // outlives the processes below
    std::unique_ptr<ProcessPeer> vnc_, shadow_;
};

}  // namespace velmora::test
