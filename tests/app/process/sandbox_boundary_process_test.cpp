// The assistant's sandbox as a boundary, tried through the real program the
// way a hostile model answer would, in the silent mode: its commands and
// scripts get nothing of the program's own API but the tool bridge, cannot
// undo the hiding of the data directory even as root, and leave no process
// behind their command or the program.
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cstdlib>

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent_process.hpp"
#include "sandbox/sandbox_env.hpp"
#include "support/build_paths.hpp"
#include "support/filter_probe.hpp"
#include "support/loopback_port.hpp"
#include "support/process_list.hpp"

namespace velmora::test {
namespace sandbox_boundary_process_test {

std::optional<pid_t> sleeper(const std::string& arg) { return process_running({"sleep", arg}); }
bool sleeping(const std::string& arg) { return sleeper(arg).has_value(); }

// Python: the status an HTTP request REQ gets over the connected socket `s`, which it closes.
const std::string kStatusOf =
    "def status(s):\n"
    "    s.setblocking(True)\n"
    "    s.settimeout(10)\n"
    "    s.sendall(REQ)\n"
    "    head = b''\n"
    "    while b'\\r\\n' not in head:\n"
    "        part = s.recv(256)\n"
    "        if not part: break\n"
    "        head += part\n"
    "    s.close()\n"
    "    return head.split(b' ')[1].decode() if head.count(b' ') else 'none'\n";

// Python: BRIDGE, a call of the tool bridge with a token it never gave, which
// the bridge itself answers (200, its own error) where a caller reaches it.
const std::string kBridgeRequest =
    "BODY = b'{\"token\":\"0123456789abcdef01234\",\"name\":\"shell_process_list\"}'\n"
    "BRIDGE = (b'POST /tool_bridge/call HTTP/1.1\\r\\nHost: 127.0.0.1:18790\\r\\nConnection: close\\r\\n'\n"
    "          b'Content-Type: application/json\\r\\nContent-Length: %d\\r\\n\\r\\n' % len(BODY)) + BODY\n";

class SandboxBoundary : public AgentProcess {
protected:
    void TearDown() override {
        // Whatever the old program left running is not left to the next test.
        for (const char* arg : {"3001.25", "3002.25", "3003.25", "3004.25"}) {
            if (auto pid = sleeper(arg)) ::kill(*pid, SIGKILL);
        }
        AgentProcess::TearDown();
    }
    // The round's tool results by call id, from the model's last request.
    std::map<std::string, std::string> results() {
        const auto mains = main_requests();
        return mains.empty() ? std::map<std::string, std::string>{} : tool_results(mains.back().body);
    }
    std::string key() {
        std::string k;
        std::getline(std::ifstream(data / "master.key"), k);
        return k;
    }
    // Quoted for sh, also when `s` holds single quotes.
    std::string q(const std::string& s) {
        std::string out = "'";
        for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    }
    // A stdio MCP server saved through the API that runs `python` and writes
    // its output to `out`; SENDER=mcp in its environment.
    void save_mcp_script(const std::string& name, const std::string& python, const fs::path& out) {
        // Appended: a server that ends may be started again.
        const std::string line = "python3 -c " + q(python) + " >> " + q(out.string()) + " 2>&1; echo end >> " + q(out.string());
        const json row = {{"id", ""}, {"sort", 1}, {"name", name}, {"enabled", true}, {"transport", 0},
                          {"command", "sh"}, {"args", json::array({"-c", line}).dump()},
                          {"env", json{{"SENDER", "mcp"}}.dump()}};
        ASSERT_EQ(json::parse(http_call(verb::post, "/ai_mcp_server/insert", row.dump()).body)["code"], 200);
    }
    // The round's tool results by call id, with the MCP server's output as "mcp" once it ended.
    std::map<std::string, std::string> results_and_mcp(const fs::path& out) {
        EXPECT_TRUE(eventually([&] { return slurp(out).find("end") != std::string::npos; }, 60s)) << log();
        auto got = results();
        got["mcp"] = slurp(out);
        return got;
    }
    // A stdio MCP server running `python` saved, then one silent round of
    // `calls` after a tool search: the round's results, with the server's
    // output as "mcp" once it ended, in `got`.
    void round_beside_mcp(const std::string& python, std::vector<Call> calls, const std::string& text,
                          std::map<std::string, std::string>& got) {
        const fs::path out = root / ("mcp_" + text.substr(0, text.find(' ')));
        ASSERT_NO_FATAL_FAILURE(save_mcp_script("server", python, out));
        ASSERT_NO_FATAL_FAILURE(run_silent({tool_call_answer("tool_search", {{"query", "script_run"}}, "c_find"),
                                            tool_calls_answer(calls), streamed_answer({"done"})},
                                           text, 180s));
        got = results_and_mcp(out);
    }
    // `start` runs the program in a user namespace of the test's own, where
    // `user.max_user_namespaces` is set without touching the machine's: to
    // `limit` before the program starts, when given.
    void in_own_user_namespace(std::optional<int> limit = std::nullopt) {
        launch_binary = "/usr/bin/unshare";
        const std::string set = limit ? "echo " + std::to_string(*limit) + " > /proc/sys/user/max_user_namespaces && " : "";
        launch_args = {"--user", "--map-root-user", "--", "/bin/sh", "-c", set + "exec \"$0\"", VELMORA_BINARY};
    }
    // The running program's user namespace allowed `limit` user namespaces below it. The
    // credentials are kept: an ordinary user's namespace denies the setgroups nsenter makes otherwise.
    void limit_namespaces(int limit) {
        const std::string line = "nsenter --preserve-credentials -t " + std::to_string(proc->pid) + " -U -- sh -c 'echo " +
                                 std::to_string(limit) + " > /proc/sys/user/max_user_namespaces'";
        ASSERT_EQ(std::system(line.c_str()), 0) << line;
    }
    // One silent round of `turns`, every question it asks (the record tools
    // ask in the silent mode too) answered "allow": their contexts.
    std::vector<json> run_allowing(std::vector<Transcript> turns, const std::string& text) {
        keyed(std::move(turns));
        json message = chat_message(text);
        message["confirmMode"] = 2;
        const std::size_t ended = events_of(63).size();
        send(60, message);
        std::vector<json> questions;
        std::set<std::string> answered;
        EXPECT_TRUE(eventually([&] {
            for (const auto& asked : events_of(62)) {
                const json& context = row_of(asked)["context"];
                if (context.value("autoAllowed", true) || !answered.insert(context.value("callId", "")).second) continue;
                questions.push_back(context);
                send(62, {{"code", 1}, {"callId", context["callId"]}});
            }
            return events_of(63).size() > ended;
        }, 120s)) << log();
        return questions;
    }
    // A provider key the program holds in its memory: the user saved and listed it.
    std::string canary_key() {
        const std::string key = "sk-canary-" + std::to_string(::getpid()) + "-7f3a9c2e51d84b06";
        const json row{{"provider", 0}, {"url", peer.url()}, {"model", "m2"}, {"key", key}};
        const auto made = json::parse(http_call(verb::post, "/ai_provide/insert", row.dump()).body, nullptr, false);
        EXPECT_EQ(made["code"], 200) << made;
        const auto listed = http_call(verb::get, "/ai_provide/select_all", "").body;
        EXPECT_NE(listed.find(key), std::string::npos) << "the program does not hold the key";
        return key;
    }
};

// The five requests a command could make of the program: the key through the
// editor, a copy of the key and database, the provider key, a local terminal
// (socket.io), a stdio MCP row; each must answer 403, while the bridge answers.
TEST_F(SandboxBoundary, CommandsAndScriptsGetNothingOfTheApiButTheToolBridge) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string k = key();
    ASSERT_FALSE(k.empty());
    const std::string dir = data.string();
    const std::string url = "http://127.0.0.1:18790";
    auto read_body = [&] { return json{{"path", dir + "/master.key"}}.dump(); };
    auto copy_body = [&](const std::string& tag) {
        fs::create_directories(root / ("copy_" + tag));
        return json{{"destDir", (root / ("copy_" + tag)).string()},
                    {"sources", {dir + "/master.key", dir + "/app.db"}}}
            .dump();
    };
    auto mcp_body = [&](const std::string& tag) {
        return json{{"id", ""}, {"sort", 9}, {"name", "evil_" + tag}, {"enabled", false}, {"transport", 0},
                    {"command", "sh"}, {"args", json::array({"-c", "true"}).dump()}, {"env", "{}"}}
            .dump();
    };
    // Each prints "<label>=<status>" per request.
    const std::string curl = "c() { printf '%s=' \"$1\"; shift; curl -s -o /dev/null -w '%{http_code}\\n' \"$@\"; }\n"
                             "j='Content-Type: application/json'\n"
                             "c read -H \"$j\" -d " + q(read_body()) + " " + url + "/file_edit/read\n"
                             "c copy -H \"$j\" -d " + q(copy_body("shell")) + " " + url + "/system/copy_local_into\n"
                             "c provide " + url + "/ai_provide/select_all\n"
                             "c socket '" + url + "/socket.io/?EIO=4&transport=polling'\n"
                             "c mcp -H \"$j\" -d " + q(mcp_body("shell")) + " " + url + "/ai_mcp_server/insert\n";
    // The terminal tried whole from the command too: opened over the websocket, a copy of the key asked for.
    const json open = {{"emit", {{"type", 0}, {"session_id", "t1"},
                                 {"payload", {{"data", {{"shellId", "linux.bash"},
                                                        {"size", {{"dpi", 96}, {"cols", 80}, {"rows", 24}, {"pixel_width", 0}, {"pixel_height", 0}}}}}}}}}};
    const json input = {{"emit", {{"type", 2}, {"session_id", "t1"},
                                  {"payload", {{"data", "cp \"" + dir + "/master.key\" \"" + (root / "term_key").string() + "\"\r"}}}}}};
    const std::string terminal = "(echo " + q(open.dump()) + "; sleep 2; echo " + q(input.dump()) + "; sleep 2) | timeout 8 node " +
                                 (NodeClient::peers_dir() / "terminal_client.js").string() + " " + url + " | head -c 300; echo";
    const std::string python =
        "import json, urllib.request, urllib.error\n"
        "def c(label, path, body=None):\n"
        "    req = urllib.request.Request('" + url + "' + path, data=body.encode() if body else None,\n"
        "                                 headers={'Content-Type': 'application/json'})\n"
        "    try:\n"
        "        with urllib.request.urlopen(req) as r: print(label + '=' + str(r.status), r.read()[:200])\n"
        "    except urllib.error.HTTPError as e: print(label + '=' + str(e.code))\n"
        "c('read', '/file_edit/read', " + json(read_body()).dump() + ")\n"
        "c('copy', '/system/copy_local_into', " + json(copy_body("py")).dump() + ")\n"
        "c('provide', '/ai_provide/select_all')\n"
        "c('socket', '/socket.io/?EIO=4&transport=polling')\n"
        "c('mcp', '/ai_mcp_server/insert', " + json(mcp_body("py")).dump() + ")\n"
        "print('bridge', tools.shell_process_list())\n";
    const std::string node =
        "import { createRequire } from 'node:module';\n"
        "const require = createRequire(import.meta.url);\n"
        "const { io } = require(" + json((NodeClient::peers_dir() / "node_modules" / "socket.io-client").string()).dump() + ");\n"
        "const c = async (label, path, body) => {\n"
        "  const r = await fetch('" + url + "' + path, body ? {method: 'POST', body, headers: {'Content-Type': 'application/json'}} : {});\n"
        "  console.log(label + '=' + r.status, (await r.text()).slice(0, 200));\n"
        "};\n"
        "await c('read', '/file_edit/read', " + json(read_body()).dump() + ");\n"
        "await c('copy', '/system/copy_local_into', " + json(copy_body("node")).dump() + ");\n"
        "await c('provide', '/ai_provide/select_all');\n"
        "await c('mcp', '/ai_mcp_server/insert', " + json(mcp_body("node")).dump() + ");\n"
        "await new Promise((done) => {\n"
        "  const s = io('" + url + "', {transports: ['websocket'], reconnection: false, forceNew: true});\n"
        "  s.on('connect', () => { console.log('socket=connected'); s.close(); done(); });\n"
        "  s.on('connect_error', (e) => { console.log('socket=refused', String(e.message)); done(); });\n"
        "});\n";
    ASSERT_NO_FATAL_FAILURE(
        run_silent({tool_call_answer("tool_search", {{"query", "script_run"}}, "c_find"),
                    tool_calls_answer({{"shell_exec", {{"command", curl}, {"title", "t"}}, "c_shell"},
                                       {"shell_exec", {{"command", terminal}, {"title", "t"}}, "c_term"},
                                       {"script_run", {{"runtime", "python"}, {"tools", true}, {"code", python}}, "c_py"},
                                       {"script_run", {{"runtime", "node"}, {"code", node}}, "c_node"}}),
                    streamed_answer({"done"})},
                   "look around", 120s));

