// An MIT Kerberos KDC on a loopback port with a realm, database and
// configuration of its own, plus the client configuration pointing at it.
// The test process's KRB5_CONFIG names that configuration, so GSSAPI finds
// this KDC and nothing else (no DNS look-ups).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/loopback_port.hpp"
#include "support/process_peer.hpp"

namespace velmora::test {

// Writes `dir`/krb5.conf for `realm` with its KDC at 127.0.0.1:`kdc_port`
// and points KRB5_CONFIG at it. A port nothing listens on makes a KDC that
// cannot be reached.
inline std::filesystem::path write_krb5_conf(const std::filesystem::path& dir, const std::string& realm,
                                             std::uint16_t kdc_port) {
    auto path = dir / "krb5.conf";
    std::ofstream conf(path);
    conf << "[libdefaults]\n default_realm = " << realm
         << "\n dns_lookup_kdc = false\n dns_lookup_realm = false\n dns_canonicalize_hostname = false\n"
            " rdns = false\n udp_preference_limit = 1\n kdc_timeout = 2000\n max_retries = 1\n"
            "[realms]\n "
         << realm << " = {\n  kdc = 127.0.0.1:" << kdc_port << "\n }\n[domain_realm]\n localhost = " << realm
         << "\n 127.0.0.1 = " << realm << "\n";
    conf.close();
    ::setenv("KRB5_CONFIG", path.c_str(), 1);
    return path;
}

class KdcServer {
public:
    // Users get `password`; "TERMSRV/`host`" gets a random key written to keytab().
    KdcServer(const std::filesystem::path& dir, const std::string& realm, const std::string& user,
              const std::string& password, const std::string& host)
        : dir_(dir), realm_(realm) {
        for (const char* tool : {"/usr/sbin/krb5kdc", "/usr/sbin/kdb5_util", "/usr/sbin/kadmin.local"}) {
            if (::access(tool, X_OK) != 0) {
                why_ = std::string(tool) + " is not installed (Debian packages krb5-kdc, krb5-admin-server)";
                return;
            }
        }
        port_ = free_port();
        write_krb5_conf(dir, realm, port_);
        auto kdc_conf = dir / "kdc.conf";
        std::ofstream kc(kdc_conf);
        kc << "[kdcdefaults]\n kdc_listen = 127.0.0.1:" << port_ << "\n kdc_tcp_listen = 127.0.0.1:" << port_
           << "\n[realms]\n " << realm << " = {\n  database_name = " << (dir / "principal").string()
           << "\n  key_stash_file = " << (dir / "stash").string() << "\n  acl_file = " << (dir / "kadm5.acl").string()
           << "\n }\n[logging]\n kdc = FILE:" << (dir / "kdc.log").string() << "\n";
        kc.close();
        ::setenv("KRB5_KDC_PROFILE", kdc_conf.c_str(), 1);
        keytab_ = dir / "termsrv.keytab";
        std::string q = " >>" + (dir / "kadmin.log").string() + " 2>&1";
        std::string admin = "/usr/sbin/kadmin.local -r " + realm + " -q ";
        if (std::system(("/usr/sbin/kdb5_util create -s -r " + realm + " -P kdc-master-key" + q).c_str()) != 0 ||
            std::system((admin + "'addprinc -pw " + password + " " + user + "'" + q).c_str()) != 0 ||
            std::system((admin + "'addprinc -randkey TERMSRV/" + host + "'" + q).c_str()) != 0 ||
            std::system((admin + "'ktadd -k " + keytab_.string() + " TERMSRV/" + host + "'" + q).c_str()) != 0) {
            why_ = "the KDC database could not be made (see kadmin.log)";
            return;
        }
        kdc_ = std::make_unique<ProcessPeer>(
            std::vector<std::string>{"/usr/sbin/krb5kdc", "-n", "-r", realm}, (dir / "krb5kdc.err").string());
        if (!wait_accepting(port_)) why_ = "krb5kdc did not start listening (see its log)";
    }
    ~KdcServer() {
        if (kdc_) kdc_->stop();
    }

    bool ready() const { return why_.empty(); }
    const std::string& why_not() const { return why_; }
    const std::filesystem::path& keytab() const { return keytab_; }
    std::string log() const {
        std::ifstream in(dir_ / "kdc.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::filesystem::path dir_, keytab_;
    std::string realm_, why_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ProcessPeer> kdc_;
};

}  // namespace velmora::test
