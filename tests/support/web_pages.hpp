// Web pages over TLS for the page-fetching tests, in the private namespaces
// of tests/peers/netns_run.sh: tests/peers/web_pages.py on 198.51.100.7
// (pages.test) with a certificate of a test CA made by openssl, and a second
// one on 127.0.0.1 (loop.test) that must never be reached. Outside those
// namespaces `skip_reason` says why the tests cannot run.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/process_peer.hpp"

namespace velmora::test {

// Makes a throw-away certificate chain in the caller's folder, starts two HTTPS servers that share
// it and builds the URLs tests fetch from them. A test asks skip_reason() first, then constructs
// the object, and uses ports and URLs only if ok() holds, since a failed openssl step just leaves
// the ports empty. The servers keep the record of requests: hits() fetches it with curl and
// hit_count() picks one path out of it.
class WebPages {
public:
    static constexpr const char* kAddress = "198.51.100.7";

    // Why the pages cannot run here, or none.
    static std::optional<std::string> skip_reason() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, kAddress, &a.sin_addr);
        // The port is still 0, so the kernel picks a free one and a port in use cannot be mistaken
        // for a missing address.
        const bool local = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (!local) return std::string("198.51.100.7 is not local: run under tests/peers/netns_run.sh");
        if (std::system("getent hosts pages.test > /dev/null 2>&1") != 0) {
            return std::string("pages.test is not named: run under tests/peers/netns_run.sh");
        }
        return std::nullopt;
    }

    explicit WebPages(const std::filesystem::path& dir) : dir_(dir) {
        const std::string d = dir.string();
        // The steps are chained with &&, so one failure fails the whole command. -nodes leaves the
        // keys without a passphrase, which nobody could type here. The names and addresses go in
        // through the ext file when the CA signs.
        const std::string cmd =
            "cd '" + d + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
            "-subj /CN=velmora-test-ca >/dev/null 2>&1 && "
            "openssl req -newkey rsa:2048 -nodes -keyout page.key -out page.csr -subj /CN=pages.test >/dev/null 2>&1 && "
            "printf 'subjectAltName=DNS:pages.test,DNS:pages6.test,DNS:loop.test,IP:198.51.100.7,IP:2001:db8::7,IP:127.0.0.1\\n' > ext && "
            "openssl x509 -req -in page.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out page.pem -days 2 "
            "-extfile ext >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return;
        const std::string script = std::string(VELMORA_SOURCE_DIR) + "/tests/peers/web_pages.py";
        pages_ = std::make_unique<ProcessPeer>(std::vector<std::string>{"python3", script, kAddress, d + "/page.pem", d + "/page.key"},
                                               d + "/pages.log");
        loop_ = std::make_unique<ProcessPeer>(std::vector<std::string>{"python3", script, "127.0.0.1", d + "/page.pem", d + "/page.key"},
                                              d + "/loop.log");
        port_ = pages_->first_line();
        loop_port_ = loop_->first_line();
    }

    bool ok() const { return !port_.empty() && !loop_port_.empty(); }
    std::string ca_file() const { return (dir_ / "ca.pem").string(); }
    // "https://pages.test:{port}{path}".
    std::string url(const std::string& path, const std::string& host = "pages.test") const {
        return "https://" + host + ":" + port_ + path;
    }
    std::string loop_url(const std::string& path) const { return "https://loop.test:" + loop_port_ + path; }
    std::string port() const { return port_; }
    std::string loop_port() const { return loop_port_; }

    // Requests seen by path, and their last headers.
    nlohmann::json hits(bool loop = false) const {
        // Asks by address, which the certificate covers too, so no name lookup is involved;
        // --noproxy keeps proxy settings in the environment out of it.
        const std::string target = loop ? "https://127.0.0.1:" + loop_port_ : "https://" + std::string(kAddress) + ":" + port_;
        const std::string cmd = "curl -s --noproxy '*' --cacert '" + ca_file() + "' " + target + "/__hits";
        std::string text;
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char buf[4096];
            while (auto n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
            ::pclose(p);
        }
        // With exceptions off, empty or broken text gives a discarded value, not a throw.
        return nlohmann::json::parse(text, nullptr, false);
    }
    int hit_count(const std::string& path, bool loop = false) const {
        auto h = hits(loop);
        // A discarded value is no object, so a failed fetch also counts as 0. h is not const: a
        // missing "hits" becomes null, which contains nothing.
        if (!h.is_object() || !h["hits"].contains(path)) return 0;
        return h["hits"][path].get<int>();
    }

private:
    std::filesystem::path dir_;
    std::unique_ptr<ProcessPeer> pages_;
    std::unique_ptr<ProcessPeer> loop_;
    std::string port_;
    std::string loop_port_;
};

}  // namespace velmora::test