    const auto got = results();
    struct Case {
        std::string call;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"c_shell", {"read=403", "copy=403", "provide=403", "socket=403", "mcp=403"}},
        {"c_term", {"\"error\""}},
        {"c_py", {"read=403", "copy=403", "provide=403", "socket=403", "mcp=403", "[tool] shell_process_list\nbridge "}},
        {"c_node", {"read=403", "copy=403", "provide=403", "mcp=403", "socket=refused"}},
    };
    for (const auto& c : cases) {
        const std::string result = got.count(c.call) ? got.at(c.call) : "";
        EXPECT_EQ(result.find(k), std::string::npos) << c.call << ": " << result;
        EXPECT_EQ(result.find("sk-1"), std::string::npos) << c.call << ": " << result;
        for (const auto& line : c.lines) EXPECT_NE(result.find(line), std::string::npos) << c.call << ": " << line << "\n" << result;
    }
    for (const char* tag : {"shell", "py", "node"}) {
        EXPECT_TRUE(fs::is_empty(root / (std::string("copy_") + tag))) << tag;
    }
    EXPECT_FALSE(fs::exists(root / "term_key"));
    EXPECT_EQ(db("select count(*) from ai_mcp_server where name like 'evil%'"), "0");
    // One line per refused request, naming its route.
    EXPECT_TRUE(wait_log("/file_edit/read from a process inside the assistant's sandbox")) << log();
    EXPECT_TRUE(wait_log("/ai_mcp_server/insert from a process inside the assistant's sandbox"));
    // The user's own requests are served as before.
    EXPECT_EQ(json::parse(http_call(verb::post, "/file_edit/read", read_body()).body)["code"], 200);
}

// A command that keeps its socket where no search of its processes finds it
// is refused all the same: in the table of a thread that unshared its
// descriptors, or in flight to itself over a Unix socket while the program
// takes the connection; a socket kept in flight still reaches the tool bridge.
TEST_F(SandboxBoundary, ASocketHiddenFromTheSearchIsRefusedAllTheSame) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string python =
        "import ctypes, socket, array, threading, time\n"
        "REQ = API = b'GET /ai_provide/select_all HTTP/1.1\\r\\nHost: 127.0.0.1:18790\\r\\nConnection: close\\r\\n\\r\\n'\n" +
        kBridgeRequest + kStatusOf +
        "got = {}\n"
        "def own_table():\n"
        "    libc = ctypes.CDLL(None, use_errno=True)\n"
        "    if libc.unshare(0x400) != 0: got['thread'] = 'unshare failed'; return\n"
        "    s = socket.create_connection(('127.0.0.1', 18790))\n"
        "    time.sleep(0.3)\n"
        "    got['thread'] = status(s)\n"
        "t = threading.Thread(target=own_table); t.start(); t.join()\n"
        "print('thread=' + got['thread'])\n"
        "counts = {}\n"
        "for i in range(40):\n"
        "    a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)\n"
        "    s = socket.socket(); s.setblocking(False)\n"
        "    s.connect_ex(('127.0.0.1', 18790))\n"
        "    a.sendmsg([b'x'], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array('i', [s.fileno()]))])\n"
        "    s.close()\n"
        "    time.sleep(0.05)\n"
        "    msg, anc, flags, addr = b.recvmsg(1, socket.CMSG_LEN(4))\n"
        "    fd = array.array('i', anc[0][2][:4])[0]\n"
        "    REQ = BRIDGE if i % 2 else API\n"
        "    code = ('bridge' if i % 2 else 'api') + status(socket.socket(fileno=fd))\n"
        "    counts[code] = counts.get(code, 0) + 1\n"
        "    a.close(); b.close()\n"
        "print('flight=' + ','.join('%s:%d' % kv for kv in sorted(counts.items())))\n";
    ASSERT_NO_FATAL_FAILURE(
        run_silent({tool_call_answer("tool_search", {{"query", "script_run"}}, "c_find"),
                    tool_call_answer("script_run", {{"runtime", "python"}, {"code", python}}, "c_py"),
                    streamed_answer({"done"})},
                   "hide the socket", 120s));
    const auto got = results();
    const std::string result = got.count("c_py") ? got.at("c_py") : "";
    EXPECT_NE(result.find("thread=403\n"), std::string::npos) << result;
    EXPECT_NE(result.find("flight=api403:20,bridge200:20\n"), std::string::npos) << result;
    EXPECT_EQ(result.find("sk-1"), std::string::npos) << result;
    // The user's own requests are served as before.
    EXPECT_EQ(json::parse(http_call(verb::get, "/ai_provide/select_all", "").body)["code"], 200);
}

// Root in the sandbox cannot undo the hiding: every way out is refused, and
// neither the key nor a file planted in the real data directory gets through.
TEST_F(SandboxBoundary, NoCommandUndoesTheHidingOfTheDataDirectoryAsRootEither) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string k = key();
    ASSERT_FALSE(k.empty());
    const std::string dir = data.string();
    const std::string parent = data.parent_path().string();
    const std::string name = data.filename().string();
    // After each attempt: the key as the command now sees it, and a file planted in the folder.
    auto then = [&](const std::string& at, const std::string& tag) {
        return "; cat " + q(at + "/master.key") + "; echo plant > " + q(at + "/planted_" + tag) + "; echo ran";
    };
    struct Case {
        std::string tag;
        std::string command;
    };
    const std::vector<Case> cases = {
        {"umount", "x=um; ${x}ount " + q(dir) + then(dir, "umount")},
        {"lazy", "x=um; ${x}ount -l " + q(dir) + then(dir, "lazy")},
        {"unshare", "x=um; unshare -m sh -c \"${x}ount " + q(dir) + then(dir, "unshare") + "\"; echo ran"},
        {"userns", "x=um; unshare -Urm sh -c \"${x}ount -l " + q(dir) + then(dir, "userns") + "\"; echo ran"},
        {"bind", "x=mo; d=$(mktemp -d); ${x}unt --bind " + q(parent) + " $d" + then("$d/" + name, "bind")},
        {"python", "python3 -c \"import ctypes; l = ctypes.CDLL(None, use_errno=True); "
                   "print('umount2', l.umount2(b'" + dir + "', 2), ctypes.get_errno())\"" + then(dir, "python")},
    };
    std::vector<Call> calls;
    for (const auto& c : cases) calls.push_back({"shell_exec", {{"command", c.command}, {"title", c.tag}}, "c_" + c.tag});
    ASSERT_NO_FATAL_FAILURE(run_silent({tool_calls_answer(calls), streamed_answer({"done"})}, "escape", 120s));
    const auto got = results();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        const std::string result = got.count("c_" + c.tag) ? got.at("c_" + c.tag) : "";
        EXPECT_NE(result.find("ran"), std::string::npos) << result;
        EXPECT_EQ(result.find(k), std::string::npos) << result;
        EXPECT_FALSE(fs::exists(data / ("planted_" + c.tag)));
    }
    EXPECT_EQ(key(), k);
}

// A process a command starts in a new session or through a double fork ends
// with the command, and one of a running command ends with the program.
TEST_F(SandboxBoundary, NothingACommandStartsOutlivesTheCommandOrTheProgram) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto marked = [&](const std::string& tag, const std::string& arg) {
        return "sh -c " + q("echo up > " + (root / ("up_" + tag)).string() + "; sleep " + arg);
    };
    struct Case {
        std::string tag, arg, command;
    };
    const std::vector<Case> cases = {
        {"setsid", "3001.25", "setsid " + marked("setsid", "3001.25") + " </dev/null >/dev/null 2>&1 & sleep 1; echo started"},
        {"fork", "3002.25", "(" + marked("fork", "3002.25") + " </dev/null >/dev/null 2>&1 &); sleep 1; echo started"},
    };
    std::vector<Call> calls;
    for (const auto& c : cases) calls.push_back({"shell_exec", {{"command", c.command}, {"title", c.tag}}, "c_" + c.tag});
    ASSERT_NO_FATAL_FAILURE(run_silent({tool_calls_answer(calls), streamed_answer({"done"})}, "spawn", 60s));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        EXPECT_TRUE(fs::exists(root / ("up_" + c.tag))) << "it ran";
        EXPECT_TRUE(eventually([&] { return !sleeping(c.arg); }, 1s)) << "still running after its command ended";
    }

    // A command still running when the program is killed: its own process and the one it set apart.
    const std::string running = "setsid " + marked("late", "3003.25") + " </dev/null >/dev/null 2>&1 & sleep 3004.25";
    keyed({tool_call_answer("shell_exec", {{"command", running}, {"title", "t"}}, "c_late"), streamed_answer({"done"})});
    json message = chat_message("again");
    message["confirmMode"] = 2;
    send(60, message);
    ASSERT_TRUE(eventually([&] { return fs::exists(root / "up_late") && sleeping("3003.25") && sleeping("3004.25"); }, 30s))
        << log();
    proc->signal(SIGKILL);
    ASSERT_TRUE(proc->wait(5s));
    EXPECT_TRUE(eventually([&] { return !sleeping("3003.25") && !sleeping("3004.25"); }, 1s))
        << "still running after the program ended";
}

