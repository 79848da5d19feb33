// The real program's port on both loopback addresses: `localhost` reaches the
// program whichever address a client's resolver gives first, and no other
// process can listen on either one while it runs, where a process on [::1]
// was handed the owner's requests by every client that tried IPv6 first.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "process_fixture.hpp"
#include "support/loopback_port.hpp"
#include "support/run_as.hpp"

namespace velmora::test {
namespace loopback_port_process_test {

// Compared as text, so key order and spacing matter. The same string tells output_of when to stop
// reading and the tests what to look for.
constexpr const char* kSmallAnswer = R"({"code":200,"message":"OK","data":null})";
constexpr const char* kRoute = "/system/fatal_error";

// What `argv` prints until it ends or has printed `enough` (Chromium stays on
// after its dump), at most for a minute; its process group is ended then.
std::string output_of(const std::vector<std::string>& argv, const std::string& enough) {
    // Both ends are close-on-exec, so the child keeps only the copies made at descriptors 1 and 2.
    // Once those are closed, read returns 0 and the loop below ends.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child the leader of a new group whose id is its own pid. That is what lets
    // the kill of -pid below reach the helper processes it starts without touching the test
    // itself.
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> raw;
    for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns its error number instead of setting errno, so rc is what goes to
    // strerror below.
    const int rc = posix_spawnp(&pid, raw[0], &actions, &attr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    std::string out;
    if (rc != 0) {
        ::close(fds[0]);
        return argv[0] + ": " + std::strerror(rc);
    }
    const auto until = std::chrono::steady_clock::now() + 60s;
    // The whole text is searched after each read, so an answer split between two reads is still
    // found.
    while (out.find(enough) == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd p{fds[0], POLLIN, 0};
        // A silent child makes poll time out after a second and the loop condition run again, so
        // the deadline is overrun by about a second at most.
        if (::poll(&p, 1, 1000) <= 0) continue;
        char buf[4096];
        const auto n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(fds[0]);
    // Whatever arrived is returned, also after the deadline or an early end, so that a failing
    // test can print it.
    return out;
}

class LoopbackPort : public ProcessTest {
protected:
    void SetUp() override {
        if (!ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this host";
    }
    // Starts the program and waits for both its listeners.
    void start_on_both() {
        auto& p = launch();
        ASSERT_TRUE(ready(p)) << p.output();
        ASSERT_TRUE(eventually([&] { return log().find("[web] bind tcp listener: 127.0.0.1:18790") != std::string::npos; }))
            << log();
        EXPECT_NE(log().find("[web] bind tcp listener: [::1]:18790"), std::string::npos) << log();
    }
    // `argv` run where /etc/hosts reads `hosts`, as a resolver of another system would.
    std::vector<std::string> with_hosts(const std::string& name, const std::string& hosts,
                                        std::vector<std::string> argv) {
        const auto file = root / ("hosts-" + name);
        std::ofstream(file) << hosts;
        // After `sh -c script`, the first argument becomes $0, here the hosts file, and the rest
        // become "$@", the command to run. The mount is made in a mount namespace of its own, so
        // the host's /etc/hosts stays as it is, and the user namespace gives the right to mount
        // without being root.
        std::vector<std::string> out = {"unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                                        "mount --bind \"$0\" /etc/hosts && exec \"$@\"", file.string()};
        out.insert(out.end(), argv.begin(), argv.end());
        return out;
    }
    std::vector<std::string> chromium(const std::string& url) {
        // Each run gets a profile of its own (chromium-1, chromium-2), because Chromium locks the
        // profile it uses.
        const auto profile = root / ("chromium-" + std::to_string(++browsers));
        fs::create_directories(profile);
        std::vector<std::string> argv = {"chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                         "--disable-background-networking", "--disable-component-update",
                                         "--disable-sync", "--no-proxy-server", "--user-data-dir=" + profile.string()};
        // Chromium refuses to start as root while its sandbox is on.
        if (::geteuid() == 0) argv.push_back("--no-sandbox");
        argv.push_back("--dump-dom");
        argv.push_back(url);
        return argv;
    }
    int browsers = 0;
};

std::vector<std::string> curl(const std::string& url) {
    // -g turns off curl's URL globbing, which would read the brackets of [::1] as a pattern.
    // --noproxy "*" keeps proxy settings in the environment from diverting the request.
    return {"curl", "-s", "-g", "-m", "10", "--noproxy", "*", url};
}
std::vector<std::string> python_urllib(const std::string& url) {
    // The empty ProxyHandler makes urllib ignore proxy variables. The URL is passed as sys.argv[1]
    // and needs no quoting inside the script.
    return {"python3", "-c",
            "import sys, urllib.request\n"
            "opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))\n"
            "sys.stdout.write(opener.open(sys.argv[1], timeout=10).read().decode())",
            url};
}

bool has_chromium() { return std::system("command -v chromium >/dev/null 2>&1") == 0; }

TEST_F(LoopbackPort, ClientsAtLocalhostReachTheProgramWhicheverAddressTheirResolverGivesFirst) {
    ASSERT_NO_FATAL_FAILURE(start_on_both());
    const std::string localhost = std::string("http://localhost:18790") + kRoute;
    const std::string v6 = std::string("http://[::1]:18790") + kRoute;
    // Debian's own: both addresses, IPv6 given first.
    const std::string debian = "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n";
    struct Case {
        std::string name;
        std::vector<std::string> argv;
    };
    std::vector<Case> cases = {
        {"curl at localhost", curl(localhost)},
        {"curl at [::1]", curl(v6)},
        {"python at localhost, Debian's hosts", with_hosts("debian", debian, python_urllib(localhost))},
        {"python at localhost, IPv6 alone", with_hosts("v6", "::1 localhost\n", python_urllib(localhost))},
        {"python at [::1]", python_urllib(v6)},
    };
    if (has_chromium()) {
        cases.push_back({"chromium at localhost", chromium(localhost)});
        cases.push_back({"chromium at [::1]", chromium(v6)});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = output_of(c.argv, kSmallAnswer);
        // A search and not an equality, since the output also holds stderr, and Chromium dumps the
        // answer wrapped in a page.
        EXPECT_NE(got.find(kSmallAnswer), std::string::npos) << got;
    }
    if (!has_chromium()) std::cout << "chromium is not installed: its cases did not run\n";

    // Another account is turned away on [::1] as on 127.0.0.1.
    if (::geteuid() != 0) return;
    // Switching to another account needs root, so other runs have ended above. The -w option
    // appends a space and the status code, hence the " 403" after the body.
    auto [code, refused] = run_as(kNobodyUid, kNogroupGid, {"curl", "-s", "-g", "-m", "5", "--noproxy", "*", "-w",
                                                            " %{http_code}", v6});
    EXPECT_EQ(refused, R"({"code":403,"message":"forbidden"} 403)") << code;
    EXPECT_TRUE(eventually([&] { return log().find("refused a connection from uid 65534 at [::1]:") != std::string::npos; }))
        << log();
}

// The errno of a listen on `address`:18790, 0 when it listened.
int listen_error(const std::string& address, bool reuse_port) {
    // sockaddr_storage has room for either family, and v4 and v6 are two views of the same bytes.
    // Only the branch that parses the address sets the family and the length.
    sockaddr_storage at{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&at);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&at);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(18790);
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(18790);
        length = sizeof *v6;
    } else {
        // An address that neither parser accepts gives EINVAL, which fails the test's EADDRINUSE
        // check instead of passing for a taken port.
        return EINVAL;
    }
    const int fd = ::socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    // With SO_REUSEADDR, old connections in TIME_WAIT do not make bind fail, so on Linux
    // EADDRINUSE points to a live listener.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Linux shares a port this way only if every socket on it set the option and belongs to the
    // same user.
    if (reuse_port) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    // errno is read before close, which could overwrite it. listen runs only if bind succeeded,
    // and either failure is reported.
    const int error = ::bind(fd, reinterpret_cast<sockaddr*>(&at), length) == 0 && ::listen(fd, 1) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

TEST_F(LoopbackPort, NoOtherProcessListensOnTheProgramsPortOnEitherLoopbackAddress) {
    ASSERT_NO_FATAL_FAILURE(start_on_both());
    struct Case {
        const char* address;
        bool reuse_port;
    };
    for (auto c : {Case{"::1", false}, Case{"::1", true}, Case{"::", true}, Case{"127.0.0.1", false},
                   Case{"127.0.0.1", true}, Case{"0.0.0.0", true}, Case{"::ffff:127.0.0.1", true}}) {
        SCOPED_TRACE(std::string(c.address) + (c.reuse_port ? " with SO_REUSEPORT" : ""));
        const int error = listen_error(c.address, c.reuse_port);
        EXPECT_EQ(error, EADDRINUSE) << std::strerror(error);
    }
}

// A host without IPv6 (here a network namespace whose loopback has it turned
// off): the program serves on 127.0.0.1 alone, and says so once.
TEST_F(ProcessTest, WithoutIpv6TheProgramServesOnTheIpv4LoopbackAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "a network namespace of its own needs root";
    // A new network namespace starts with its loopback down, so the script brings it up before
    // turning IPv6 off. The binary is passed as $0, and because unshare and sh both exec, the
    // launched process becomes the program itself. The namespace path built from p.pid below
    // relies on this.
    auto& p = launch({"--net", "sh", "-c",
                      "ip link set lo up && sysctl -qw net.ipv6.conf.lo.disable_ipv6=1 && exec \"$0\"", VELMORA_BINARY},
                     "/usr/bin/unshare");
    ASSERT_TRUE(ready(p)) << p.output();
    ASSERT_TRUE(eventually([&] { return log().find("[web] bind tcp listener: 127.0.0.1:18790") != std::string::npos; }))
        << log() << p.output();
    EXPECT_EQ(lines_at(log(), "info", "[web] no IPv6 loopback on this host"), 1) << log();
    EXPECT_EQ(log().find("[::1]:18790"), std::string::npos) << log();
    const auto netns = "--net=/proc/" + std::to_string(p.pid) + "/ns/net";
    // The program listens on the loopback of its own namespace, which the test's namespace cannot
    // reach, so curl is run inside it through nsenter.
    auto got = output_of({"nsenter", netns, "curl", "-s", "-m", "10", "--noproxy", "*",
                          std::string("http://localhost:18790") + kRoute},
                         kSmallAnswer);
    EXPECT_NE(got.find(kSmallAnswer), std::string::npos) << got;
}

}  // namespace loopback_port_process_test
}  // namespace velmora::test
