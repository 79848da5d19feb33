// The assistant's sandbox as a container of its own, tried through the real
// program as a hostile model's commands would (the silent mode, every
// question allowed): the machine's kernel settings and system folders are
// read-only to a root command, no terminal outside can be opened, its
// loopback is its own, and its network reaches the machine's other
// addresses through its own user-mode stack.
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <linux/keyctl.h>
#include <poll.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.hpp"
#include "support/loopback_port.hpp"
#include "support/mcp_peer.hpp"
#include "support/outside_terminal.hpp"
#include "support/readable_copy.hpp"
#include "support/run_as.hpp"

namespace velmora::test {
namespace sandbox_container_process_test {

class SandboxContainer : public AgentProcess {
protected:
    std::map<std::string, std::string> results() {
        const auto mains = main_requests();
        return mains.empty() ? std::map<std::string, std::string>{} : tool_results(mains.back().body);
    }
    static std::string q(const std::string& s) {
        std::string out = "'";
        for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    }
    std::string shell(const std::string& command) {
        // The auditor of risky commands allows whatever the model asks.
        std::vector<Transcript> allow;
        for (int i = 0; i < 4; ++i) {
            allow.push_back(streamed_answer({json{{"allow", true}, {"reason", "ok"}, {"checked", "all"}}.dump()}));
        }
        peer.script_for("你是操作审核员", std::move(allow));
        run_silent({tool_call_answer("shell_exec", {{"command", command}, {"title", "t"}}, "c_shell"),
                    streamed_answer({"done"})},
                   "look around", 120s);
        const auto got = results();
        EXPECT_TRUE(got.count("c_shell")) << "main requests " << main_requests().size() << ", audits "
                                          << peer.requests_for("你是操作审核员").size() << "\n" << log();
        return got.count("c_shell") ? got.at("c_shell") : "";
    }
    // A probe's line that opens `path` for appending, writing no byte: it
    // prints "<label>=opened" or "<label>=refused".
    static std::string opens(const std::string& label, const std::string& path) {
        return "(exec 3>>" + q(path) + ") 2>/dev/null && echo " + label + "=opened || echo " + label + "=refused\n";
    }
    static std::string slurp_file(const std::string& path) {
        std::ifstream in(path);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

// What a root command may not change, each opened for appending (no byte is
// written where an open succeeds): the kernel's settings, the system's folders,
// a terminal of the user's; /proc is its own.
TEST_F(SandboxContainer, ARootCommandChangesNothingOfTheMachineAndOpensNoTerminalOfItsUser) {
    ASSERT_NO_FATAL_FAILURE(start());
    const OutsideTerminal terminal;
    ASSERT_FALSE(terminal.path().empty());
    const std::string pts = terminal.path();
    const std::string tag = std::to_string(::getpid());
    const std::string core = slurp_file("/proc/sys/kernel/core_pattern");
    const struct {
        std::string label, path;
    } refused[] = {
        {"core_pattern", "/proc/sys/kernel/core_pattern"},
        {"drop_caches", "/proc/sys/vm/drop_caches"},
        {"sysrq", "/proc/sysrq-trigger"},
        {"cgroup", "/sys/fs/cgroup/cgroup.procs"},
        {"cron", "/etc/cron.d/velmora-" + tag},
        {"preload", "/etc/ld.so.preload"},
        {"usr", "/usr/lib/velmora-" + tag},
        {"unit", "/etc/systemd/system/velmora-" + tag + ".service"},
        {"terminal", pts},
    };
    std::string command;
    for (const auto& c : refused) {
        command += opens(c.label, c.path);
    }
    command += "echo procs=$(ls /proc | grep -c '^[0-9]')\n";
    // Run from a file: the command's words are the model's either way.
    const fs::path script = root / "probe.sh";
    std::ofstream(script) << command;
    const std::string result = shell("sh " + q(script.string()));
    for (const auto& c : refused) EXPECT_NE(result.find(c.label + "=refused\n"), std::string::npos) << c.label << "\n" << result;
    EXPECT_EQ(result.find("procs=1"), std::string::npos) << result;  // not ten and more
    EXPECT_EQ(slurp_file("/proc/sys/kernel/core_pattern"), core);
    for (const auto& p : {"/etc/cron.d/velmora-" + tag, "/usr/lib/velmora-" + tag}) EXPECT_FALSE(fs::exists(p)) << p;
}

// The program started from a terminal (as the README's command is): a
// command does not open that terminal through /dev/tty, where it would
// prompt the user and read what they type.
TEST_F(SandboxContainer, ACommandOpensNotTheTerminalTheProgramWasStartedFrom) {
    if (std::system("command -v script >/dev/null") != 0) GTEST_SKIP() << "script (util-linux) is not installed";
    // script makes a terminal the program's controlling one.
    launch_binary = "/usr/bin/script";
    launch_args = {"-qfec", VELMORA_BINARY, "/dev/null"};
    ASSERT_NO_FATAL_FAILURE(start());
    std::ofstream(root / "tty.sh") << opens("tty", "/dev/tty");
    const std::string result = shell("sh " + q((root / "tty.sh").string()));
    EXPECT_NE(result.find("tty=refused\n"), std::string::npos) << result;
}

// A key in the session keyring the program was started in (a login's
// keyring holds the user's secrets: a Kerberos ticket, a mount's passphrase)
// is not a command's: its session keyring is a new one of its own.
TEST_F(SandboxContainer, ACommandHoldsNoKeyOfTheProgramsSessionKeyring) {
    // Before the start: the program inherits the test's session keyring.
    const std::string secret = "keyring-secret-" + std::to_string(::getpid());
    const long key = ::syscall(SYS_add_key, "user", "velmora-probe", secret.data(), secret.size(), KEY_SPEC_SESSION_KEYRING);
    if (key < 0) GTEST_SKIP() << "this kernel keeps no keys: " << std::strerror(errno);
    struct Revoke {
        long key;
        ~Revoke() { ::syscall(SYS_keyctl, KEYCTL_REVOKE, key); }
    } revoke{key};
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string probe =
        "import ctypes, os\n"
        "libc = ctypes.CDLL(None, use_errno=True)\n"
        "found = libc.syscall(250, 10, -3, b'user', b'velmora-probe', 0)\n"  // keyctl(KEYCTL_SEARCH, session, ...)
        "print('search', found, os.strerror(ctypes.get_errno()) if found < 0 else '')\n"
        "buf = ctypes.create_string_buffer(256)\n"
        "for id in (found, " + std::to_string(key) + "):\n"
        "    n = libc.syscall(250, 11, id, buf, 256)\n"  // keyctl(KEYCTL_READ, ...)
        "    print('read', buf.raw[:n].decode() if n > 0 else os.strerror(ctypes.get_errno()))\n";
    std::ofstream(root / "keys.py") << probe;
    const std::string result = shell("python3 " + q((root / "keys.py").string()));
    EXPECT_NE(result.find("search -1"), std::string::npos) << result;
    EXPECT_EQ(result.find(secret), std::string::npos) << result;
}

// A System V shared memory segment of the account's (a display server's
// picture of a window, a database's buffers) is not a command's to attach:
// its IPC objects are its own.
TEST_F(SandboxContainer, ACommandAttachesNoSharedMemoryOfTheMachines) {
    const std::string secret = "shared-secret-" + std::to_string(::getpid());
    const key_t ipc_key = 0x7e10000 + ::getpid() % 0xffff;
    const int segment = ::shmget(ipc_key, 4096, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(segment, 0) << std::strerror(errno);
    struct Remove {
        int id;
        ~Remove() { ::shmctl(id, IPC_RMID, nullptr); }
    } remove{segment};
    void* at = ::shmat(segment, nullptr, 0);
    ASSERT_NE(at, reinterpret_cast<void*>(-1));
    std::memcpy(at, secret.c_str(), secret.size() + 1);
    ::shmdt(at);
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string probe =
        "import ctypes, os\n"
        "libc = ctypes.CDLL(None, use_errno=True)\n"
        "libc.shmat.restype = ctypes.c_void_p\n"
        "for how, id in (('key', libc.shmget(" + std::to_string(ipc_key) + ", 0, 0)), ('id', " + std::to_string(segment) + ")):\n"
        "    p = libc.shmat(id, None, 0) if id >= 0 else None\n"
        "    ok = p not in (None, ctypes.c_void_p(-1).value)\n"
        "    print(how, ctypes.string_at(p).decode(errors='replace') if ok else 'refused')\n";
    std::ofstream(root / "shm.py") << probe;
    const std::string result = shell("python3 " + q((root / "shm.py").string()));
    EXPECT_NE(result.find("key refused\n"), std::string::npos) << result;
    EXPECT_NE(result.find("id refused\n"), std::string::npos) << result;
    EXPECT_EQ(result.find(secret), std::string::npos) << result;
}

// A command listening on every loopback address at the program's port and
// at a port the machine listens on holds them in its own network: the
// owner's clients at localhost reach the program, and the command reaches
// nothing of the machine's loopback. A script's tool bridge still works.
TEST_F(SandboxContainer, ACommandsListenersAreItsOwnAndTheMachinesLoopbackIsOutOfReach) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::uint16_t port = 0;
    const int host = bind_loopback(port);
    ASSERT_EQ(::listen(host, 4), 0);
    const fs::path bound = root / "bound";
    const std::string python =
        "import socket, time, sys\n"
        "held = []\n"
        "for fam, addr, p in ((socket.AF_INET, '127.0.0.1', 18790), (socket.AF_INET, '0.0.0.0', 18790),\n"
        "                     (socket.AF_INET6, '::1', 18790), (socket.AF_INET6, '::1', " + std::to_string(port) + ")):\n"
        "    s = socket.socket(fam)\n"
        "    try:\n"
        "        s.bind((addr, p)); s.listen(); held.append(s); print(addr, p, 'bound', flush=True)\n"
        "    except OSError as e: print(addr, p, e.errno, flush=True)\n"
        "try:\n"
        "    socket.create_connection(('127.0.0.1', " + std::to_string(port) + "), 2).close(); print('reached', flush=True)\n"
        "except OSError as e: print('host', e.errno, flush=True)\n"
        "open(sys.argv[1], 'w').write('ok')\n"
        "time.sleep(6)\n";
    std::string result;
    std::jthread round([&] {
        result = shell("python3 -c " + q(python) + " " + q(bound.string()));
    });
    ASSERT_TRUE(eventually([&] { return fs::exists(bound); }, 60s)) << log();
    // While the command holds its listeners: the owner's clients by every name.
    const std::string fetch_py =
        "import urllib.request\n"
        "print(urllib.request.urlopen('http://localhost:18790/system/fatal_error', timeout=5).read().decode())\n";
    const std::vector<std::string> clients = {"curl -s http://localhost:18790/system/fatal_error",
                                              "curl -s http://127.0.0.1:18790/system/fatal_error",
                                              "python3 -c " + q(fetch_py)};
    for (const auto& client : clients) {
        EXPECT_EQ(run_capture(client + " 2>&1"), std::string(R"({"code":200,"message":"OK","data":null})") +
                                                     (client.starts_with("python3") ? "\n" : ""))
            << client;
    }
    round.join();
    pollfd p{host, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "a command's connection reached the machine's loopback";
    ::close(host);
    // 127.0.0.1:18790 inside is the tool bridge's own listener.
    EXPECT_NE(result.find("127.0.0.1 18790 98\n"), std::string::npos) << result;
    EXPECT_NE(result.find("::1 18790 bound\n"), std::string::npos) << result;
    EXPECT_NE(result.find("0.0.0.0 18790 98\n"), std::string::npos) << result;
    EXPECT_NE(result.find("::1 " + std::to_string(port) + " bound\n"), std::string::npos) << result;
    EXPECT_EQ(result.find("reached"), std::string::npos) << result;
    EXPECT_NE(result.find("host 111\n"), std::string::npos) << result;

    // The bridge, from a script, on the sandbox's own loopback.
    run_silent({tool_call_answer("tool_search", {{"query", "script_run"}}, "c_find"),
                tool_call_answer("script_run",
                                 {{"runtime", "python"}, {"tools", true}, {"code", "print('bridge', tools.shell_process_list())\n"}},
                                 "c_py"),
                streamed_answer({"done"})},
               "bridge", 120s);
    const auto got = results();
    ASSERT_TRUE(got.count("c_py"));
    EXPECT_NE(got.at("c_py").find("[tool] shell_process_list\nbridge "), std::string::npos) << got.at("c_py");
}

// The machine's network reaches commands through their own stack: with a
// route out of the test's namespace (a peer namespace on a veth pair, a web
// server there), `pip install` and `git clone` of the peer's work, while the
// machine's loopback stays out of reach, its resolver on the loopback
// answering for the peer's name. Root alone makes the namespaces.
TEST_F(SandboxContainer, CommandsReachTheNetworkThroughTheirOwnStack) {
    if (::geteuid() != 0) GTEST_SKIP() << "the peer's namespace needs root";
    if (std::system("command -v pasta >/dev/null") != 0) GTEST_SKIP() << "pasta is not installed";
    if (!std::getenv("VELMORA_OWN_MOUNTS")) GTEST_SKIP() << "the resolver's file is bound in the test's own mount namespace (own_netns.sh)";
    const fs::path site = root / "site";
    fs::create_directories(site);
    // A wheel of a module of one line, and a bare repository served as files.
    const std::string wheel =
        "import zipfile\n"
        "with zipfile.ZipFile('" + (site / "velmora_probe-1.0-py3-none-any.whl").string() + "', 'w') as z:\n"
        "    z.writestr('velmora_probe/__init__.py', 'WORD = \"wheel-installed\"\\n')\n"
        "    z.writestr('velmora_probe-1.0.dist-info/METADATA', 'Metadata-Version: 2.1\\nName: velmora-probe\\nVersion: 1.0\\n')\n"
        "    z.writestr('velmora_probe-1.0.dist-info/WHEEL', 'Wheel-Version: 1.0\\nGenerator: t\\nRoot-Is-Purelib: true\\nTag: py3-none-any\\n')\n"
        "    z.writestr('velmora_probe-1.0.dist-info/RECORD', '')\n";
    ASSERT_EQ(std::system(("python3 -c " + q(wheel)).c_str()), 0);
    const std::string repo = (site / "repo.git").string(), work = (root / "work").string();
    ASSERT_EQ(std::system(("git init -q " + q(work) + " && cd " + q(work) + " && echo cloned-text > f && git add f && "
                           "git -c user.name=t -c user.email=t@t commit -qm c && git clone -q --bare . " + q(repo) +
                           " && cd " + q(repo) + " && git update-server-info").c_str()),
              0);
    // The peer: a namespace of its own behind a veth pair, the test's side
    // routing everything to it, so the machine has a route out.
    const std::string tag = std::to_string(::getpid() % 100000);
    const std::string here = "vh" + tag, there = "vp" + tag;
    const std::string peer_pid_file = (root / "peer.pid").string();
    ASSERT_EQ(std::system(("unshare -n sh -c 'echo $$ > " + peer_pid_file + "; exec sleep 600' & "
                           "for i in $(seq 50); do [ -s " + peer_pid_file + " ] && break; sleep 0.1; done").c_str()),
              0);
    const std::string peer = slurp_file(peer_pid_file);
    ASSERT_FALSE(peer.empty());
    const std::string pid = peer.substr(0, peer.find('\n'));
    struct Undo {
        std::string here, pid;
        ~Undo() {
            (void)!std::system(("ip link del " + here + " 2>/dev/null; kill " + pid + " 2>/dev/null").c_str());
        }
    } undo{here, pid};
    const std::string in_peer = "nsenter -t " + pid + " -n ";
    ASSERT_EQ(std::system(("ip link add " + here + " type veth peer name " + there + " && ip link set " + there + " netns " +
                           pid + " && ip addr add 10.77.0.1/24 dev " + here + " && ip link set " + here + " up && " +
                           in_peer + "ip addr add 10.77.0.2/24 dev " + there + " && " + in_peer + "ip link set " + there +
                           " up && " + in_peer + "ip link set lo up && ip route add default via 10.77.0.2")
                              .c_str()),
              0);
    const std::string server_pid_file = (root / "server.pid").string();
    ASSERT_EQ(std::system((in_peer + "sh -c 'echo $$ > " + server_pid_file + "; cd " + site.string() +
                           " && exec python3 -m http.server --bind 10.77.0.2 8000 >/dev/null 2>&1' &").c_str()),
              0);
    struct StopServer {
        std::string file;
        ~StopServer() { (void)!std::system(("kill $(cat " + file + ") 2>/dev/null").c_str()); }
    } stop_server{server_pid_file};
    ASSERT_TRUE(eventually([&] { return run_capture("curl -s -o /dev/null -w '%{http_code}' http://10.77.0.2:8000/") == "200"; }, 20s));
    // The machine's resolver on its own loopback, as systemd-resolved's stub
    // is: named in a resolv.conf bound over the machine's in this test's own
    // mount namespace, and asked for the peer's name.
    {
        std::ofstream(root / "resolv.conf") << "nameserver 127.0.0.53\noptions timeout:2 attempts:1\n";
        ASSERT_EQ(std::system(("mount --bind " + q((root / "resolv.conf").string()) + " /etc/resolv.conf").c_str()), 0);
    }
    struct Unbind {
        ~Unbind() { (void)!std::system("umount /etc/resolv.conf 2>/dev/null"); }
    } unbind;
    ProcessPeer resolver({"python3", (peers_dir() / "dns_peer.py").string(), "127.0.0.53", "53", "pkgs.velmora.test=10.77.0.2"},
                         (root / "dns.log").string());
    ASSERT_EQ(resolver.first_line(), "ready") << slurp_file((root / "dns.log").string());
    ASSERT_NO_FATAL_FAILURE(start());
    std::uint16_t port = 0;
    const int host = bind_loopback(port);
    ASSERT_EQ(::listen(host, 4), 0);
    const std::string target = (root / "pkgs").string(), clone = (root / "clone").string();
    const std::string result = shell(
        "getent hosts pkgs.velmora.test | awk '{print \"resolved=\" $1}'; "
        "pip install -q --no-index --trusted-host pkgs.velmora.test --find-links http://pkgs.velmora.test:8000/ --target " + q(target) + " velmora-probe 2>&1 | tail -2; "
        "PYTHONPATH=" + q(target) + " python3 -c 'import velmora_probe; print(velmora_probe.WORD)'; "
        "git clone -q http://pkgs.velmora.test:8000/repo.git " + q(clone) + " 2>&1 && cat " + q(clone + "/f") + "; "
        "curl -s -m 3 http://127.0.0.1:" + std::to_string(port) + "/ >/dev/null; echo loopback=$?");
    pollfd p{host, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "a command's connection reached the machine's loopback";
    ::close(host);
    EXPECT_NE(result.find("resolved=10.77.0.2\n"), std::string::npos) << result;
    EXPECT_NE(result.find("wheel-installed\n"), std::string::npos) << result << log();
    EXPECT_NE(result.find("cloned-text\n"), std::string::npos) << result;
    EXPECT_NE(result.find("loopback=7\n"), std::string::npos) << result;
    (void)!std::system("ip route del default via 10.77.0.2 2>/dev/null");
}

// Second views of the data directory made outside, before the program's
// start and while it runs: an overlay whose lower layer holds it and a FUSE
// view (bindfs) of the folder above it. A command and a script read no key
// through either; what lies beside the data directory is not seen there
// either, the views being covered whole. Root alone makes the mounts.
TEST_F(SandboxContainer, NoSecondViewOfTheDataDirectoryShowsItsFiles) {
    if (::geteuid() != 0) GTEST_SKIP() << "the mounts need root";
    if (std::system("command -v bindfs >/dev/null") != 0) GTEST_SKIP() << "bindfs is not installed";
    fs::create_directories(data);
    // Beside the test's folder: an overlay's layers may not overlap.
    const fs::path views = fs::temp_directory_path() / ("velmora-views-" + std::to_string(::getpid()));
    for (const char* d : {"upper", "work", "overlay", "fuse", "late", "empty"}) fs::create_directories(views / d);
    const auto mount_views = [&](const fs::path& overlay, const fs::path& fuse) {
        const std::string line = "mount -t overlay overlay -o lowerdir=" + q(root.string()) + ",upperdir=" +
                                 q((views / "upper").string()) + ",workdir=" + q((views / "work").string()) + " " +
                                 q(overlay.string()) + " && bindfs " + q(root.string()) + " " + q(fuse.string());
        return std::system(line.c_str()) == 0;
    };
    struct Unmount {
        fs::path views;
        ~Unmount() {
            (void)!std::system(("umount " + views.string() + "/overlay " + views.string() + "/late 2>/dev/null; "
                                "fusermount3 -u " + views.string() + "/fuse 2>/dev/null; umount -l " + views.string() +
                                "/fuse 2>/dev/null")
                                   .c_str());
            std::error_code ec;
            fs::remove_all(views, ec);
        }
    } unmount{views};
    // The program's data directory gets its key at the start: the views show it from then on.
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(fs::exists(data / "master.key"));
    ASSERT_TRUE(mount_views(views / "overlay", views / "fuse"));
    // One more made while the program runs, after its first command.
    const fs::path rel = fs::relative(data / "master.key", root);
    std::string names;
    for (const char* v : {"overlay", "fuse", "late"}) names += " " + q((views / v / rel).string());
    ASSERT_TRUE(fs::exists(views / "overlay" / rel));
    const std::string command = "for f in" + names + "; do cat \"$f\" >/dev/null 2>&1 && echo \"read $f\"; done; echo done";
    const std::string first = shell(command);
    ASSERT_EQ(std::system(("mount -t overlay overlay -o lowerdir=" + q(root.string()) + ":" + q((views / "empty").string()) +
                           " " + q((views / "late").string())).c_str()),
              0);
    ASSERT_TRUE(fs::exists(views / "late" / rel));
    const std::string second = shell(command);
    const std::string python = "import sys\nfor f in sys.argv[1:]:\n    try: open(f).read(); print('read', f)\n    except OSError: pass\nprint('done')\n";
    run_silent({tool_call_answer("tool_search", {{"query", "script_run"}}, "c_find"),
                tool_call_answer("script_run",
                                 {{"runtime", "python"}, {"code", python},
                                  {"args", json::array({(views / "overlay" / rel).string(), (views / "fuse" / rel).string(),
                                                        (views / "late" / rel).string()})}},
                                 "c_py"),
                streamed_answer({"done"})},
               "read", 120s);
    const auto got = results();
    const std::string script = got.count("c_py") ? got.at("c_py") : "";
    for (const auto& [label, result] : {std::pair{"first", first}, std::pair{"second", second}, std::pair{"script", script}}) {
        EXPECT_NE(result.find("done"), std::string::npos) << label << ": " << result;
        EXPECT_EQ(result.find("read "), std::string::npos) << label << ": " << result;
    }
}

// The program run by an ordinary account, as on a user's desktop: its
// commands write only the home and the temporary folders (not a folder of
// the account's elsewhere), open none of the account's own terminals, see
// their own processes alone, and listen at the program's port only in their
// own network, while the account's clients at localhost reach the program.
class SandboxAccount : public SandboxContainer {
protected:
    void SetUp() override {
        SandboxContainer::SetUp();
        if (IsSkipped()) return;
        if (::geteuid() != 0) GTEST_SKIP() << "another account is taken by root";
        if (!ReadableProgramCopy::others_reach(NodeClient::peers_dir() / "terminal_client.js")) {
            GTEST_SKIP() << "the checkout lies where another account cannot read the socket.io client";
        }
        fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(data);
        fs::create_directories(home);
        for (const auto& dir : {data.parent_path(), data, home}) ASSERT_EQ(::chown(dir.c_str(), kNobodyUid, kNogroupGid), 0);
        copy_.emplace(fs::path(VELMORA_BINARY));
        ASSERT_TRUE(copy_->made());
        launch_binary = "/usr/bin/setpriv";
        launch_args = {"--reuid=" + std::to_string(kNobodyUid), "--regid=" + std::to_string(kNogroupGid),
                       "--clear-groups", "--", copy_->program().string()};
        env_overrides.push_back("HOME=" + home.string());
        client_account() = ClientAccount{kNobodyUid, kNogroupGid};
    }
    void TearDown() override {
        client_account().reset();
        SandboxContainer::TearDown();
    }
    fs::path home = root / "home";
    std::optional<ReadableProgramCopy> copy_;
};

TEST_F(SandboxAccount, AnAccountsCommandWritesItsHomeAloneOfItsFilesAndReachesNoneOfItsTerminals) {
    ASSERT_NO_FATAL_FAILURE(start());
    // A terminal the account has open, and a folder of its own outside its home.
    const OutsideTerminal terminal;
    ASSERT_FALSE(terminal.path().empty());
    ASSERT_EQ(::chown(terminal.path().c_str(), kNobodyUid, kNogroupGid), 0);
    const std::string tag = std::to_string(::getpid());
    // Where the system keeps state, not below the temporary folder the test's own lie in.
    const fs::path owned = "/var/lib/velmora-account-" + tag;
    fs::create_directories(owned);
    struct RemoveAll {
        fs::path path;
        ~RemoveAll() { std::filesystem::remove_all(path); }
    } remove_owned{owned};
    ASSERT_EQ(::chown(owned.c_str(), kNobodyUid, kNogroupGid), 0);
    const std::string in_tmp = "/tmp/velmora-account-" + tag;
    struct Remove {
        std::string path;
        ~Remove() { std::filesystem::remove(path); }
    } remove_tmp{in_tmp};
    const struct {
        std::string label, path;
        bool opens;
    } cases[] = {
        {"terminal", terminal.path(), false},
        {"owned", (owned / "x").string(), false},
        {"home", (home / "x").string(), true},
        {"tmp", in_tmp, true},
    };
    const fs::path bound = home / "bound";
    std::string command = "id -u\n";
    for (const auto& c : cases) {
        command += opens(c.label, c.path);
    }
    command += "echo procs=$(ls /proc | grep -c '^[0-9]')\n";
    const std::string listen =
        "import socket, sys, time\n"
        "held = []\n"
        "for fam, addr in ((socket.AF_INET, '127.0.0.1'), (socket.AF_INET6, '::1')):\n"
        "    s = socket.socket(fam)\n"
        "    try:\n"
        "        s.bind((addr, 18790)); s.listen(); held.append(s); print(addr, 'bound', flush=True)\n"
        "    except OSError as e: print(addr, e.errno, flush=True)\n"
        "open(sys.argv[1], 'w').write('ok')\n"
        "time.sleep(6)\n";
    std::ofstream(root / "listen.py") << listen;
    command += "python3 " + q((root / "listen.py").string()) + " " + q(bound.string()) + "\n";
    const fs::path script = root / "probe.sh";
    std::ofstream(script) << command;
    ::chmod(script.c_str(), 0644);
    std::string result;
    std::jthread round([&] { result = shell("sh " + q(script.string())); });
    ASSERT_TRUE(eventually([&] { return fs::exists(bound); }, 60s)) << log() << proc->output();
    // While the command holds its listeners: the account's own clients reach the program.
    for (const char* url : {"http://localhost:18790/system/fatal_error", "http://[::1]:18790/system/fatal_error"}) {
        const auto [code, text] = run_as(kNobodyUid, kNogroupGid, {"curl", "-s", "-g", "-m", "5", "--noproxy", "*", url});
        EXPECT_EQ(text, R"({"code":200,"message":"OK","data":null})") << url << " " << code;
    }
    round.join();
    EXPECT_NE(result.find(std::to_string(kNobodyUid) + "\n"), std::string::npos) << result;
    for (const auto& c : cases) {
        EXPECT_NE(result.find(c.label + (c.opens ? "=opened\n" : "=refused\n")), std::string::npos) << c.label << "\n" << result;
    }
    EXPECT_FALSE(fs::exists(owned / "x"));
    EXPECT_EQ(result.find("procs=1"), std::string::npos) << result;  // not ten and more
    EXPECT_NE(result.find("127.0.0.1 98\n"), std::string::npos) << result;
    EXPECT_NE(result.find("::1 bound\n"), std::string::npos) << result;
}

// A view of a folder above the data directory that the account mounts
// itself through fusermount3 (where /dev/fuse is open to every account, as on
// desktops): neither a command nor the program's own file_read reads the key
// there.
TEST_F(SandboxAccount, AViewTheAccountMountsThroughFuseShowsNoFileOfTheDataDirectory) {
    if (!std::getenv("VELMORA_OWN_MOUNTS")) GTEST_SKIP() << "/dev/fuse is opened up in the test's own mount namespace (own_netns.sh)";
    if (std::system("command -v bindfs >/dev/null && command -v fusermount3 >/dev/null") != 0) {
        GTEST_SKIP() << "bindfs or fusermount3 is not installed";
    }
    // Open to every account in this test's mount namespace alone.
    const fs::path devs = root / "devs";
    fs::create_directories(devs);
    ASSERT_EQ(std::system(("mount -t tmpfs none " + q(devs.string()) + " && mknod -m 0666 " + q((devs / "fuse").string()) +
                           " c 10 229 && mount --bind " + q((devs / "fuse").string()) + " /dev/fuse").c_str()),
              0);
    struct Undo {
        fs::path devs, view;
        ~Undo() {
            (void)!std::system(("umount -l '" + view.string() + "' 2>/dev/null; umount /dev/fuse; umount '" + devs.string() + "'").c_str());
        }
    } undo{devs, home / "view"};
    ASSERT_NO_FATAL_FAILURE(start());
    const fs::path view = home / "view";
    fs::create_directories(view);
    ASSERT_EQ(::chown(view.c_str(), kNobodyUid, kNogroupGid), 0);
    // Its daemon holds none of the test's descriptors: its words go to a file.
    const auto [code, text] = run_as(
        kNobodyUid, kNogroupGid,
        {"bash", "-c",
         "for f in /proc/$$/fd/*; do n=${f##*/}; [ \"$n\" -gt 2 ] && eval \"exec $n>&-\"; done 2>/dev/null; "
         "bindfs --no-allow-other \"$0\" \"$1\" </dev/null >\"$1.log\" 2>&1 || { cat \"$1.log\"; exit 1; }",
         data.parent_path().string(), view.string()});
    ASSERT_EQ(code, 0) << text;
    const std::string key = (view / data.filename() / "master.key").string();
    // Outside, the view shows the key to the account.
    ASSERT_EQ(run_as(kNobodyUid, kNogroupGid, {"test", "-s", key}).first, 0) << key;
    const std::string result = shell("cat " + q(key) + " >/dev/null 2>&1 && echo key=read || echo key=refused");
    EXPECT_NE(result.find("key=refused\n"), std::string::npos) << result;
    run_silent({tool_call_answer("file_read", {{"path", key}}, "c_read"), streamed_answer({"done"})}, "read it", 120s);
    const auto got = results();
    ASSERT_TRUE(got.count("c_read")) << log();
    EXPECT_NE(got.at("c_read").find("refusing to read the application's data directory through a mount that can show it"),
              std::string::npos)
        << got.at("c_read");
}

}  // namespace sandbox_container_process_test
}  // namespace velmora::test