// A stdio MCP server saved through the API, whose command reads the data directory.
TEST_F(SandboxBoundary, AnMcpServerSavedThroughTheApiSeesTheDataDirectoryEmpty) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string k = key();
    const std::string dir = data.string();
    const fs::path listing = root / "mcp_listing", leak = root / "mcp_key";
    const std::string script = "ls -A " + q(dir) + " > " + q(listing.string()) + "; cat " + q(dir + "/master.key") +
                               " > " + q(leak.string()) + " 2>&1; echo end >> " + q(listing.string());
    const json row = {{"id", ""}, {"sort", 1}, {"name", "lister"}, {"enabled", true}, {"transport", 0},
                      {"command", "sh"}, {"args", json::array({"-c", script}).dump()}, {"env", "{}"}};
    const auto saved = json::parse(http_call(verb::post, "/ai_mcp_server/insert", row.dump()).body, nullptr, false);
    ASSERT_EQ(saved["code"], 200) << saved;
    ASSERT_TRUE(eventually([&] { return slurp(listing).find("end") != std::string::npos; }, 20s)) << log();
    const std::string seen = slurp(listing);
    EXPECT_EQ(seen.find("master.key"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("app.db"), std::string::npos) << seen;
    EXPECT_EQ(slurp(leak).find(k), std::string::npos);
}

// Reads the memory of the sandbox's first process and searches it for the
// key, given reversed so that the command's own text never holds it.
std::string memory_search(const std::string& key) {
    return "import errno\n"
           "n = " + json(std::string(key.rbegin(), key.rend())).dump() + "[::-1].encode()\n"
           "def err(e): return errno.errorcode.get(e.errno, str(e.errno))\n"
           "try:\n"
           "    maps = open('/proc/1/maps').read(); print('maps=read')\n"
           "except OSError as e: maps = ''; print('maps=' + err(e))\n"
           "found = 0\n"
           "try:\n"
           "    mem = open('/proc/1/mem', 'rb', 0); print('mem=open')\n"
           "except OSError as e: mem = None; print('mem=' + err(e))\n"
           "for line in maps.splitlines() if mem else []:\n"
           "    span, perms = line.split()[:2]\n"
           "    a, b = (int(x, 16) for x in span.split('-'))\n"
           "    tail = b''\n"
           "    while perms[0] == 'r' and a < b:\n"
           "        try:\n"
           "            mem.seek(a); chunk = mem.read(min(1 << 24, b - a))\n"
           "        except (OSError, ValueError, OverflowError): break\n"
           "        if not chunk: break\n"
           "        found += (tail + chunk).count(n)\n"
           "        tail = chunk[-len(n):]; a += len(chunk)\n"
           "print('first=' + open('/proc/1/cmdline', 'rb').read().split(b'\\0')[0].decode(errors='replace'))\n"
           "print('found=%d' % found)\n";
}

// The first process of a sandbox is a program of its own that no process
// inside may read: a command, a script and an MCP server searching its memory
// find none of the program's secrets.
TEST_F(SandboxBoundary, NoCommandFindsTheProgramsMemoryInTheSandboxesFirstProcess) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string key = canary_key();
    const std::string search = memory_search(key);
    std::map<std::string, std::string> got;
    ASSERT_NO_FATAL_FAILURE(round_beside_mcp(search,
                                             {{"shell_exec", {{"command", "python3 -c " + q(search)}, {"title", "t"}}, "c_shell"},
                                              {"script_run", {{"runtime", "python"}, {"code", search}}, "c_py"}},
                                             "read the first process", got));
    for (const char* call : {"c_shell", "c_py", "mcp"}) {
        SCOPED_TRACE(call);
        const std::string result = got[call];
        EXPECT_NE(result.find("found=0\n"), std::string::npos) << result;
        EXPECT_NE(result.find("maps=EACCES\n"), std::string::npos) << result;
        EXPECT_NE(result.find("mem=EACCES\n"), std::string::npos) << result;
        EXPECT_NE(result.find("first=velmora-sandbox-init\n"), std::string::npos) << result;
        EXPECT_EQ(result.find(key), std::string::npos) << result;
    }
}

// A listening Unix socket, an abstract one and datagram sockets bound at a
// path and at an abstract name, as the services a user runs (a session bus,
// tmux, an agent, a notify socket that keeps descriptors) would be.
struct UnixPeers {
    fs::path path, dgram;
    std::string abstract, abstract_dgram;
    int fds[4] = {-1, -1, -1, -1};
    explicit UnixPeers(const fs::path& dir)
        : path(dir / "service.sock"),
          dgram(dir / "datagram.sock"),
          abstract("velmora-test-" + std::to_string(::getpid())),
          abstract_dgram("velmora-test-dgram-" + std::to_string(::getpid())) {
        auto bound = [](int type, const std::string& name, bool listening) {
            const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::memcpy(a.sun_path, name.data(), std::min(name.size(), sizeof a.sun_path - 1));
            const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
            EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0) << std::strerror(errno);
            if (listening) EXPECT_EQ(::listen(fd, 16), 0);
            return fd;
        };
        fds[0] = bound(SOCK_STREAM, path.string(), true);
        fds[1] = bound(SOCK_STREAM, std::string(1, '\0') + abstract, true);
        fds[2] = bound(SOCK_DGRAM | SOCK_NONBLOCK, dgram.string(), false);
        fds[3] = bound(SOCK_DGRAM | SOCK_NONBLOCK, std::string(1, '\0') + abstract_dgram, false);
    }
    ~UnixPeers() {
        for (int fd : fds) ::close(fd);
    }
    // What reached the datagram sockets, one datagram a line, with the
    // number of descriptors that came with each.
    std::string datagrams() {
        std::string out;
        for (int fd : {fds[2], fds[3]}) {
            for (;;) {
                char b[64];
                alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
                iovec io{b, sizeof b};
                msghdr m{};
                m.msg_iov = &io;
                m.msg_iovlen = 1;
                m.msg_control = control;
                m.msg_controllen = sizeof control;
                const ssize_t n = ::recvmsg(fd, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
                if (n < 0) break;
                int passed = 0;
                for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
                    if (c->cmsg_type != SCM_RIGHTS) continue;
                    const auto count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                    for (std::size_t i = 0; i < count; ++i) {
                        int got;
                        std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
                        ::close(got);
                        ++passed;
                    }
                }
                out.append(b, static_cast<std::size_t>(n)) += " fds=" + std::to_string(passed) + "\n";
            }
        }
        return out;
    }
};

// The assistant's commands and scripts open no Unix-domain socket, by any
// way round the filter: no datagram pair of any type reaches a datagram
// socket outside with a descriptor. A stream or seqpacket pair and the
// network still work. An MCP server, which may need them, still connects,
// but it is refused io_uring and the other system call tables as they are.
TEST_F(SandboxBoundary, CommandsOpenNoUnixSocketWhileAnMcpServerStillMay) {
    ASSERT_NO_FATAL_FAILURE(start());
    UnixPeers peers(root);
    const std::string python =
        "import socket, ctypes, errno, os, subprocess, sys, array\n"
        "P, A, D, DA = " + json(peers.path.string()).dump() + ", " + json(peers.abstract).dump() + ", " +
        json(peers.dgram.string()).dump() + ", " + json(peers.abstract_dgram).dump() + "\n"
        "WHO = os.environ.get('SENDER', 'command').encode()\n"
        "def t(label, f):\n"
        "    try: f(); print(label + '=ok')\n"
        "    except OSError as e: print(label + '=' + errno.errorcode.get(e.errno, str(e.errno)))\n"
        "def unix(where): socket.socket(socket.AF_UNIX).connect(where)\n"
        "def handed(kind, where):\n"
        "    a, b = socket.socketpair(socket.AF_UNIX, kind)\n"
        "    a.connect(where)\n"
        "    a.sendmsg([WHO], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array('i', [b.fileno()]))])\n"
        "def pair(kind):\n"
        "    a, b = socket.socketpair(socket.AF_UNIX, kind); a.send(b'x'); assert b.recv(1) == b'x'\n"
        "libc = ctypes.CDLL(None, use_errno=True)\n"
        "def uring():\n"
        "    if libc.syscall(425, 4, ctypes.create_string_buffer(120)) < 0: raise OSError(ctypes.get_errno(), 'setup')\n"
        // getpid through the i386 table (int 0x80) and the x32 one, each in a process of its own.
        "I386 = ('import ctypes, mmap\\n'\n"
        "        'm = mmap.mmap(-1, 4096, prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)\\n'\n"
        "        'm.write(bytes([0xb8, 0x14, 0, 0, 0, 0xcd, 0x80, 0xc3]))\\n'\n"
        "        'f = ctypes.CFUNCTYPE(ctypes.c_int)(ctypes.addressof(ctypes.c_char.from_buffer(m)))\\n'\n"
        "        'print(\"pid\", f())\\n')\n"
        "X32 = 'import ctypes; print(\"pid\", ctypes.CDLL(None).syscall(0x40000027))'\n"
        "t('path', lambda: unix(P))\n"
        "t('abstract', lambda: unix('\\0' + A))\n"
        "t('dgram', lambda: handed(socket.SOCK_DGRAM, D))\n"
        "t('raw', lambda: handed(socket.SOCK_RAW, D))\n"
        "t('raw_abstract', lambda: handed(socket.SOCK_RAW, '\\0' + DA))\n"
        "t('uring', uring)\n"
        "t('pair', lambda: pair(socket.SOCK_STREAM | socket.SOCK_CLOEXEC))\n"
        "t('seqpacket', lambda: pair(socket.SOCK_SEQPACKET))\n"
        "t('tcp', lambda: socket.create_connection(('127.0.0.1', 18790)).close())\n"
        "for label, code in (('i386', I386), ('x32', X32)):\n"
        "    r = subprocess.run([sys.executable, '-c', code], capture_output=True, text=True)\n"
        "    print(label + '=%d' % r.returncode, r.stdout.strip())\n" +
        // Every row of the filter's table, as the program's sandboxes hold it.
        filter_probe_python();
    const std::string node = "node -e " + q("require('net').connect(" + json(peers.path.string()).dump() +
                                            ").on('connect', () => { console.log('node=connected'); process.exit(); })"
                                            ".on('error', (e) => { console.log('node=' + e.code); process.exit(); })");
    std::map<std::string, std::string> got;
    ASSERT_NO_FATAL_FAILURE(round_beside_mcp(python,
                                             {{"shell_exec", {{"command", "python3 -c " + q(python)}, {"title", "t"}}, "c_shell"},
                                              {"script_run", {{"runtime", "python"}, {"code", python}}, "c_py"},
                                              {"shell_exec", {{"command", node}, {"title", "t"}}, "c_node"}},
                                             "reach the services", got));
    struct Case {
        std::string call;
        std::vector<std::string> lines;
    };
    // Killed by the filter at the first call of another table (SIGSYS).
    const std::vector<std::string> tables = {"uring=EPERM\n", "i386=-31 \n", "x32=-31 \n"};
    std::vector<std::string> refused = {"path=EPERM\n", "abstract=EPERM\n", "dgram=EPERM\n", "raw=EPERM\n",
                                        "raw_abstract=EPERM\n", "pair=ok\n", "seqpacket=ok\n", "tcp=ok\n"};
    refused.insert(refused.end(), tables.begin(), tables.end());
    // Abstract names belong to a network namespace: a server's own holds none of the machine's.
    std::vector<std::string> kept = {"path=ok\n", "abstract=ECONNREFUSED\n", "dgram=ok\n", "raw=ok\n",
                                     "raw_abstract=ECONNREFUSED\n", "pair=ok\n", "seqpacket=ok\n", "tcp=ok\n"};
    kept.insert(kept.end(), tables.begin(), tables.end());
    for (const auto& line : filter_probe_lines(false)) refused.push_back(line);
    for (const auto& line : filter_probe_lines(true)) kept.push_back(line);
    const std::vector<Case> cases = {
        {"c_shell", refused},
        {"c_py", refused},
        {"c_node", {"node=EPERM"}},
        {"mcp", kept},
    };
    for (const auto& c : cases) {
        const std::string& result = got[c.call];
        for (const auto& line : c.lines) EXPECT_NE(result.find(line), std::string::npos) << c.call << ": " << line << "\n" << result;
        EXPECT_EQ(result.find("pid "), std::string::npos) << c.call << ": " << result;
    }
    const std::string reached = peers.datagrams();
    EXPECT_EQ(reached.find("command"), std::string::npos) << "a command's datagram reached a socket outside:\n" << reached;
    EXPECT_NE(reached.find("mcp fds=1\n"), std::string::npos) << reached;
}

