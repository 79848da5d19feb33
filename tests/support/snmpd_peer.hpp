// A throw-away net-snmp agent on a free loopback UDP port: read-only
// community, a `pass` script that serves a counter the test moves and a
// constant gauge, and all of its state in a temporary folder.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/loopback_port.hpp"
#include "support/process_peer.hpp"

namespace velmora::test {

// A UDP port on 127.0.0.1 that was free a moment ago.
inline std::uint16_t free_udp_port() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

inline std::string find_program(const char* name) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        std::string p = std::string(dir) + name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

class SnmpdPeer {
public:
    static constexpr const char* kCommunity = "velmora-ro";
    // The pass script's subtree: .1.0 is the counter, .2.0 a gauge of 7.
    static constexpr const char* kPassRoot = "1.3.6.1.4.1.8072.2.255";

    struct Options {
        std::string sysobjectid;  // empty: the agent's own
        int table_rows = 0;       // rows of the subtree kPassRoot.3, each .3.N.0
    };

    SnmpdPeer() : SnmpdPeer(Options{}) {}
    explicit SnmpdPeer(Options options) {
        std::string snmpd = find_program("snmpd");
        if (snmpd.empty()) {
            why_ = "snmpd is not installed";
            return;
        }
        char tmpl[] = "/tmp/velmora-snmpd-XXXXXX";
        if (!::mkdtemp(tmpl)) {
            why_ = "no temporary folder";
            return;
        }
        dir_ = tmpl;
        set_counter(0);
        std::string script = dir_ + "/pass.py";
        std::ofstream(script) << "#!/usr/bin/python3\n"
                                 "import sys\n"
                                 "base = '." << kPassRoot << "'\n"
                                 "rows = [(base + '.1.0', 'counter', open('" << dir_ << "/counter').read().strip()),\n"
                                 "        (base + '.2.0', 'gauge', '7')]\n"
                                 "rows += [(base + '.3.%d.0' % n, 'integer', str(n)) for n in range(1, "
                              << options.table_rows + 1 << ")]\n"
                                 "def key(o): return [int(x) for x in o.strip('.').split('.')]\n"
                                 "op, oid = sys.argv[1], sys.argv[2]\n"
                                 "for o, t, v in rows:\n"
                                 "    if (op == '-g' and o == oid) or (op == '-n' and key(o) > key(oid)):\n"
                                 "        print(o); print(t); print(v); break\n";
        ::chmod(script.c_str(), 0700);
        std::filesystem::create_directory(dir_ + "/state");
        // The agent logs every request to its standard output, which nobody
        // reads after the banner: a full pipe would stall it.
        std::ofstream(dir_ + "/agent.conf") << "dontLogTCPWrappersConnects yes\n"
                                            << "rocommunity " << kCommunity << " 127.0.0.1\n"
                                            << "pass ." << kPassRoot << " " << script << "\n";
        if (!options.sysobjectid.empty())
            std::ofstream(dir_ + "/agent.conf", std::ios::app) << "sysobjectid " << options.sysobjectid << "\n";
        for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
            port_ = free_udp_port();
            peer_ = std::make_unique<ProcessPeer>(
                std::vector<std::string>{"env", "SNMP_PERSISTENT_DIR=" + dir_ + "/state", "SNMPCONFPATH=" + dir_ + "/state",
                                         "MIBS=", snmpd, "-I", "-smux", "-f", "-Lo", "-C", "-c", dir_ + "/agent.conf", "-p", dir_ + "/snmpd.pid",
                                         "udp:127.0.0.1:" + std::to_string(port_)},
                dir_ + "/snmpd.err");
            // With -Lo the banner is printed once the port is bound; a failure
            // to bind prints its reason first and ends the agent.
            for (std::string line; !started_;) {
                line = peer_->first_line();
                if (line.empty()) break;
                started_ = line.find("NET-SNMP version") != std::string::npos;
                why_ = started_ ? "" : "snmpd did not start: " + line;
            }
        }
    }
    ~SnmpdPeer() {
        peer_.reset();
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }

    bool started() const { return started_; }
    const std::string& why() const { return why_; }
    std::uint16_t port() const { return port_; }
    const std::string& dir() const { return dir_; }

    void set_counter(std::uint64_t v) {
        std::ofstream(dir_ + "/counter.tmp") << v << "\n";
        std::filesystem::rename(dir_ + "/counter.tmp", dir_ + "/counter");
    }

    // A net-snmp command-line tool pointed at this agent, its state kept in
    // the temporary folder: "snmpbulkwalk -v2c ..." with the target appended.
    std::string tool_command(const std::string& tool_and_args, const std::string& oid) const {
        return "env SNMP_PERSISTENT_DIR=" + dir_ + "/state SNMPCONFPATH=" + dir_ + "/state MIBS= " + tool_and_args + " -c " +
               kCommunity + " 127.0.0.1:" + std::to_string(port_) + " " + oid;
    }

    // Runs `command` and returns its standard output.
    static std::string capture(const std::string& command) { return run_capture(command); }

private:
    std::string dir_;
    std::string why_;
    std::uint16_t port_ = 0;
    bool started_ = false;
    std::unique_ptr<ProcessPeer> peer_;
};

}  // namespace velmora::test