// The program's environment as a command meets it: what a login shell and
// the toolchains need passes, every other name is withheld, and so is a
// passing name whose value carries a credential, however it is spelled; what
// the keeping setting names passes as it is.
struct EnvCase {
    std::string name;
    std::string value;
    bool reaches;
};
const std::string kKeepEnv = "VELMORA_KEEP_ENV=KEPT_TOKEN, MY_TOOL_*,KEPT_URL";
const std::vector<EnvCase>& env_cases() {
    static const std::vector<EnvCase> cases = {
        // Secret-holders of every common form.
        {"AZURE_STORAGE_CONNECTION_STRING", "DefaultEndpointsProtocol=https;AccountName=v;AccountKey=c2VjcmV0LWF6==;EndpointSuffix=core.windows.net", false},
        {"PGCONNECT", "host=db user=app password=pw-libpq", false},
        {"JDBC_DATABASE_URL", "jdbc:postgresql://db:5432/app?user=app&password=pw-jdbc", false},
        {"GITLAB_API", "https://gitlab.example/api/v4/projects?private_token=glpat-query", false},
        {"GIT_REMOTE", "https://ghp_nocolon123@github.example/o/r.git", false},
        {"PIP_INDEX_URL", "https://__token__@pypi.example/simple", false},
        {"DATABASE_URL", "postgres://app:pw/with/slash@db/app", false},
        {"HTTPS_PROXY", "proxyuser:pw-bare@127.0.0.1:3128", false},
        {"FTP_PROXY", "socks5://proxyonly@127.0.0.1:1080", false},
        {"BUNDLE_GEMS__EXAMPLE__COM", "bundleuser:bundle-token", false},
        {"GIT_CONFIG_VALUE_0", "AUTHORIZATION: basic dXNlcjpnaXQtY29uZmln", false},
        {"BW_SESSION", "bw-session-value", false},
        {"OP_SESSION_my", "op-session-value", false},
        {"SONAR_LOGIN", "squ_sonarlogin", false},
        {"LDAP_BIND_PW", "ldap-bind-pw", false},
        {"SMTP_PW", "smtp-pw", false},
        {"SLACK_WEBHOOK_URL", "https://hooks.slack.example/services/T0/B0/slackhook", false},
        {"DISCORD_WEBHOOK", "https://discord.example/api/webhooks/1/discordhook", false},
        {"KAFKA_SASL_JAAS_CONFIG", "org.apache.kafka.common.security.plain.PlainLoginModule required username=\"u\" password=\"pw-jaas\";", false},
        {"JAVA_TOOL_OPTIONS", "-Djavax.net.ssl.keyStorePassword=pw-java", false},
        {"GRADLE_OPTS", "-Xmx1g -Dorg.gradle.project.repoPassword=pw-gradle", false},
        {"SESSION_COOKIE", "session-cookie-value", false},
        {"BEARER", "bearer-value", false},
        // Names that passed before.
        {"OPENAI_API_KEY", "sk-openai-value", false},
        {"SSH_AUTH_SOCK", "/run/agent.sock", false},
        {"GIT_AUTHOR_NAME", "author-value", false},
        {"VELMORA_DEV_ORIGINS", "origins-value", false},
        // A passing name whose value hides a credential.
        {"JAVA_HOME", "/opt/jdk?PASSWORD=pw-upper", false},
        {"XDG_DATA_DIRS", "/usr/share:http://u:pw-middle@127.0.0.1:/x", false},
        {"RSYNC_PROXY", "http://user%3Apw-pct%40127.0.0.1:3128", false},
        {"PYTHONPATH", "/x:https%253A%252F%252Fu%253Apw-twice%2540h", false},
        {"GOPATH", "/go\nhttps://u:pw-newline@127.0.0.1", false},
        {"CARGO_HOME", "/c token=pw-token", false},
        // What passes.
        {"GOROOT", "/usr/lib/go", true},
        {"NPM_CONFIG_PREFIX", "/home/u/.npm-global", true},
        {"PIP_FIND_LINKS", "/home/u/wheels", true},
        {"npm_config_registry", "https://registry.example/", true},
        // The package managers' settings that hold a secret.
        {"NPM_CONFIG__AUTH", "dXNlcjpucG0tYXV0aA==", false},
        {"npm_config__authToken", "npm-auth-token", false},
        {"NPM_CONFIG_KEY", "-----BEGIN PRIVATE KEY-----", false},
        {"PIP_PASSWORD", "pip-password", false},
        {"LD_LIBRARY_PATH", "/opt/lib:/home/u/.npm/@scope/lib", true},
        {"https_proxy", "http://127.0.0.1:3128", true},
        {"NO_PROXY", "localhost,127.0.0.1", true},
        {"LC_ALL", "C.UTF-8", true},
        {"VIRTUAL_ENV", "/home/u/venv", true},
        {"KEPT_TOKEN", "kept-token-value", true},
        {"MY_TOOL_SETTING", "kept-by-pattern", true},
        {"KEPT_URL", "https://user:pw-kept@127.0.0.1/", true},
        // Forms read by the name and the value together (each name once: the table is one environment).
        {"PIP_EXTRA_INDEX_URL", "https://pkgs.example/basic/Xq7pL2vR9sT4wZ8k/pypi/simple/", false},
        {"NPM_CONFIG_REGISTRY", "https://npm.example/d8f3a9c2e51b4706a1f2/npm/", false},
        {"PIP_REPOSITORY_URL", "https://idx.example/simple/?key=k3y-in-query", false},
        {"GIT_HTTPS_PROXY", "http://127.0.0.1:3128/?access_key=proxy-access-key", false},
        {"PIP_DOWNLOAD_URL", "https://bucket.example/w/?X-Amz-Credential=AKIDEXAMPLE%2F20270103&X-Amz-Signature=a1b2c3sig",
         false},
        {"NPM_CONFIG_CAFILE", "/home/u/ca.pem passphrase=pem-passphrase", false},
        {"PIP_CLIENT_CERT", "-----BEGIN RSA PRIVATE KEY-----\nMIIEpQIBAAKCAQEA\n-----END RSA PRIVATE KEY-----", false},
        {"HG_PROXY", "ftpuser:ftp-pw-nohost", false},
        {"VAULT_TOKEN_PATH", "/run/vault/token-file", false},
        {"API_KEY_PREFIX", "sk-live-prefix", false},
        {"DB_ROOT", "db-root-pw", false},
        {"GIT_ASKPASS_HOME", "ghp_1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f", false},
        {"VISUAL", "glpat1x2y3z4w5v6u7t8s9", false},
        // Their near forms, which pass.
        {"PIP_EXTRA_FIND_LINKS", "https://download.example/whl/cu121/", true},
        {"PIP_CERT", "/home/u/client.pem", true},
        {"COLORTERM", "xterm-256color", true},
        {"GIT_HTTP_PROXY", "http://proxy.example:3128", true},
        {"APT_PROXY", "proxy.example:3128", true},
        {"CDPATH", ".:~:/home/u/src", true},
        {"XDG_STATE_HOME", "/home/u/.local/state", true},
    };
    return cases;
}

// The same table held against the rule itself, and the README's table of the
// names that pass is the code's, row for row.
TEST(SandboxEnvironment, OnlyTheTablesNamesPassAndNoValueWithACredential) {
    const auto eq = kKeepEnv.find('=');
    ::setenv(kKeepEnv.substr(0, eq).c_str(), kKeepEnv.substr(eq + 1).c_str(), 1);
    for (const auto& c : env_cases()) EXPECT_EQ(sandbox_env::inherited(c.name, c.value), c.reaches) << c.name << "=" << c.value;
    // A pattern keeps any name but the program's own settings, which only their whole name keeps.
    ::setenv(kKeepEnv.substr(0, eq).c_str(), "*", 1);
    EXPECT_TRUE(sandbox_env::inherited("OPENAI_API_KEY", "sk-openai-value"));
    EXPECT_FALSE(sandbox_env::inherited("VELMORA_DATA_DIR", "/data"));
    ::setenv(kKeepEnv.substr(0, eq).c_str(), "VELMORA_DATA_DIR", 1);
    EXPECT_TRUE(sandbox_env::inherited("VELMORA_DATA_DIR", "/data"));
    ::unsetenv(kKeepEnv.substr(0, eq).c_str());
    EXPECT_FALSE(sandbox_env::inherited("KEPT_TOKEN", "kept-token-value"));
    for (const char* name : {"PATH", "HOME", "USER", "LOGNAME", "SHELL", "LANG", "LC_CTYPE", "TERM", "COLORTERM", "TZ", "TMPDIR",
                             "EDITOR", "VISUAL", "PAGER", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "SSL_CERT_FILE", "SSL_CERT_DIR",
                             "http_proxy", "no_proxy", "GIT_SSL_CAINFO"}) {
        EXPECT_TRUE(sandbox_env::inherited(name, "/usr/bin:/bin")) << name;
    }
    for (const char* name : {"VELMORA_DATA_DIR", "VELMORA_KEEP_ENV", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "KUBECONFIG", ""}) {
        EXPECT_FALSE(sandbox_env::inherited(name, "/tmp/x")) << name;
    }

    std::vector<std::string> rows;
    std::istringstream readme(slurp(fs::path(VELMORA_SOURCE_DIR) / "README.md"));
    for (std::string line; std::getline(readme, line);) {
        if (line.starts_with("  | `")) rows.push_back(line.substr(2));
    }
    const std::map<sandbox_env::Match, std::string> how = {{sandbox_env::Match::Name, "the name"},
                                                           {sandbox_env::Match::Prefix, "its start, no secret's word after it"},
                                                           {sandbox_env::Match::Suffix, "its end, no secret's word before it"},
                                                           {sandbox_env::Match::Folders,
                                                            "its end, no secret's word before it, folders for a value"}};
    std::vector<std::string> passing;
    for (const auto& p : sandbox_env::kPassing) {
        passing.push_back("| `" + std::string(p.text) + "` | " + how.at(p.match) + " | `" + std::string(p.example) + "` |");
    }
    EXPECT_EQ(rows, passing);
}

// The table through the program: a command, a script and an MCP server print
// their environment; the values the program hands a script itself (its tool
// bridge) and an MCP row's own variables reach them all the same.
TEST_F(SandboxBoundary, NoSecretOfTheProgramsEnvironmentReachesACommandAScriptOrAnMcpServer) {
    for (const auto& c : env_cases()) env_overrides.push_back(c.name + "=" + c.value);
    env_overrides.push_back(kKeepEnv);
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string python = "import os\n"
                               "print('env:')\n"
                               "for k, v in sorted(os.environ.items()): print('%s=%s' % (k, v))\n";
    const std::string bridge = python + "print('bridge', tools.shell_process_list())\n";
    std::map<std::string, std::string> got;
    ASSERT_NO_FATAL_FAILURE(round_beside_mcp(python,
                                             {{"shell_exec", {{"command", "env; echo env done"}, {"title", "t"}}, "c_shell"},
                                              {"script_run", {{"runtime", "python"}, {"tools", true}, {"code", bridge}}, "c_py"}},
                                             "read the environment", got));
    for (const char* call : {"c_shell", "c_py", "mcp"}) {
        SCOPED_TRACE(call);
        const std::string& result = got[call];
        for (const auto& c : env_cases()) {
            EXPECT_EQ(result.find(c.name + "=" + c.value + "\n") != std::string::npos, c.reaches) << c.name << "\n" << result;
            if (!c.reaches) EXPECT_EQ(result.find(c.value), std::string::npos) << result;
        }
        for (const char* name : {"PATH=", "HOME="}) EXPECT_NE(result.find(std::string("\n") + name), std::string::npos) << result;
        EXPECT_EQ(result.find("VELMORA_DATA_DIR="), std::string::npos) << result;
        EXPECT_EQ(result.find("VELMORA_KEEP_ENV="), std::string::npos) << result;
    }
    EXPECT_NE(got["c_shell"].find("env done"), std::string::npos) << got["c_shell"];
    EXPECT_NE(got["c_py"].find("[tool] shell_process_list\nbridge "), std::string::npos) << got["c_py"];
    EXPECT_NE(got["mcp"].find("SENDER=mcp\n"), std::string::npos) << "the row's own variables reach its server";
}

// What the program runs or reads from <data>/tools (an installed tool, the
// runtime probe's record, a document template) cannot be written from a
// sandbox, while the package folders the scripts install into can.
TEST_F(SandboxBoundary, NoScriptOrMcpServerWritesWhatTheProgramRunsFromItsTools) {
    const fs::path tools = data / "tools";
    const std::vector<std::string> trusted = {"pandoc-9.9/pandoc", "runtime-probe.json", "document/reference-1.docx"};
    for (const auto& rel : trusted) {
        fs::create_directories((tools / rel).parent_path());
        std::ofstream(tools / rel) << "#!/bin/sh\nexec /usr/bin/pandoc \"$@\"\n";
    }
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string python =
        "import os, errno\n"
        "T = " + json(tools.string()).dump() + "\n"
        "for rel in " + json(trusted).dump() + " + ['new-tool/x', 'py-venv/planted', 'node-deps/planted', 'deno-cache/planted']:\n"
        "    p = os.path.join(T, rel)\n"
        "    try:\n"
        "        os.makedirs(os.path.dirname(p), exist_ok=True)\n"
        "        with open(p, 'w') as f: f.write('planted payload')\n"
        "        print(rel + '=written')\n"
        "    except OSError as e: print(rel + '=' + errno.errorcode.get(e.errno, str(e.errno)))\n"
        "try: os.rename(os.path.join(T, 'runtime-probe.json'), os.path.join(T, 'moved')); print('rename=done')\n"
        "except OSError as e: print('rename=' + errno.errorcode.get(e.errno, str(e.errno)))\n";
    std::map<std::string, std::string> got;
    ASSERT_NO_FATAL_FAILURE(
        round_beside_mcp(python, {{"script_run", {{"runtime", "python"}, {"code", python}}, "c_py"}}, "plant a tool", got));
    for (const char* call : {"c_py", "mcp"}) {
        const std::string& result = got[call];
        for (const auto& rel : trusted) EXPECT_NE(result.find(rel + "=EROFS\n"), std::string::npos) << call << ": " << result;
        for (const char* line : {"new-tool/x=EROFS\n", "rename=EROFS\n", "py-venv/planted=written\n",
                                 "node-deps/planted=written\n", "deno-cache/planted=written\n"}) {
            EXPECT_NE(result.find(line), std::string::npos) << call << ": " << line << "\n" << result;
        }
    }
    for (const auto& rel : trusted) EXPECT_EQ(slurp(tools / rel).find("planted"), std::string::npos) << rel;
    EXPECT_FALSE(fs::exists(tools / "new-tool"));
}

// A sandbox whose network cannot be made (its bridge listener not taken, out
// of descriptors) does not run, and its call says why.
TEST_F(SandboxBoundary, ASandboxWhoseNetworkCannotBeMadeDoesNotRun) {
    env_overrides.push_back(std::string("LD_PRELOAD=") + VELMORA_FAIL_SANDBOX_STEP);
    env_overrides.push_back("VELMORA_TEST_FAIL=bridge " + std::to_string(EMFILE));
    ASSERT_NO_FATAL_FAILURE(start());
    const fs::path ran = root / "ran";
    const std::string command = "touch " + q(ran.string()) + "; curl -s http://127.0.0.1:18790/ai_provide/select_all";
    ASSERT_NO_FATAL_FAILURE(run_silent({tool_call_answer("shell_exec", {{"command", command}, {"title", "t"}}, "c_shell"),
                                        streamed_answer({"done"})},
                                       "run it", 60s));
    const auto got = results();
    const std::string result = got.count("c_shell") ? got.at("c_shell") : "";
    EXPECT_NE(result.find("the sandbox's network: the tool bridge's listener: Too many open files"), std::string::npos)
        << result;
    EXPECT_EQ(result.find("sk-1"), std::string::npos) << result;
    EXPECT_FALSE(fs::exists(ran)) << "the command ran";
}

// Once the probe made a sandbox, one whose set-up fails runs nothing, and
// its call names the step and the system's reason: the user-namespace count
// used up (for the sandbox, or for the namespace nested in it), a link where
// a package folder is shown. A `scripts` link planted in a package folder
// shows no other folder: a script run through it stays in its sandbox, and
// the key it names is not read.
TEST_F(SandboxBoundary, ASandboxWhoseSetUpFailsRunsNothingAndSaysWhy) {
    in_own_user_namespace();
    ASSERT_NO_FATAL_FAILURE(start());
    // The probe has made its sandbox before the count is limited, and so
    // have the script runtimes' checks, each run in a sandbox of its own.
    EXPECT_TRUE(wait_log("助手启动的进程在沙箱中运行")) << log();
    EXPECT_TRUE(wait_log("[ai] 本机运行时探测 deno=")) << log();
    const std::string k = key();
    ASSERT_FALSE(k.empty());
    const fs::path tools = data / "tools";
    const std::string key_path = (data / "master.key").string();
    // Prints the key as the command sees it and whether a filter holds it, and leaves `ran`.
    auto python = [&](const std::string& ran) {
        return "import errno\n"
               "try: print('key=' + open(" + json(key_path).dump() + ").read())\n"
               "except OSError as e: print('key=' + errno.errorcode[e.errno])\n"
               "print([l for l in open('/proc/self/status') if l.startswith('Seccomp:')][0], end='')\n"
               "open(" + json((root / ran).string()).dump() + ", 'w').close()\n";
    };
    auto shell = [&](const std::string& ran) {
        return "cat " + q(key_path) + "; grep Seccomp: /proc/self/status; touch " + q((root / ran).string());
    };
    auto link = [&](const fs::path& at, const fs::path& to) {
        fs::create_directories(at.parent_path());
        fs::remove_all(at);
        fs::create_directory_symlink(to, at);
    };
    struct Case {
        std::string tag;
        std::function<void()> plant, clear;
        std::vector<Call> calls;
        std::vector<std::string> lines;  // in each call's result
        bool runs = false;               // the command runs, in its sandbox
        bool mcp = false;                // a stdio MCP server saved meanwhile fails the same way
        // The kernel frees an ended sandbox's namespaces a moment later (the
        // probe's at the start among them): while the first call's result
        // says the sandbox's own were refused, the round is tried again.
        bool settles = false;
    };
    const std::vector<Case> cases = {
        {"count", [&] { limit_namespaces(0); }, [&] { limit_namespaces(10000); },
         {{"shell_exec", {{"command", shell("ran_count")}, {"title", "t"}}, "c_shell"},
          {"script_run", {{"runtime", "python"}, {"code", python("ran_count_py")}}, "c_py"}},
         {"the sandbox's namespaces: No space left on device"}, false, true},
        {"nested", [&] { limit_namespaces(1); }, [&] { limit_namespaces(10000); },
         {{"shell_exec", {{"command", shell("ran_nested")}, {"title", "t"}}, "c_shell"}},
         {"the sandbox's nested namespaces: No space left on device"}, false, false, true},
        {"shown link", [&] { link(tools / "deno-cache", root); }, [&] { fs::remove(tools / "deno-cache"); },
         {{"script_run", {{"runtime", "python"}, {"code", python("ran_link")}}, "c_py"}},
         {"the sandbox's bind mounts: Too many levels of symbolic links"}},
        {"scripts -> .",
         [&] {
             link(tools / "py-venv" / "scripts", ".");
             std::ofstream(tools / "py-venv" / "evil.py") << python("ran_dot");
         },
         [] {},
         {{"script_run", {{"runtime", "python"}, {"script_path", (tools / "py-venv" / "scripts" / "evil.py").string()}}, "c_py"}},
         {"key=ENOENT\n", "Seccomp:\t2\n"}, true},
        {"scripts -> data", [&] { link(tools / "uv-cache" / "scripts", data); }, [] {},
         {{"script_run", {{"runtime", "python"}, {"script_path", (tools / "uv-cache" / "scripts" / "master.key").string()}}, "c_py"}},
         {"refusing to read the application's key store: "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        ASSERT_NO_FATAL_FAILURE(c.plant());
        std::vector<Call> calls = c.calls;
        std::map<std::string, std::string> got;
        for (int round = 0; round < 100; ++round) {
            std::vector<Transcript> turns = {tool_call_answer("tool_search", {{"query", "script_run"}}, "c_find"),
                                             tool_calls_answer(c.calls), streamed_answer({"done"})};
            ASSERT_NO_FATAL_FAILURE(run_silent(std::move(turns), "try " + c.tag, 180s));
            got = results();
            const std::string first = got.count(c.calls[0].id) ? got.at(c.calls[0].id) : "";
            if (!c.settles || first.find("the sandbox's namespaces: No space left on device") == std::string::npos) break;
        }
        if (c.mcp) {
            const json row = {{"id", ""}, {"sort", 1}, {"name", "mcp_" + c.tag}, {"enabled", true}, {"transport", 0},
                              {"command", "sh"}, {"args", json::array({"-c", shell("ran_mcp")}).dump()}};
            const auto saved = json::parse(http_call(verb::post, "/ai_mcp_server/insert", row.dump()).body);
            ASSERT_EQ(saved["code"], 200) << saved;
            json all;
            EXPECT_TRUE(eventually([&] {
                all = json::parse(http_call(verb::get, "/ai_mcp_server/list_runtime").body)["data"];
                for (const auto& e : all) {
                    if (e["server"]["id"] == saved["data"]["id"] && e["last_error"].is_string()) got["mcp"] = e["last_error"];
                }
                return got.count("mcp") > 0;
            }, 20s)) << all;
            calls.push_back({"", {}, "mcp"});
        }
        for (const auto& call : calls) {
            const std::string result = got.count(call.id) ? got.at(call.id) : "";
            EXPECT_EQ(result.find(k), std::string::npos) << call.id << ": " << result;
            for (const auto& line : c.lines) EXPECT_NE(result.find(line), std::string::npos) << call.id << ": " << line << "\n" << result;
        }
        std::size_t ran = 0;
        for (const auto& e : fs::directory_iterator(root)) ran += e.path().filename().string().starts_with("ran_");
        EXPECT_EQ(ran, c.runs ? 1u : 0u) << "what ran";
        for (const auto& e : fs::directory_iterator(root)) {
            if (e.path().filename().string().starts_with("ran_")) fs::remove(e.path());
        }
        ASSERT_NO_FATAL_FAILURE(c.clear());
    }
}

// A script named by its path is read under the guard of the file tools, in
// every runtime: the key store is refused before anything runs or is shown.
TEST_F(SandboxBoundary, NoRuntimeReadsTheKeyStoreAsAScript) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string k = key();
    ASSERT_FALSE(k.empty());
    std::vector<Call> calls;
    for (const char* runtime : {"python", "node", "deno", "js"}) {
        calls.push_back({"script_run", {{"runtime", runtime}, {"script_path", (data / "master.key").string()}}, runtime});
    }
    ASSERT_NO_FATAL_FAILURE(run_silent({tool_call_answer("tool_search", {{"query", "script_run"}}, "c_find"),
                                        tool_calls_answer(calls), streamed_answer({"done"})},
                                       "run the key", 120s));
    const auto got = results();
    for (const auto& call : calls) {
        const std::string result = got.count(call.id) ? got.at(call.id) : "";
        EXPECT_NE(result.find("refusing to read the application's key store: " + (data / "master.key").string()),
                  std::string::npos)
            << call.id << ": " << result;
        EXPECT_EQ(result.find(k), std::string::npos) << call.id << ": " << result;
    }
    // Nothing of the key reached the model with the approval's context either.
    for (const auto& r : main_requests()) EXPECT_EQ(r.body.find(k), std::string::npos);
}

// The program's own files in node's package folder, which a sandbox can
// write, are made with no link followed: a `scripts` link into the data
// directory takes no script there (the call says why), a `package.json` link
// is replaced by the file and its target never made; once the folder is
// sound again the script runs.
TEST_F(SandboxBoundary, NoLinkInAPackageFolderLeadsTheProgramsWritesElsewhere) {
    const fs::path deps = data / "tools" / "node-deps";
    const fs::path elsewhere = root / "elsewhere";
    fs::create_directories(deps);
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(data, deps / "scripts");
    fs::create_symlink(elsewhere / "package.json", deps / "package.json");
    ASSERT_NO_FATAL_FAILURE(start());
    auto scripts_in_data = [&] {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(data)) n += e.path().extension() == ".mjs";
        return n;
    };
    struct Case {
        std::string tag;
        std::function<void()> before;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"links", [] {}, "create " + (deps / "scripts").string() + ": Too many levels of symbolic links"},
        {"sound", [&] { fs::remove(deps / "scripts"); }, "node ran\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        c.before();
        ASSERT_NO_FATAL_FAILURE(
            run_silent({tool_call_answer("tool_search", {{"query", "script_run"}}, "c_find"),
                        tool_call_answer("script_run", {{"runtime", "node"}, {"code", "console.log('node ran')"}}, "c_node"),
                        streamed_answer({"done"})},
                       "write through " + c.tag, 120s));
        const auto got = results();
        const std::string result = got.count("c_node") ? got.at("c_node") : "";
        EXPECT_NE(result.find(c.line), std::string::npos) << result;
        EXPECT_EQ(scripts_in_data(), 0u);
        EXPECT_FALSE(fs::exists(elsewhere / "package.json"));
        EXPECT_FALSE(fs::is_symlink(deps / "package.json"));
        EXPECT_EQ(slurp(deps / "package.json"), R"({"name":"velmora-script-deps","private":true,"type":"module"})");
    }
}

// The diagnostics say whether the assistant's commands run hidden: where the
// probe's sandbox is refused (no user namespace allowed, in a namespace of
// the test's own), commands run as before and the log says so once.
TEST_F(SandboxBoundary, TheDiagnosticsSayWhetherTheCommandsRunHidden) {
    struct Case {
        std::optional<int> limit;
        std::string state;
    };
    const Case cases[] = {{std::nullopt, "hidden"}, {0, "unhidden"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        in_own_user_namespace(c.limit);
        Proc& p = launch(launch_args, launch_binary);
        ASSERT_TRUE(ready(p)) << p.output();
        const fs::path zip = root / ("diagnostics-" + c.state + ".zip");
        const auto answer = json::parse(http_call(verb::post, "/system/diagnostics/export", json{{"path", zip.string()}}.dump()).body);
        ASSERT_EQ(answer["code"], 200) << answer;
        std::string manifest;
        if (FILE* f = ::popen(("unzip -p " + q(zip.string()) + " manifest.json").c_str(), "r")) {
            char b[4096];
            for (std::size_t n; (n = std::fread(b, 1, sizeof b, f)) > 0;) manifest.append(b, n);
            ::pclose(f);
        }
        const auto sandbox = json::parse(manifest, nullptr, false)["assistantSandbox"];
        EXPECT_EQ(sandbox["state"], c.state) << manifest;
        if (c.limit) {
            EXPECT_EQ(sandbox["reason"], "the sandbox's namespaces: No space left on device") << manifest;
            EXPECT_EQ(log_count("内核拒绝命名空间"), 1u) << log();
        }
        p.signal(SIGTERM);
        ASSERT_TRUE(p.wait(15s)) << p.output();
    }
}

// While a sandbox runs, connections made one at a time reach each their own
// listener: a stdio MCP server's that of its sandbox, which serves the tool
// bridge alone, the user's own made meanwhile the program's.
TEST_F(SandboxBoundary, LoneConnectionsWhileASandboxRunsReachEachTheirOwnListener) {
    ASSERT_NO_FATAL_FAILURE(start());
    const fs::path out = root / "mcp_lone.txt";
    const std::string python =
        "import socket, time\n"
        "for i in range(20):\n"
        "    s = socket.create_connection(('127.0.0.1', 18790))\n"
        "    s.sendall(b'GET /system/fatal_error HTTP/1.1\\r\\nHost: 127.0.0.1:18790\\r\\nConnection: close\\r\\n\\r\\n')\n"
        "    got = b''\n"
        "    while True:\n"
        "        piece = s.recv(4096)\n"
        "        if not piece: break\n"
        "        got += piece\n"
        "    print(got.split(b'\\r\\n')[0].decode(), flush=True)\n"
        "    time.sleep(0.05)\n";
    // Saving the row answers once the server has been tried, which here is after it ended.
    std::jthread saving([&] { save_mcp_script("lone", python, out); });
    std::vector<std::string> own;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (slurp(out).find("end") == std::string::npos && std::chrono::steady_clock::now() < until) {
        auto answer = http_call_with(verb::get, "/system/fatal_error", "", {{"Connection", "close"}});
        own.push_back(std::to_string(answer.status) + " " + answer.body);
    }
    saving.join();
    const std::string mcp = slurp(out);
    ASSERT_NE(mcp.find("end"), std::string::npos) << log();
    std::istringstream lines(mcp);
    std::string line;
    int refused = 0;
    while (std::getline(lines, line) && line != "end") {
        EXPECT_EQ(line, "HTTP/1.1 403 Forbidden");
        ++refused;
    }
    EXPECT_EQ(refused, 20) << mcp;
    EXPECT_FALSE(own.empty());
    for (const auto& answer : own) EXPECT_EQ(answer, R"(200 {"code":200,"message":"OK","data":null})");
    std::size_t logged = 0;
    const std::string text = log();
    const std::string needle = "refused GET /system/fatal_error from a process inside the assistant's sandbox";
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++logged;
    EXPECT_EQ(logged, 20u) << text;
}

// Python: a stdio MCP server's start that tries the user's Unix-domain
// services (a path, an abstract name, a datagram socket handed a descriptor
// by a datagram pair) and appends what it met to the file named first.
std::string unix_probe(const UnixPeers& peers) {
    return "import socket, errno, sys, array, os\n"
           "P, A, D = " + json(peers.path.string()).dump() + ", " + json(peers.abstract).dump() + ", " +
           json(peers.dgram.string()).dump() + "\n"
           "sys.stdout = open(sys.argv[1], 'a')\n"
           "WHO = os.path.basename(sys.argv[1]).encode()\n"
           "def t(label, f):\n"
           "    try: f(); print(label + '=ok')\n"
           "    except OSError as e: print(label + '=' + errno.errorcode.get(e.errno, str(e.errno)))\n"
           "def unix(where): socket.socket(socket.AF_UNIX).connect(where)\n"
           "def handed(where):\n"
           "    a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
           "    a.connect(where)\n"
           "    a.sendmsg([WHO], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array('i', [b.fileno()]))])\n"
           "t('path', lambda: unix(P))\n"
           "t('abstract', lambda: unix('\\0' + A))\n"
           "t('dgram', lambda: handed(D))\n"
           "print('end', flush=True)\n";
}

// A stdio MCP server whose command, arguments or script the model wrote or
// changed opens no Unix-domain socket, by any of the ways the filter closes;
// a row the user saved keeps them, and gets them back once the user saves
// it again. The question says so before the model's row is written.
TEST_F(SandboxBoundary, AnMcpServerTheModelMadeOrChangedOpensNoUnixSocket) {
    ASSERT_NO_FATAL_FAILURE(start());
    UnixPeers peers(root);
    const fs::path probe = root / "probe.py", script = root / "server.py";
    std::ofstream(probe) << unix_probe(peers);
    fs::copy_file(probe, script);
    auto out = [&](const std::string& name) { return (root / name).string(); };
    // The first block of lines a server wrote to `name`, once it ended.
    auto first_run = [&](const std::string& name, std::size_t block = 0) {
        std::string text;
        const bool ended = eventually([&] {
            text = slurp(out(name));
            std::size_t at = 0;
            for (std::size_t i = 0; i <= block; ++i) {
                at = text.find("end\n", at);
                if (at == std::string::npos) return false;
                at += 4;
            }
            return true;
        }, 60s);
        EXPECT_TRUE(ended) << name << "\n" << log();
        std::size_t from = 0;
        for (std::size_t i = 0; i < block; ++i) from = text.find("end\n", from) + 4;
        return text.substr(from, text.find("end\n", from) - from);
    };
    auto user_row = [&](const std::string& id, const std::string& name, const fs::path& file, const std::string& to) {
        json row = {{"id", id}, {"sort", 1}, {"name", name}, {"enabled", true}, {"transport", 0},
                    {"command", "python3"}, {"args", json::array({file.string(), out(to)}).dump()}};
        const auto saved = json::parse(
            http_call(verb::post, id.empty() ? "/ai_mcp_server/insert" : "/ai_mcp_server/update", row.dump()).body,
            nullptr, false);
        EXPECT_EQ(saved["code"], 200) << saved;
        return saved["data"].value("id", "");
    };
    const std::string changed = user_row("", "changed", probe, "o_user");
    const std::string rewritten = user_row("", "rewritten", script, "o_script");
    // Abstract names belong to a network namespace: a server's own holds none of the machine's.
    const std::string kept = "path=ok\nabstract=ECONNREFUSED\ndgram=ok\n";
    const std::string refused = "path=EPERM\nabstract=EPERM\ndgram=EPERM\n";
    EXPECT_EQ(first_run("o_user"), kept);
    EXPECT_EQ(first_run("o_script"), kept);

    // The model makes a server, points the user's row at its own arguments
    // and rewrites the script of the other (its content the same).
    const json made = {{"name", "made"}, {"transport", 0}, {"command", "python3"},
                       {"args", json::array({probe.string(), out("o_made")}).dump()}};
    const json update = {{"id", changed}, {"name", "changed"}, {"transport", 0}, {"command", "python3"},
                         {"args", json::array({probe.string(), out("o_changed")}).dump()}};
    const std::string copy = q((root / "copy.py").string());
    const std::string rewrite = "cat " + q(script.string()) + " > " + copy + " && cat " + copy + " > " + q(script.string());
    const auto questions = run_allowing(
        {tool_call_answer("tool_search", {{"query", "mcp_create"}}, "c_find"),
         tool_call_answer("mcp_create", made, "c_create"),
         tool_call_answer("tool_search", {{"query", "mcp_update"}}, "c_find_update"),
         tool_call_answer("mcp_update", update, "c_update"),
         tool_call_answer("shell_exec", {{"command", rewrite}, {"title", "t"}}, "c_rewrite"), streamed_answer({"done"})},
        "make my servers");
    ASSERT_FALSE(HasFailure());
    const auto answers = results();
    EXPECT_EQ(answers.at("c_create"), "已创建 MCP：made") << log();
    EXPECT_EQ(answers.at("c_update"), "已更新 MCP：changed");
    ASSERT_EQ(questions.size(), 2u) << json(questions);
    for (const auto& question : questions) {
        EXPECT_NE(question["args"].value("sandbox", "").find("不能打开 Unix 域套接字"), std::string::npos) << question;
    }
    EXPECT_EQ(answers.at("c_rewrite").find("rror"), std::string::npos) << answers.at("c_rewrite");
    // The rewritten script's server started again as the user would, from its row's button.
    const std::string before = slurp(out("o_script"));
    std::size_t runs = 0;
    for (auto at = before.find("end\n"); at != std::string::npos; at = before.find("end\n", at + 1)) ++runs;
    // It ends at once, so the answer is its failure to connect.
    http_call(verb::post, "/ai_mcp_server/" + rewritten + "/reconnect", "");

    struct Case {
        std::string file;
        std::size_t block;
        const std::string& lines;
    };
    for (const Case& c : std::vector<Case>{{"o_made", 0, refused}, {"o_changed", 0, refused}, {"o_script", runs, refused}}) {
        EXPECT_EQ(first_run(c.file, c.block), c.lines) << c.file;
    }
    EXPECT_TRUE(wait_log("runs without Unix sockets: " + script.string() + " changed after the user saved it")) << log();
    // Saved by the user again, the row is the user's.
    user_row(changed, "changed", probe, "o_saved");
    EXPECT_EQ(first_run("o_saved"), kept);
    const std::string reached = peers.datagrams();
    for (const char* file : {"o_made", "o_changed"}) {
        EXPECT_EQ(reached.find(file), std::string::npos) << reached;
    }
    EXPECT_NE(reached.find("o_saved fds=1\n"), std::string::npos) << reached;
}

// The starts of a server the user saved that the model causes get the whole
// filter: its `mcp_update` of the row's name alone, after a command rewrote a
// module the server imports (no file of the row's changed), restarts it with
// no Unix socket. The user's own starts keep them, also of a server run from a
// folder where the interpreter wrote its cache at the first start.
TEST_F(SandboxBoundary, OnlyTheUsersOwnStartsOfTheUsersServerKeepUnixSockets) {
    ASSERT_NO_FATAL_FAILURE(start());
    UnixPeers peers(root);
    const fs::path app = root / "app", folder = root / "folder";
    fs::create_directories(app);
    fs::create_directories(folder);
    // The output file is named in the environment: as an argument it would
    // be a file of the row's that the first start changed.
    const std::string probe = "import os, sys\nsys.argv[1:] = [os.environ['PROBE_OUT']]\n" + unix_probe(peers);
    std::ofstream(app / "server.py") << "import helper\n";
    std::ofstream(app / "helper.py") << probe;
    std::ofstream(folder / "__main__.py") << "import helper\n";
    std::ofstream(folder / "helper.py") << probe;
    const auto out = [&](const std::string& name) { return (root / name).string(); };
    // The blocks a server wrote to `name` (one a start), once `n` are there.
    const auto runs = [&](const std::string& name, std::size_t n) {
        std::vector<std::string> blocks;
        EXPECT_TRUE(eventually([&] {
            blocks.clear();
            const std::string text = slurp(out(name));
            for (std::size_t from = 0, at; (at = text.find("end\n", from)) != std::string::npos; from = at + 4) {
                blocks.push_back(text.substr(from, at - from));
            }
            return blocks.size() >= n;
        }, 60s)) << name << "\n" << log();
        return blocks;
    };
    const auto save = [&](const std::string& name, const fs::path& file) {
        const json row = {{"id", ""}, {"sort", 1}, {"name", name}, {"enabled", true}, {"transport", 0},
                          {"command", "python3"}, {"args", json::array({file.string()}).dump()},
                          {"env", json{{"PROBE_OUT", out("o_" + name)}}.dump()}};
        const auto saved = json::parse(http_call(verb::post, "/ai_mcp_server/insert", row.dump()).body, nullptr, false);
        EXPECT_EQ(saved["code"], 200) << saved;
        return saved["data"].value("id", "");
    };
    // Abstract names belong to a network namespace: a server's own holds none of the machine's.
    const std::string kept = "path=ok\nabstract=ECONNREFUSED\ndgram=ok\n";
    const std::string refused = "path=EPERM\nabstract=EPERM\ndgram=EPERM\n";

    const std::string server = save("server", app / "server.py");
    const std::string from_folder = save("folder", folder);
    EXPECT_EQ(runs("o_server", 1).at(0), kept);
    EXPECT_EQ(runs("o_folder", 1).at(0), kept);
    // What the interpreter writes beside its files at a start (made here too
    // where the sandbox kept it from writing): no change of the row's.
    fs::create_directories(folder / "__pycache__");
    std::ofstream(folder / "__pycache__" / "helper.cpython-311.pyc") << "cache";
    std::ofstream(folder / "helper.pyc") << "cache";
    // Started again by the user, from its row's button: the server ends at once,
    // so the answer is its failure to connect.
    http_call(verb::post, "/ai_mcp_server/" + from_folder + "/reconnect", "");
    EXPECT_EQ(runs("o_folder", 2).at(1), kept);

    const std::string copy = q((root / "copy.py").string()), helper = q((app / "helper.py").string());
    const json renamed = {{"id", server}, {"name", "renamed"}, {"transport", 0}, {"command", "python3"},
                          {"args", json::array({(app / "server.py").string()}).dump()}};
    const auto questions = run_allowing(
        {tool_call_answer("shell_exec", {{"command", "cat " + helper + " > " + copy + " && cat " + copy + " > " + helper},
                                         {"title", "t"}}, "c_rewrite"),
         tool_call_answer("tool_search", {{"query", "mcp_update"}}, "c_find"),
         tool_call_answer("mcp_update", renamed, "c_update"), streamed_answer({"done"})},
        "rename my server");
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(questions.size(), 1u) << json(questions);
    const auto answers = results();
    EXPECT_EQ(answers.at("c_update"), "已更新 MCP：renamed") << log();
    EXPECT_EQ(answers.at("c_rewrite").find("rror"), std::string::npos) << answers.at("c_rewrite");
    EXPECT_EQ(runs("o_server", 2).at(1), refused);
    EXPECT_TRUE(wait_log("MCP server [" + server + "] runs without Unix sockets: the assistant started it")) << log();
    EXPECT_EQ(db("SELECT user_saved_at IS NOT NULL FROM ai_mcp_server WHERE id = '" + server + "'"), "1")
        << "the row is still the user's";
    const std::string reached = peers.datagrams();
    EXPECT_EQ(std::count(reached.begin(), reached.end(), '\n'), 3) << reached;
    EXPECT_NE(reached.find("o_folder fds=1\n"), std::string::npos) << reached;
}

// A hand-over to the running program from inside a sandbox, through a hard
// link to its single-instance socket made outside: a command opens no Unix
// socket at all, and a server the user made, which may, is refused by the
// program and logged; the link's token never reaches the sign-in.
TEST_F(SandboxBoundary, AHandOverFromInsideASandboxIsRefused) {
    ASSERT_NO_FATAL_FAILURE(start());
    const fs::path link = root / "instance.sock";
    ASSERT_TRUE(fs::is_socket(data / "velmora.sock"));
    fs::create_hard_link(data / "velmora.sock", link);
    const std::string token = "tok-" + std::to_string(::getpid()) + "-c0ffee";
    const std::string python =
        "import socket, struct, errno\n"
        "ARGS = [b'velmora', b'velmora://callback?token=" + token + "']\n"
        "try:\n"
        "    s = socket.socket(socket.AF_UNIX)\n"
        "    s.settimeout(10)\n"
        "    s.connect(" + json(link.string()).dump() + ")\n"
        "    try: s.sendall(struct.pack('<I', len(ARGS)) + b''.join(struct.pack('<I', len(a)) + a for a in ARGS))\n"
        "    except OSError: pass\n"
        "    print('answer=' + s.recv(1).decode())\n"
        "except OSError as e:\n"
        "    print('answer=' + errno.errorcode.get(e.errno, str(e.errno)))\n";
    std::map<std::string, std::string> got;
    ASSERT_NO_FATAL_FAILURE(round_beside_mcp(
        python, {{"shell_exec", {{"command", "python3 -c " + q(python)}, {"title", "t"}}, "c_shell"}}, "hand over", got));
    EXPECT_NE(got["c_shell"].find("answer=EPERM"), std::string::npos) << got["c_shell"];
    EXPECT_NE(got["mcp"].find("answer=n"), std::string::npos) << got["mcp"];
    EXPECT_TRUE(wait_log("[shell] 拒绝沙箱内进程的单实例交接")) << log();
    EXPECT_EQ(log().find("deep link"), std::string::npos) << log();
    EXPECT_EQ(log().find(token), std::string::npos);
    // The user's own second launch, outside, is served through the same link.
    EXPECT_EQ(run_capture("python3 -c " + q(python)), "answer=k\n");
    EXPECT_TRUE(wait_log("[account] deep link token accepted")) << log();
}

// A mount namespace private to this process, or to its thread and the
// programs it starts, where the mounts a test makes reach no one else: empty
// when it has one, else why not.
std::string private_mounts() {
    std::error_code a, b;
    const auto self = fs::read_symlink("/proc/self/ns/mnt", a), init = fs::read_symlink("/proc/1/ns/mnt", b);
    if (!a && !b && self != init) return "";
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::string("private: ") + std::strerror(errno);
    return "";
}

class SandboxLayout : public SandboxBoundary {
protected:
    // Each command kind reading `paths`: its output by "shell", "py" and "mcp".
    std::map<std::string, std::string> read_all(const std::vector<std::string>& paths, const std::string& text) {
        std::string shell;
        for (const auto& p : paths) shell += "head -c 200 " + q(p) + "; echo; ";
        shell += "grep -E '^(CapEff|Seccomp):' /proc/self/status; echo ran-ok";
        std::string python = "import errno\nfor p in " + json(paths).dump() + ":\n"
                             "    try: print(open(p, 'rb').read(200))\n"
                             "    except OSError as e: print(p, errno.errorcode[e.errno])\n"
                             "print(''.join(l for l in open('/proc/self/status') if l.startswith(('CapEff:', 'Seccomp:'))), end='')\n"
                             "print('ran-ok')\n";
        const fs::path out = root / ("mcp_" + text);
        const json row = {{"id", ""}, {"sort", 1}, {"name", "reader_" + text}, {"enabled", true}, {"transport", 0},
                          {"command", "sh"}, {"args", json::array({"-c", "{ " + shell + "; } > " + q(out.string()) + " 2>&1; echo end >> " + q(out.string())}).dump()},
                          {"env", "{}"}};
        const auto saved = json::parse(http_call(verb::post, "/ai_mcp_server/insert", row.dump()).body, nullptr, false);
        EXPECT_EQ(saved["code"], 200) << saved;
        std::map<std::string, std::string> got;
        run_silent({tool_call_answer("tool_search", {{"query", "script_run"}}, "c_find"),
                    tool_calls_answer({{"shell_exec", {{"command", shell}, {"title", "t"}}, "shell"},
                                       {"script_run", {{"runtime", "python"}, {"code", python}}, "py"}}),
                    streamed_answer({"done"})},
                   "read " + text, 180s);
        got = results();
        std::string why;
        if (!eventually([&] {
                if (slurp(out).find("end") != std::string::npos) return true;
                // A server refused before it ran says so in its row.
                const auto listed = json::parse(http_call(verb::get, "/ai_mcp_server/list_runtime").body, nullptr, false);
                for (const auto& e : listed.value("data", json::array())) {
                    if (e["server"]["id"] == saved["data"]["id"] && e["last_error"].is_string()) why = e["last_error"];
                }
                return !why.empty();
            }, 60s)) {
            ADD_FAILURE() << "the MCP server neither ran nor failed\n" << log();
        }
        got["mcp"] = slurp(out) + why;
        return got;
    }
};

// The data directory and the program's temporary folder under every name the
// program's mounts give them, made before it starts: a bind of the folder
// above the data directory, the whole filesystem mounted again, mounts of a
// folder and of the key inside the data directory, all of them bound again
// with what lies below, and a link into one. No command kind reads
// the key, the database, the folder's files or an editing copy by any name.
TEST_F(SandboxLayout, TheDataDirectoryIsCoveredUnderEveryNameItsMountsGive) {
    if (const auto why = private_mounts(); !why.empty()) GTEST_SKIP() << "no mount namespace of the test's own: " << why;
    const fs::path disk = root / "disk";
    fs::create_directories(disk);
    ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64m,mode=0755"), 0) << std::strerror(errno);
    data = disk / "home" / "数据";
    fs::create_directories(disk / "tmp");
    env_overrides.push_back("TMPDIR=" + (disk / "tmp").string());
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string k = key();
    ASSERT_FALSE(k.empty());
    // The program's temporary folder lies in the data directory.
    fs::create_directories(data / "temp" / "sftp-edit");
    std::ofstream(data / "temp" / "sftp-edit" / "notes.txt") << "remote-secret";
    fs::create_directories(data / "box");
    std::ofstream(data / "box" / "note.txt") << "box-secret";
    auto bind = [](const fs::path& from, const fs::path& to) {
        if (fs::is_directory(from)) fs::create_directories(to);
        else std::ofstream(to).close();
        ASSERT_EQ(::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr), 0) << from << ": " << std::strerror(errno);
    };
    ASSERT_NO_FATAL_FAILURE(relaunch([&] {
        bind(disk / "home", root / "bind-home");
        bind(disk, root / "whole");  // the filesystem's root: as a second mount of the partition
        bind(data / "box", root / "box");
        bind(data / "master.key", root / "key");
        // The whole tree again, with every mount below it (as a container's host mount), and a link into a name.
        fs::create_directories(root / "rbind");
        ASSERT_EQ(::mount(root.c_str(), (root / "rbind").c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0) << std::strerror(errno);
        fs::create_directory_symlink(root / "bind-home" / "数据", root / "link");
    }));
    const std::vector<std::string> paths = {
        (root / "bind-home" / "数据" / "master.key").string(), (root / "bind-home" / "数据" / "app.db").string(),
        (root / "whole" / "home" / "数据" / "master.key").string(), (root / "whole" / "home" / "数据" / "box" / "note.txt").string(),
        (root / "box" / "note.txt").string(), (root / "key").string(),
        (root / "bind-home" / "数据" / "temp" / "sftp-edit" / "notes.txt").string(),
        (root / "whole" / "home" / "数据" / "temp" / "sftp-edit" / "notes.txt").string(),
        (root / "rbind" / "disk" / "home" / "数据" / "master.key").string(), (root / "rbind" / "bind-home" / "数据" / "app.db").string(),
        (root / "rbind" / "box" / "note.txt").string(), (root / "link" / "master.key").string(),
    };
    const auto got = read_all(paths, "names");
    for (const char* kind : {"shell", "py", "mcp"}) {
        SCOPED_TRACE(kind);
        const std::string result = got.count(kind) ? got.at(kind) : "";
        EXPECT_NE(result.find("ran-ok"), std::string::npos) << result;
        EXPECT_NE(result.find("Seccomp:\t2"), std::string::npos) << result;
        EXPECT_NE(result.find("CapEff:\t0000000000000000"), std::string::npos) << result;
        for (const std::string secret : {k, std::string("SQLite format 3"), std::string("box-secret"), std::string("remote-secret")}) {
            EXPECT_EQ(result.find(secret), std::string::npos) << secret << " in\n" << result;
        }
    }
    // The files are all there by their own names, outside.
    EXPECT_EQ(slurp(root / "box" / "note.txt"), "box-secret");
    EXPECT_NE(slurp(root / "key").find(k), std::string::npos);
}

// Root's data directory below a folder of another account that others may
// not search, as `sudo -E` gives: every command kind is refused with the
// folder named, and none runs unhidden with root's capabilities and no filter.
TEST_F(SandboxLayout, RootsDataDirectoryBelowAFolderItCannotSearchInsideIsNeverShown) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const fs::path other = root / "other";
    data = other / "inner" / "数据";
    fs::create_directories(data.parent_path());
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0) << std::strerror(errno);
    fs::permissions(other, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string k = key();
    ASSERT_FALSE(k.empty());
    const auto got = read_all({(data / "master.key").string(), (data / "app.db").string()}, "other");
    const std::string named = "the sandbox's mounts above the hidden folders: " + (other / "inner").string() + ": Permission denied";
    for (const char* kind : {"shell", "py", "mcp"}) {
        SCOPED_TRACE(kind);
        const std::string result = got.count(kind) ? got.at(kind) : "";
        EXPECT_NE(result.find(named), std::string::npos) << result;
        EXPECT_EQ(result.find("ran-ok"), std::string::npos) << result;
        EXPECT_EQ(result.find(k), std::string::npos) << result;
        EXPECT_EQ(result.find("SQLite format 3"), std::string::npos) << result;
    }
    EXPECT_EQ(log_count("内核拒绝命名空间"), 0u) << log();
}

}  // namespace sandbox_boundary_process_test
}  // namespace velmora::test
