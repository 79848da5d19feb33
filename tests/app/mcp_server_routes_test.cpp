// The MCP servers' live state and reconnect over the local API, with the
// pool following real rows in app.db: real servers over stdio and HTTP, the
// launcher's rewrites reaching stub runtimes of a test installer, the
// server secrets stored encrypted, and the pool's failures kept per server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "ai/dto/ai_run_context.hpp"
#include "ai/mcp/mcp_client_pool.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/tools/tool_base.hpp"
#include "ai/mcp/runtime_installer.hpp"
#include "ai/service/service_ai_mcp_server.hpp"
#include "ai/tools/tool_collect.hpp"
#include "base/service/ai_crud_service.hpp"
#include "app/api_fixture.hpp"
#include "base/dao/dao_ai_mcp_server.hpp"
#include "base/runtime.hpp"
#include "core/ai_tool_error.hpp"
#include "core/json/codec_impl.hpp"
#include "core/entity/json_form.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/account_peer.hpp"
#include "support/mcp_peer.hpp"
#include "platform/service/base_api.hpp"

namespace velmora::test {
namespace mcp_server_routes_test {

namespace fs = std::filesystem;
using nlohmann::json;
using Model = entity::ai_mcp_server::Model;
using namespace std::chrono_literals;

// Stub runtimes that write their arguments and environment next to themselves.
class StubInstaller : public RuntimeInstaller {
public:
    // Both scripts are written up front, so ensure() has nothing to download. Each run replaces
    // the .argv and .env files beside its script, so a test reads what the latest launch received,
    // one argument or variable per line.
    explicit StubInstaller(fs::path dir) : dir_(std::move(dir)) {
        fs::create_directories(dir_ / "stubs");
        for (const char* name : {"deno", "uv"}) {
            auto file = dir_ / "stubs" / name;
            // The script exits with status 3 without speaking MCP, so a launch through it reaches
            // the stub and then fails to connect. It calls env by its full path because the tests
            // point PATH at folders that hold no env.
            std::ofstream(file) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.argv\"\n/usr/bin/env > \"$0.env\"\nexit 3\n";
            // The temporary stream above is destroyed at the end of its statement, so the text is
            // flushed and the file closed before it becomes executable. Without the execute bit
            // the spawn itself would fail and no arguments would be recorded.
            fs::permissions(file, fs::perms::owner_all);
        }
    }
    // Counts the request and finishes without suspending. The count tells a test whether a
    // launcher was rewritten, even when the launch fails afterwards.
    boost::asio::awaitable<fs::path> ensure(ManagedRuntime tool) const override {
        ++asked;
        // The file name comes from runtime_name(), so the names written in the constructor, deno
        // and uv, must match what it returns for the runtimes under test.
        co_return dir_ / "stubs" / std::string(runtime_name(tool));
    }
    // The managed folders the tests expect, such as tools/deno-cache and tools/uv-python, lie
    // below this path.
    fs::path data_dir() const override { return dir_; }
    fs::path stub(const char* name) const { return dir_ / "stubs" / name; }

    // Mutable because ensure() is const, and atomic because the count may be raised on another
    // thread than the one the test reads it from. It is not reset between launches, so a test that
    // loops compares differences.
    mutable std::atomic<int> asked{0};

private:
    fs::path dir_;
};

// PATH for one test, restored after it.
class PathFor {
public:
    // An empty optional removes PATH altogether, which differs from setting it to an empty text.
    // The change is process-wide, so the server under test, running in this process, sees it too.
    explicit PathFor(std::optional<std::string> value) {
        if (const char* p = std::getenv("PATH")) saved_ = p;
        if (value) ::setenv("PATH", value->c_str(), 1);
        else ::unsetenv("PATH");
    }
    ~PathFor() {
        if (saved_) ::setenv("PATH", saved_->c_str(), 1);
    }

private:
    std::optional<std::string> saved_;
};

// A file that does not exist gives an empty list, so a stub that was not run shows up as a failed
// comparison and not as an exception.
std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class McpRoutes : public ApiServerTest {
protected:
    // Order matters here. The stub installer is registered before the pool is required, so that
    // launchers are resolved against the stubs and not a real download, and ready() comes last,
    // once the services the tests use are in place.
    void SetUp() override {
        ApiServerTest::SetUp();
        runtime::start();
        installer = std::make_shared<StubInstaller>(dir);
        app.add<RuntimeInstaller>(installer);
        servers = started<AiMcpServerDao>();
        pool = app.require<McpClientPool>();
        ready();
    }
    // The pool is stopped first, while the services it was built from are still alive. This also
    // ends the child processes a test has left connected.
    void TearDown() override {
        run_async(pool->on_exit());
        ApiServerTest::TearDown();
    }

    // Writes through the DAO and not the route, so the pool does not react by itself. A test has
    // to call sync() or reconnect() before it can expect a connection.
    void put(const Model& row) { run(servers->insert(row)); }
    json list() {
        auto e = envelope("GET", "/ai_mcp_server/list_runtime");
        EXPECT_EQ(e["code"], 200) << e;
        return e["data"];
    }
    // Fetches the list anew on each call, so two calls can show two different states. An id that
    // is not listed gives a JSON null, which the tests for deleted rows check.
    json entry(const std::string& id) {
        for (auto& e : list())
            if (e["server"]["id"] == id) return e;
        return nullptr;
    }
    // The id goes into the path exactly as given, so a caller can also pass an escaped one such as
    // "%20".
    json reconnect(const std::string& id) { return envelope("POST", "/ai_mcp_server/" + id + "/reconnect"); }
    void sync() { run_async(pool->sync_from_db()); }
    // Builds a whole entry apart from its server object. Comparing against it therefore also fails
    // when the route adds or drops a key.
    static json state(bool connected, int tools, json error = nullptr) {
        return {{"connected", connected}, {"tool_count", tools}, {"last_error", error}};
    }
    // Takes the entry by value, so the erase leaves the caller's JSON as it was. For an id that is
    // not listed the value is null, and erasing a key from it throws, which fails the test.
    static json state_of(json e) {
        e.erase("server");
        return e;
    }
    // Opens the database file directly and so sees the column as it lies on disk, before the DAO
    // has decrypted it.
    std::string raw_column(const std::string& id, const std::string& column) {
        RawDb raw(file);
        return raw.one("SELECT " + column + " FROM ai_mcp_server WHERE id = '" + id + "'");
    }

    std::shared_ptr<StubInstaller> installer;
    std::shared_ptr<AiMcpServerDao> servers;
    std::shared_ptr<McpClientPool> pool;
};

TEST_F(McpRoutes, ListRuntimeGivesEveryRowWithItsServerInStableSortOrder) {
    // An empty table answers an empty array, not null and not an error.
    EXPECT_EQ(list(), json::array());
    HttpMcpPeer http(dir / "http.log");
    ASSERT_TRUE(http.ready());
    auto off = stdio_peer_row("b", dir / "b.log", "normal", 1);
    off.enabled = false;
    auto missing = mcp_row("c", 2);
    missing.command = "velmora-no-such-program";
    auto remote = http_row("d", http.url(), 0);
    remote.headers = R"({"X-Token":"t"})";
    for (const auto& row : {stdio_peer_row("a", dir / "a.log", "normal", 2), off, missing, remote}) put(row);

    // The capture has to exist before the sync, since the connect failure is logged while the sync
    // runs.
    LogCapture logs;
    sync();
    EXPECT_EQ(logs.count("[mcp] MCP server [c] connect failed: failed to spawn stdio process: velmora-no-such-program: No such file or directory"), 1u);
    // Stable by sort: equal sorts keep the order the rows are read in (select_all's).
    std::vector<std::string> read_order, listed;
    auto rows = envelope("GET", "/ai_mcp_server/select_all");
    for (auto& r : rows["data"]) read_order.push_back(r["id"]);
    EXPECT_EQ(rows["data"].size(), 4u) << rows;
    std::stable_sort(read_order.begin(), read_order.end(), [](const std::string& x, const std::string& y) {
        // Repeats the sort values given to the rows above: d has 0, b has 1, a and c share 2. If
        // the rows are read as a, b, c, d, the expected list is d, b, a, c.
        auto rank = [](const std::string& id) { return id == "d" ? 0 : id == "b" ? 1 : 2; };
        return rank(x) < rank(y);
    });
    auto all = list();
    for (auto& e : all) listed.push_back(e["server"]["id"]);
    EXPECT_EQ(listed, read_order);

    EXPECT_EQ(state_of(entry("a")), state(true, 4));
    // A disabled row is listed as not connected with no error, which sets it apart from c, whose
    // start was tried and failed.
    EXPECT_EQ(state_of(entry("b")), state(false, 0));
    EXPECT_EQ(state_of(entry("c")), state(false, 0, "failed to spawn stdio process: velmora-no-such-program: No such file or directory"));
    EXPECT_EQ(state_of(entry("d")), state(true, 4));
    EXPECT_EQ(entry("a")["server"]["name"], "srv-a");
    // No initialize in its log shows that the disabled server was not started at all, as opposed
    // to started and then stopped.
    EXPECT_TRUE(received(dir / "b.log", "initialize").empty());
    // Checks each logged request that carries headers, not just the first, so a header sent only
    // on the handshake would fail. The peer logs header names in lower case, and the empty default
    // makes an absent header fail too.
    for (auto& l : peer_log(dir / "http.log"))
        if (l.contains("headers")) EXPECT_EQ(l["headers"].value("x-token", ""), "t");
}

TEST_F(McpRoutes, ReconnectRestartsOneServerWhileTheOthersKeepTheirSessions) {
    put(stdio_peer_row("a", dir / "a.log"));
    put(stdio_peer_row("b", dir / "b.log"));
    auto missing = mcp_row("c");
    missing.command = "velmora-no-such-program";
    put(missing);
    sync();
    int a1 = peer_pid(dir / "a.log");
    int b1 = peer_pid(dir / "b.log");

    // The old log is removed so that the next peer_pid() reads what the new child writes and not
    // the first child's pid.
    fs::remove(dir / "a.log");
    auto answer = reconnect("a");
    EXPECT_EQ(answer["code"], 200) << answer;
    EXPECT_EQ(state_of(answer["data"]), state(true, 4));
    EXPECT_EQ(answer["data"]["server"]["id"], "a");
    int a2 = peer_pid(dir / "a.log");
    EXPECT_NE(a2, a1);
    // The old child may still be on its way out when the route answers, so its end is polled for
    // up to ten seconds.
    EXPECT_TRUE(eventually([&] { return !pid_alive(a1); }, 10s));
    EXPECT_TRUE(pid_alive(b1));
    // One initialize in the log and a living pid together show that b kept its session and was not
    // quietly reconnected.
    EXPECT_EQ(received(dir / "b.log", "initialize").size(), 1u);

    // A start that fails answers its text and leaves the failed entry.
    EXPECT_EQ(reconnect("c"), (json{{"code", 500}, {"message", "failed to spawn stdio process: velmora-no-such-program: No such file or directory"}}));
    // The error stays readable in the list after the failed reconnect, so a later look at the row
    // still shows why it is down.
    EXPECT_EQ(state_of(entry("c")), state(false, 0, "failed to spawn stdio process: velmora-no-such-program: No such file or directory"));

    // A disabled server is stopped, its entry gone.
    auto off = stdio_peer_row("b", dir / "b.log");
    off.enabled = false;
    // The update goes through the DAO, so the pool still runs the old session of b. The reconnect
    // below is what makes it notice that the row is now disabled.
    run(servers->update(off));
    EXPECT_EQ(reconnect("b"), (json{{"code", 500}, {"message", "MCP server is disabled"}}));
    EXPECT_EQ(state_of(entry("b")), state(false, 0));
    EXPECT_TRUE(eventually([&] { return !pid_alive(b1); }, 10s));

    // Ids of no row start nothing.
    auto before = list();
    // An unknown id, one of 300 characters and one that is an escaped space all get the same code,
    // so odd input takes the path of a row that does not exist.
    for (std::string id : {std::string("nope"), std::string(300, 'a'), std::string("%20")}) {
        EXPECT_EQ(reconnect(id)["code"], 40038) << id;
    }
    // Comparing the whole list shows that the refused ids added no entry and changed no state of
    // the other servers.
    EXPECT_EQ(list(), before);
    EXPECT_EQ(peer_pid(dir / "a.log"), a2);
}

TEST_F(McpRoutes, EnvAndHeadersAreStoredEncryptedAndReachTheServerInClear) {
    HttpMcpPeer http(dir / "http.log");
    ASSERT_TRUE(http.ready());
    // Long secrets: a short one could turn up in the ciphertext's text by chance.
    put(stdio_peer_row("s", dir / "s.log", "normal", 0, {{"TOKEN", "env-secret-7Qm2"}}));
    auto remote = http_row("h", http.url());
    remote.headers = R"({"X-Token":"header-secret-9Zx4"})";
    put(remote);
    // Pairs each row with the one secret column it uses, env for the stdio server and headers for
    // the HTTP one, so both columns go through the same checks.
    for (const auto& [id, column, secret] : {std::tuple{"s", "env", "env-secret-7Qm2"}, std::tuple{"h", "headers", "header-secret-9Zx4"}}) {
        auto stored = raw_column(id, column);
        // rfind with position 0 can match only at the very start, so this is a prefix test: the
        // stored text must begin with the marker "enc1:".
        EXPECT_EQ(stored.rfind("enc1:", 0), 0u) << stored;
        EXPECT_EQ(stored.find(secret), std::string::npos);
    }
    EXPECT_EQ(reconnect("s")["code"], 200);
    EXPECT_EQ(reconnect("h")["code"], 200);
    // The peer reports the environment it was started with, so the value was decrypted on the way
    // from the table to the child process. Both sides are compared as parsed JSON, so spacing and
    // key order do not matter.
    EXPECT_EQ(logged(dir / "s.log", "env"), json::parse(R"({"TOKEN":"env-secret-7Qm2"})"));
    EXPECT_EQ(logged(dir / "http.log", "headers").value("x-token", ""), "header-secret-9Zx4");
    // The routes answer the rows in clear, as they do the other secrets.
    EXPECT_EQ(entry("h")["server"]["headers"], R"({"X-Token":"header-secret-9Zx4"})");
}

TEST_F(McpRoutes, ClearSecretsStoredBeforeAreEncryptedOnceAtStart) {
    put(stdio_peer_row("kept", dir / "k.log", "normal", 0, {{"TOKEN", "old"}}));
    // Keeps the ciphertext of a row that is already encrypted, to be compared after the second
    // start.
    auto sealed = raw_column("kept", "env");
    {
        // Inserts behind the DAO, which would have encrypted both columns. The block closes this
        // extra connection before the new DAO starts.
        RawDb raw(file);
        raw.exec("INSERT INTO ai_mcp_server (id, sort, name, enabled, transport, env, headers) VALUES "
                 "('clear', 0, 'c', 1, 1, '{\"TOKEN\":\"t9\"}', '{\"X-Token\":\"h9\"}')");
    }
    // The fixture's DAO has already started, so a second one over the same factory stands for the
    // next program start, which is when clear values are picked up.
    auto reopened = std::make_shared<AiMcpServerDao>(factory);
    run(reopened->start());
    for (const char* column : {"env", "headers"}) {
        auto stored = raw_column("clear", column);
        EXPECT_EQ(stored.rfind("enc1:", 0), 0u) << stored;
    }
    // The text must be identical to the byte. Encrypting the value again, or decrypting and
    // resealing it, could change it.
    EXPECT_EQ(raw_column("kept", "env"), sealed);
    auto row = run(reopened->find_by_id("clear"));
    ASSERT_TRUE(row);
    // Reading through the DAO gives back the original JSON, so the values were sealed once and a
    // single decryption opens them.
    EXPECT_EQ((*row->read()).env, R"({"TOKEN":"t9"})");
    EXPECT_EQ((*row->read()).headers, R"({"X-Token":"h9"})");
}

TEST_F(McpRoutes, LauncherFailuresLeaveTheirServerDisconnectedAndTheNextRowsStart) {
    auto good = stdio_peer_row("good", dir / "good.log", "normal", 5);
    // This folder is not created, so neither npx nor uvx can be found and each of those rows takes
    // the way through the managed runtime.
    PathFor path((dir / "empty").string());
    // An absent args leaves the column empty, which is a different input from the text "null" used
    // by one of the cases below.
    auto npx = [](std::string id, std::optional<std::string> args, std::optional<std::string> env = std::nullopt) {
        auto row = mcp_row(std::move(id));
        row.command = "npx";
        row.args = std::move(args);
        row.env = std::move(env);
        return row;
    };
    auto uvx = npx("u", std::nullopt);
    uvx.command = "uvx";
    struct Case {
        Model row;
        std::string error;  // a trailing "*": the start of the message
    } cases[] = {
        {npx("y", R"(["-y"])"), "npx launch requires a package name in args"},
        {npx("yes", R"(["--yes","-y"])"), "npx launch requires a package name in args"},
        {uvx, "uvx launch requires a package name in args"},
        {npx("null", "null"), "args must be a JSON array of strings: *"},
        {npx("env", R"(["P"])", R"({"A":1})"), "env must be a JSON object of strings: *"},
    };
    for (const auto& c : cases) put(c.row);
    put(good);

    LogCapture logs;
    sync();
    // Six rows are synced and five ask for a runtime. The installer is thus asked even when the
    // arguments are refused afterwards, while the good row, whose command is no launcher, does not
    // ask.
    EXPECT_EQ(installer->asked, 5);
    for (const auto& c : cases) {
        auto e = entry(c.row.id);
        EXPECT_FALSE(e["connected"].get<bool>());
        auto error = e["last_error"].get<std::string>();
        // The text after the star's position comes from the JSON parser and may vary, so only the
        // fixed beginning is compared; the other messages must match exactly.
        if (c.error.ends_with('*')) {
            EXPECT_EQ(error.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << error;
        } else {
            EXPECT_EQ(error, c.error);
        }
        // The log line is built from the error the route returned, so the log and the API must
        // carry the same full text, once per server.
        EXPECT_EQ(logs.count("[mcp] MCP server [" + c.row.id + "] resolve launcher failed: " + error), 1u) << error;
    }
    // This row is connected in the same sync as the five failures, so an error while resolving one
    // launcher does not end the pass over the others.
    EXPECT_EQ(state_of(entry("good")), state(true, 4));
}

TEST_F(McpRoutes, MissingRunnersAreReplacedByTheManagedRuntimes) {
    fs::create_directories(dir / "bin" / "npx");  // a folder of that name is no npx
    PathFor path((dir / "bin").string());
    auto row = mcp_row("n");
    // The blanks around the name are deliberate: the launcher must be recognised after trimming,
    // while the stored command keeps them.
    row.command = " npx ";
    row.args = R"(["-y","P","--port","3000"])";
    // DENO_DIR is a key the managed runtime sets itself, so the row's value has to give way. The
    // keys are out of order here so that the sorted result checked below shows a real ordering.
    row.env = R"({"Z":"1","DENO_DIR":"/mine","A":"2"})";
    // A stdio launch has no need of the url and headers. They are filled in so that the test can
    // tell whether the rewrite carries the other columns over.
    row.url = "http://kept";
    row.headers = R"({"H":"v"})";
    row.timeout_secs = 7;
    put(row);
    auto uv = mcp_row("v");
    uv.command = "uvx";
    uv.args = R"(["--from","pkg","cmd"])";
    uv.env = R"({"UV_CACHE_DIR":"/mine"})";
    put(uv);

    LogCapture logs;
    // The stub ends without a handshake, so 500 is the expected answer here. What matters is what
    // the stub wrote before it exited.
    EXPECT_EQ(reconnect("n")["code"], 500);
    // The "-y" is dropped, the package P becomes "npm:P" behind deno's own flags, and "--port
    // 3000" follows the package so that it reaches the program and not deno.
    EXPECT_EQ(lines_of(installer->stub("deno").string() + ".argv"),
              (std::vector<std::string>{"run", "--allow-all", "--quiet", "--no-lock", "--node-modules-dir=none", "npm:P",
                                        "--port", "3000"}));
    auto deno_env = lines_of(installer->stub("deno").string() + ".env");
    // Z and A from the row reach the process beside the managed keys, and DENO_DIR holds the
    // managed folder instead of "/mine".
    for (auto want : {"DENO_DIR=" + (dir / "tools/deno-cache").string(), std::string("DENO_NO_UPDATE_CHECK=1"),
                      std::string("Z=1"), std::string("A=2")}) {
        EXPECT_NE(std::find(deno_env.begin(), deno_env.end(), want), deno_env.end()) << want;
    }
    EXPECT_EQ(logs.count("[mcp] server=srv-n 本机无 npx, 改用托管 deno 运行 npm:P"), 1u);

    EXPECT_EQ(reconnect("v")["code"], 500);
    // The arguments of uvx pass through unchanged behind "tool run", so "--from pkg cmd" keeps its
    // meaning; no flag is dropped as it is for npx.
    EXPECT_EQ(lines_of(installer->stub("uv").string() + ".argv"),
              (std::vector<std::string>{"tool", "run", "--from", "pkg", "cmd"}));
    auto uv_env = lines_of(installer->stub("uv").string() + ".env");
    // The row asked for "/mine" as its cache, yet the managed folder is what uv receives. The
    // other keys are added although the row did not name them.
    for (auto want : {"UV_PYTHON_INSTALL_DIR=" + (dir / "tools/uv-python").string(),
                      "UV_CACHE_DIR=" + (dir / "tools/uv-cache").string(),
                      "UV_TOOL_DIR=" + (dir / "tools/uv-tools").string(), std::string("UV_PYTHON_PREFERENCE=managed")}) {
        EXPECT_NE(std::find(uv_env.begin(), uv_env.end(), want), uv_env.end()) << want;
    }
    EXPECT_EQ(logs.count("[mcp] server=srv-v 本机无 uvx, 改用托管 uv 运行"), 1u);

    // The rewritten row: the env keys in ascending order, the other columns as stored.
    auto resolver = app.require<McpCommandResolver>();
    // Resolving by hand starts no process. It runs while PATH still lacks npx, so it takes the
    // same decision as the reconnect did.
    auto resolved = run_async(resolver->resolve(row));
    EXPECT_EQ(resolved.command, installer->stub("deno").string());
    // The row's three keys and the two managed ones merge into four, because DENO_DIR occurs in
    // both and the managed value wins.
    EXPECT_EQ(resolved.env, R"({"A":"2","DENO_DIR":")" + (dir / "tools/deno-cache").string() +
                                R"(","DENO_NO_UPDATE_CHECK":"1","Z":"1"})");
    EXPECT_EQ(resolved.url, row.url);
    EXPECT_EQ(resolved.headers, row.headers);
    EXPECT_EQ(resolved.timeout_secs, row.timeout_secs);
    // The stored row keeps what the user wrote.
    EXPECT_EQ((*run(servers->find_by_id("n"))->read()).command, " npx ");
}

TEST_F(McpRoutes, OnlyNpxAndUvxMissingFromThePathAreRewritten) {
    // A stub npx on the PATH starts server-everything.
    auto bin = dir / "bin";
    fs::create_directories(bin);
    // The script ignores its arguments, so "-y P" fetches nothing. With exec, node takes the place
    // of the shell, and the process the pool started is then the server itself.
    std::ofstream(bin / "npx") << "#!/bin/sh\nexec " << node_binary() << " " << everything_script() << " stdio\n";
    fs::permissions(bin / "npx", fs::perms::owner_all);

    // Each row gets the same arguments, so the outcome depends on the command, the transport and
    // PATH. An HTTP row also needs a url and gets a local port where no server is expected.
    auto with = [](std::string id, std::string command, std::int16_t transport = 0) {
        auto row = mcp_row(std::move(id));
        row.command = std::move(command);
        row.transport = transport;
        row.args = R"(["-y","P"])";
        if (transport == 1) row.url = "http://127.0.0.1:1/mcp";
        return row;
    };
    // The cases settle how a launcher is recognised: surrounding blanks, a leading folder and
    // ".exe" are ignored, but letter case counts, npm is not a launcher, and an HTTP row is left
    // alone whatever its command says.
    struct Case {
        std::optional<std::string> path;
        Model row;
        bool rewritten;
    } cases[] = {
        {bin.string(), with("on-path", "  npx  "), false},
        {(dir / "none").string(), with("abs", "/opt/x/npx"), true},
        {(dir / "none").string(), with("exe", "npx.exe"), true},
        {(dir / "none").string(), with("upper", "Npx"), false},
        {(dir / "none").string(), with("npm", "npm"), false},
        {(dir / "none").string(), with("http", "npx", 1), false},
        {std::nullopt, with("unset", "npx"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row.id);
        put(c.row);
        // The counter runs on through the cases, so its value is taken before each reconnect and
        // the difference compared: 1 for a rewritten launcher, 0 otherwise.
        int asked = installer->asked;
        json answer;
        {
            // The block puts the real PATH back as soon as the answer is there, so the checks
            // below and the next case start from the normal environment.
            PathFor path(c.path);
            answer = reconnect(c.row.id);
        }
        EXPECT_EQ(installer->asked - asked, c.rewritten ? 1 : 0);
        // This is the one case with a server behind it. The others may fail to connect, so for
        // them only the use of the installer is checked.
        if (c.row.id == "on-path") {
            EXPECT_EQ(answer["code"], 200) << answer;
            EXPECT_GT(answer["data"]["tool_count"].get<int>(), 0);
        }
    }
}

// A DAO whose reads can be made to fail.
class FailingDao : public AiMcpServerDao {
public:
    using AiMcpServerDao::AiMcpServerDao;
    // This is a plain function and not a coroutine, so with the flag set it throws at the call
    // itself, before there is a task to await. The pool's error handling must cover the call as
    // well as the wait.
    Task<std::vector<Row>> find_all() override {
        if (fail) throw Error("disk is gone");
        return AiMcpServerDao::find_all();
    }
    bool fail = false;
};

TEST_F(McpRoutes, AFailingReadLeavesEveryRuntimeAndTheFirstReadIsTheCaches) {
    put(stdio_peer_row("a", dir / "a.log"));
    auto dao = std::make_shared<FailingDao>(factory);
    run(dao->start());
    // A separate pool works on the failing DAO, so the broken reads do not touch the fixture's
    // pool. TearDown does not know this one, which is why the test stops it itself.
    McpClientPool own(dao, app.require<McpCommandResolver>());
    // Gone from the table behind the cache: the sync still finds it.
    RawDb(file).exec("DELETE FROM ai_mcp_server");
    run_async(own.sync_from_db());
    EXPECT_TRUE(own.runtime_status("a").connected);
    int pid = peer_pid(dir / "a.log");

    dao->fail = true;
    LogCapture logs;
    // A failed read must not be taken for an empty table, or this sync would stop the running
    // server as if its row had been deleted.
    run_async(own.sync_from_db());
    EXPECT_EQ(logs.count("[mcp] MCP sync_from_db find_all failed: disk is gone"), 1u);
    auto status = own.runtime_status("a");
    EXPECT_TRUE(status.connected);
    EXPECT_EQ(status.tool_count, 4);
    EXPECT_TRUE(pid_alive(pid));
    // The count is still one, so the child was neither restarted nor asked for a second handshake
    // during the failed sync.
    EXPECT_EQ(received(dir / "a.log", "initialize").size(), 1u);
    run_async(own.on_exit());
    EXPECT_TRUE(eventually([&] { return !pid_alive(pid); }, 10s));
    EXPECT_FALSE(own.runtime_status("a").connected);
}

// ---- saves, trials and the catalogue

const std::vector<std::string> kKitTools = {"echo", "slow", "fail", "image", "structured", "pair", "tool_search"};

// Keeps order and duplicates, so a comparison checks the sequence of a listing and a name listed
// by two servers appears twice.
std::vector<std::string> names_of(const json& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t["name"]);
    return out;
}

TEST_F(McpRoutes, SavesAreTrimmedAndAnsweredOnceThePoolHasFollowed) {
    auto body = kit_body(" Files ", 1, dir / "f.log");
    body["url"] = "   ";
    auto saved = envelope("POST", "/ai_mcp_server/insert", body.dump());
    ASSERT_EQ(saved["code"], 200) << saved;
    const std::string files = saved["data"]["id"];
    EXPECT_FALSE(files.empty());
    EXPECT_EQ(saved["data"]["name"], "Files");
    EXPECT_TRUE(saved["data"]["url"].is_null());
    // There is no polling here: the insert answers after the pool has tried to connect, so the
    // state is already final when it is read.
    EXPECT_EQ(state_of(entry(files)), state(true, 7)) << "connected by the answer";

    // Blank texts are stored absent; a command that cannot start is saved and shows its error.
    json broken = {{"sort", 2}, {"name", "Broken"}, {"enabled", true}, {"transport", 0},
                   {"command", "velmora-no-such-program"}, {"args", "  "}, {"env", " "}};
    auto second = envelope("POST", "/ai_mcp_server/insert", broken.dump());
    ASSERT_EQ(second["code"], 200) << second;
    EXPECT_TRUE(second["data"]["args"].is_null());
    EXPECT_TRUE(second["data"]["env"].is_null());
    EXPECT_EQ(state_of(entry(second["data"]["id"])),
              state(false, 0, "failed to spawn stdio process: velmora-no-such-program: No such file or directory"));
    // The generic batch stores rows as given and starts nothing.
    json raw = {{"id", "raw"}, {"sort", 3}, {"name", " raw "}, {"enabled", true}, {"transport", 9}, {"args", "[1]"}};
    auto batch = envelope("POST", "/ai_mcp_server/insert_batch", json::array({raw}).dump());
    ASSERT_EQ(batch["code"], 200) << batch;
    EXPECT_EQ(batch["data"][0]["name"], " raw ");
    EXPECT_EQ(batch["data"][0]["args"], "[1]");
    // No error is recorded although the row is enabled and could not start, which shows that the
    // pool did not even try it.
    EXPECT_EQ(state_of(entry("raw")), state(false, 0));

    auto other = envelope("POST", "/ai_mcp_server/insert", kit_body("Other", 4, dir / "o.log").dump());
    ASSERT_EQ(other["code"], 200) << other;
    const std::string other_id = other["data"]["id"];
    const int files_pid = peer_pid(dir / "f.log");
    // Starts from the row the route answered, so the update carries the id and the trimmed values
    // and differs only in the enabled flag.
    auto off = saved["data"];
    off["enabled"] = false;
    auto updated = envelope("POST", "/ai_mcp_server/update", off.dump());
    ASSERT_EQ(updated["code"], 200) << updated;
    EXPECT_EQ(state_of(entry(files)), state(false, 0)) << "stopped by the answer";
    EXPECT_TRUE(eventually([&] { return !pid_alive(files_pid); }, 10s));

    // Failed writes resync nothing.
    const auto connects = received(dir / "o.log", "initialize").size();
    json nameless = off;
    nameless["id"] = "";
    EXPECT_EQ(envelope("POST", "/ai_mcp_server/update", nameless.dump()),
              (json{{"code", 500}, {"message", "update requires non-empty id"}}));
    nameless["id"] = "zz";
    EXPECT_EQ(envelope("POST", "/ai_mcp_server/update", nameless.dump()),
              (json{{"code", 500}, {"message", "update target not found in cache for id: zz"}}));
    EXPECT_EQ(received(dir / "o.log", "initialize").size(), connects);

    const int other_pid = peer_pid(dir / "o.log");
    auto deleted = envelope("DELETE", "/ai_mcp_server/delete/" + other_id);
    EXPECT_EQ(deleted["code"], 200) << deleted;
    // The key has to be there with a null value. Checking null alone would not notice an answer
    // without the key, since reading it would create a null.
    EXPECT_TRUE(deleted.contains("data") && deleted["data"].is_null()) << deleted;
    EXPECT_TRUE(entry(other_id).is_null());
    EXPECT_TRUE(eventually([&] { return !pid_alive(other_pid); }, 10s));
    // Deleting an id that has no row counts as success, so a repeated delete gives no error.
    EXPECT_EQ(envelope("DELETE", "/ai_mcp_server/delete/nope")["code"], 200);
}

TEST_F(McpRoutes, RefusedRowsAreNeitherSavedNorStarted) {
    // args and env are text columns holding JSON, hence the dump() inside the object. The base row
    // is valid and startable, so a refusal comes from the patch alone, and the log path would
    // reveal a child that was started.
    const json base = {{"id", ""}, {"sort", 0}, {"name", "n"}, {"enabled", true}, {"transport", 0},
                       {"command", node_binary()}, {"args", json::array({mcp_peer_script()}).dump()},
                       {"env", json{{"MCP_PEER_LOG", (dir / "r.log").string()}}.dump()}};
    struct Case {
        json patch;
        int code;
    };
    // The first case breaks name, transport, args and timeout together and still answers the code
    // for the name, which fixes that the name is checked first.
    const std::vector<Case> cases = {
        {{{"name", "   "}, {"transport", 7}, {"args", "x"}, {"timeout_secs", 0}}, 40039},
        {{{"command", "  "}}, 40040},
        {{{"transport", 1}, {"url", "  "}}, 40041},
        {{{"transport", 2}}, 40042},
        {{{"args", "[1]"}}, 40069},
        {{{"args", "{}"}}, 40069},
        {{{"args", "x"}}, 40069},
        {{{"env", "[]"}}, 40070},
        {{{"env", R"({"a":1})"}}, 40070},
        {{{"headers", "[]"}}, 40070},
        {{{"headers", R"({"a":1})"}}, 40070},
        {{{"timeout_secs", 0}}, 40043},
        {{{"timeout_secs", -5}}, 40043},
    };
    for (const auto& c : cases) {
        json row = base;
        // Replaces whole keys of a fresh copy, so one case's bad value does not leak into the
        // next.
        row.update(c.patch);
        // Insert and probe must refuse the same rows with the same codes, so a trial cannot pass
        // for a row that saving would then refuse.
        for (const char* route : {"/ai_mcp_server/insert", "/ai_mcp_server/probe"}) {
            EXPECT_EQ(envelope("POST", route, row.dump()), (json{{"code", c.code}, {"message", nullptr}}))
                << route << " " << c.patch;
        }
    }
    // A body the decoder refuses gets no envelope.
    for (const char* key : {"sort", "enabled", "transport"}) {
        json row = base;
        row.erase(key);
        // Uses call() and not envelope(), because the reply to a body that cannot be decoded is
        // not the usual JSON object.
        auto reply = call("POST", "/ai_mcp_server/insert", row.dump());
        EXPECT_NE(reply.status, 200u) << key << " " << reply.body;
    }
    EXPECT_EQ(envelope("GET", "/ai_mcp_server/select_all")["data"], json::array());
    EXPECT_TRUE(peer_log(dir / "r.log").empty()) << "nothing was started";

    // The other transport's columns are neither checked nor cleared.
    json remote = base;
    remote.update({{"transport", 1}, {"url", "http://127.0.0.1:1/mcp"}, {"command", " kept "}, {"args", "x"}});
    auto saved = envelope("POST", "/ai_mcp_server/insert", remote.dump());
    EXPECT_EQ(saved["code"], 40069) << "args are checked whatever the transport";
    remote["args"] = nullptr;
    saved = envelope("POST", "/ai_mcp_server/insert", remote.dump());
    ASSERT_EQ(saved["code"], 200) << saved;
    // The command plays no part for an HTTP row, yet it is trimmed and kept, so switching the
    // transport back does not lose it.
    EXPECT_EQ(saved["data"]["command"], "kept");
    json local = base;
    local["name"] = "local";
    local["url"] = " http://kept ";
    saved = envelope("POST", "/ai_mcp_server/insert", local.dump());
    ASSERT_EQ(saved["code"], 200) << saved;
    EXPECT_EQ(saved["data"]["url"], "http://kept");
}

TEST_F(McpRoutes, AProbeConnectsOnceAndLeavesNothingBehind) {
    put(stdio_peer_row("kept", dir / "k.log"));
    sync();
    const auto before = list();
    auto body = kit_body("  Probe me ", 0, dir / "p.log");
    // A probe connects even when the row is switched off, so a server can be tried before it is
    // enabled.
    body["enabled"] = false;
    auto probed = envelope("POST", "/ai_mcp_server/probe", body.dump());
    ASSERT_EQ(probed["code"], 200) << probed;
    EXPECT_EQ(names_of(probed["data"]["tools"]), kKitTools);
    for (const auto& t : probed["data"]["tools"]) {
        EXPECT_EQ(t["server_id"], "");
        EXPECT_EQ(t["server_name"], "Probe me");
    }
    EXPECT_EQ(received(dir / "p.log", "initialize").size(), 1u);
    const int pid = peer_pid(dir / "p.log");
    // A trial session belongs to nobody afterwards, so its child must end without any later sync
    // or reconnect.
    EXPECT_TRUE(eventually([&] { return !pid_alive(pid); }, 10s)) << "the trial's child ends";
    // The listing is unchanged: the probe left no entry in the pool, and the server that was
    // already running kept its state.
    EXPECT_EQ(list(), before);

    body["id"] = "given";
    probed = envelope("POST", "/ai_mcp_server/probe", body.dump());
    ASSERT_EQ(probed["code"], 200) << probed;
    EXPECT_EQ(probed["data"]["tools"][0]["server_id"], "given");
    EXPECT_EQ(envelope("GET", "/ai_mcp_server/select_all")["data"].size(), 1u);

    body["command"] = "velmora-no-such-program";
    EXPECT_EQ(envelope("POST", "/ai_mcp_server/probe", body.dump()),
              (json{{"code", 500}, {"message", "failed to spawn stdio process: velmora-no-such-program: No such file or directory"}}));
}

TEST_F(McpRoutes, TheCatalogueListsConnectedServersBySortAndAnEarlierServerKeepsAName) {
    auto first = stdio_peer_row("a", dir / "a.log", "kit", 1);
    // The variable limits this peer to the single tool echo, so it collides with a's tool of that
    // name and adds nothing else.
    auto second = stdio_peer_row("b", dir / "b.log", "kit", 2, {{"MCP_PEER_TOOLS", "echo"}});
    auto broken = mcp_row("c", 0);
    broken.command = "velmora-no-such-program";
    auto off = stdio_peer_row("d", dir / "d.log", "kit", 0);
    off.enabled = false;
    // The rows go in out of sort order, so the sequence found below must come from the sort column
    // and not from insertion.
    for (const auto& row : {second, broken, off, first}) put(row);
    sync();

    auto tools = envelope("GET", "/ai_mcp_server/tools");
    ASSERT_EQ(tools["code"], 200) << tools;
    // The route lists all eight tools: a's seven, then b's echo. A clash of names is settled
    // later, when the tools are collected for the model.
    auto all = kKitTools;
    all.push_back("echo");
    EXPECT_EQ(names_of(tools["data"]["tools"]), all);
    EXPECT_EQ(tools["data"]["tools"].back()["server_id"], "b");
    EXPECT_EQ(tools["data"]["tools"][3]["description"], "") << "a tool listed without a description";
    EXPECT_EQ(tools["data"]["tools"][0]["schema"], json::parse(R"({"type":"object","properties":{"text":{"type":"string"}}})"));

    LogCapture logs;
    std::vector<std::string> offered;
    for (const auto& t : pool->collect_kiln_tools()) {
        offered.push_back(t.name());
        // The model is offered each tool with the schema its server listed.
        EXPECT_EQ(t.parameters().raw(), tools["data"]["tools"][offered.size() - 1]["schema"]) << t.name();
    }
    EXPECT_EQ(offered, kKitTools);
    EXPECT_EQ(logs.count("[mcp] MCP tool name conflict, keep earlier: echo (server=b)"), 1u);
    offered.clear();
    // The set holds the names already taken by built-in tools. tool_search is in it and is the
    // last of the kit's names, so the expected list is the kit without its end.
    for (const auto& t : ToolBaseCollect::collect_mcp(*pool, {"tool_search", "output_read"}, nullptr)) {
        offered.push_back(t.name());
    }
    EXPECT_EQ(offered, std::vector<std::string>(kKitTools.begin(), kKitTools.end() - 1));
    EXPECT_EQ(logs.count("[mcp] MCP tool name conflicts with builtin, drop MCP tool: tool_search"), 1u);

    EXPECT_EQ(names_of(envelope("GET", "/ai_mcp_server/a/tools")["data"]["tools"]), kKitTools);
    EXPECT_EQ(envelope("GET", "/ai_mcp_server/c/tools"),
              (json{{"code", 500}, {"message", "failed to spawn stdio process: velmora-no-such-program: No such file or directory"}}));
    // A disabled server and an id without a row get the same answer, while c above answers the
    // text of its failed start.
    for (const char* id : {"d", "zz"}) {
        EXPECT_EQ(envelope("GET", std::string("/ai_mcp_server/") + id + "/tools"),
                  (json{{"code", 500}, {"message", "MCP server is not connected"}}));
    }
    auto prompts = envelope("GET", "/ai_mcp_server/prompts");
    ASSERT_EQ(prompts["code"], 200) << prompts;
    // Prompts are not reduced by name as tools are: both servers' sets appear in full, a's before
    // b's.
    EXPECT_EQ(names_of(prompts["data"]), (std::vector<std::string>{"greet", "img", "res", "greet", "img", "res"}));
    EXPECT_EQ(prompts["data"][0]["arguments"], json::parse(R"([{"name":"who","required":true,"description":""},
                                                               {"name":"mood","required":false,"description":""}])"));

    // Nothing connected: empty lists, no error.
    run_async(pool->on_exit());
    EXPECT_EQ(envelope("GET", "/ai_mcp_server/tools")["data"]["tools"], json::array());
    EXPECT_EQ(envelope("GET", "/ai_mcp_server/prompts")["data"], json::array());
}

// ---- the market of the account service

class McpMarketRoutes : public McpRoutes {
protected:
    void SetUp() override {
        McpRoutes::SetUp();
        // The skip returns from SetUp here, so PATH is untouched and no token is set. TearDown
        // still runs and must cope with that, which it does because path is simply empty.
        if (!account.started()) GTEST_SKIP() << "the account-service stand-in did not start";
        account.account("m@velmora.test", "pw");
        auto login = json::parse(http_call(boost::beast::http::verb::post, "/api/userApi/clientLogin",
                                           R"({"email":"m@velmora.test","password":"pw"})", "application/json",
                                           account.port())
                                     .body);
        BaseApiService::api_set_version("0.1.0");
        BaseApiService::api_configure(account.base(), 10s);
        // The token is shared static state and not part of the fixture, so it outlives the test
        // unless TearDown clears it.
        BaseApiService::api_set_token(login["data"]["token"].get<std::string>());
        // A stub npx on the PATH starts server-everything.
        fs::create_directories(dir / "bin");
        std::ofstream(dir / "bin" / "npx") << "#!/bin/sh\nexec " << node_binary() << " " << everything_script()
                                           << " stdio\n";
        fs::permissions(dir / "bin" / "npx", fs::perms::owner_all);
        // Only the stub: no real npx or uvx may fetch a package.
        path.emplace((dir / "bin").string());
    }
    void TearDown() override {
        BaseApiService::api_set_token(std::nullopt);
        McpRoutes::TearDown();
        // PATH comes back after the pool has stopped, so a server still being handled sees the
        // stub folder to the end. Without a PathFor, after a skip, this does nothing.
        path.reset();
    }
    json install(const std::string& market_id, json env = json::object()) {
        return envelope("POST", "/ai_mcp_server/market/install", json{{"marketId", market_id}, {"env", env}}.dump());
    }
    std::size_t rows() { return envelope("GET", "/ai_mcp_server/select_all")["data"].size(); }

    AccountPeer account;
    std::optional<PathFor> path;
};

// The extra keys are merged last and so can replace a default, as the entry with enabled false
// does. As the installs below show, runtime 0 gives an npx row, 1 a uvx row and 3 an HTTP row,
// while 4 is refused.
json market_entry(const std::string& id, const std::string& name, int runtime, json extra = json::object()) {
    json e = {{"id", id}, {"sort", 0}, {"enabled", true}, {"name", name}, {"runtime", runtime}, {"updateTime", 1}};
    e.update(extra);
    return e;
}

TEST_F(McpMarketRoutes, AnEntryIsInstalledOnceAsACheckedRowAfterTheLastOne) {
    const json items = json::array({
        market_entry("npm", "Everything", 0, {{"pkg", " P "}, {"args", R"(["A","B"])"}, {"title", "All"}}),
        market_entry("py", "Py", 1, {{"pkg", "P"}, {"enabled", false}}),
        market_entry("web", "Web", 3, {{"url", " http://127.0.0.1:1/mcp "}, {"envKeys", R"([{"key":"A","required":true}])"}}),
        market_entry("upper", "EVERYTHING", 2, {{"pkg", "velmora-no-such-program"}}),
        market_entry("req", "Req", 0, {{"pkg", "P"}, {"envKeys", R"([{"key":"TOKEN","required":true},{"key":"X"}])"}}),
        market_entry("keys", "Keys", 0, {{"pkg", "P"}, {"envKeys", "{}"}}),
        market_entry("args", "Args", 4, {{"pkg", "P"}, {"args", "[1]"}}),
        market_entry("r4", "R4", 4, {{"pkg", "P"}}),
        market_entry("blank", "   ", 2, {{"pkg", "x"}}),
    });
    account.control("market", {{"items", items}});
    auto listed = envelope("GET", "/ai_mcp_server/market/list");
    ASSERT_EQ(listed["code"], 200) << listed;
    ASSERT_EQ(listed["data"].size(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(listed["data"][i]["id"], items[i]["id"]);
        EXPECT_EQ(listed["data"][i]["enabled"], items[i]["enabled"]) << "disabled entries are listed too";
    }
    EXPECT_EQ(listed["data"][0]["title"], "All");

    auto npm = install("npm");
    ASSERT_EQ(npm["code"], 200) << npm;
    EXPECT_EQ(npm["data"]["command"], "npx");
    EXPECT_EQ(npm["data"]["args"], R"(["-y","P","A","B"])");
    // With no row stored the numbering begins at 1.
    EXPECT_EQ(npm["data"]["sort"], 1);
    EXPECT_EQ(npm["data"]["enabled"], true);
    EXPECT_GT(entry(npm["data"]["id"])["tool_count"].get<int>(), 0) << "connected through the stub";

    // The new row comes after the largest stored sort.
    for (auto [id, sort] : {std::pair{"s3", 3}, std::pair{"s7", 7}, std::pair{"sm2", -2}}) {
        auto row = mcp_row(id, static_cast<std::int16_t>(sort));
        row.enabled = false;
        put(row);
    }
    // This entry is marked disabled in the market, which does not stop it from being installed.
    auto py = install("py");
    ASSERT_EQ(py["code"], 200) << py;
    EXPECT_EQ(py["data"]["command"], "uvx");
    EXPECT_EQ(py["data"]["args"], R"(["P"])");
    EXPECT_EQ(py["data"]["sort"], 8);
    // The values go into headers because an HTTP server has no process to give an environment to.
    // B is passed on although the entry's envKeys do not name it.
    auto web = install("web", {{"A", "1"}, {"B", "2"}});
    ASSERT_EQ(web["code"], 200) << web;
    EXPECT_EQ(web["data"]["transport"], 1);
    EXPECT_EQ(web["data"]["url"], "http://127.0.0.1:1/mcp");
    EXPECT_TRUE(web["data"]["env"].is_null());
    EXPECT_EQ(web["data"]["headers"], R"({"A":"1","B":"2"})");

    const auto stored = rows();
    struct Refusal {
        std::string id;
        json env;
        json answer;
    };
    const std::vector<Refusal> refusals = {
        {"npm", json::object(), {{"code", 500}, {"message", "MCP server already installed: Everything"}}},
        {"nope", json::object(), {{"code", 500}, {"message", "mcp market item not found: nope"}}},
        {"req", {{"TOKEN", "   "}}, {{"code", 500}, {"message", "env TOKEN is required"}}},
        {"keys", json::object(), {{"code", 500}, {"message", "mcp market envKeys is not a JSON array"}}},
        {"args", json::object(), {{"code", 500}, {"message", "mcp market args is not a JSON array"}}},
        {"r4", json::object(), {{"code", 500}, {"message", "unsupported mcp market runtime: 4"}}},
        {"blank", json::object(), {{"code", 40039}, {"message", nullptr}}},
    };
    // The "args" entry has both bad args and runtime 4, and its answer names the args, so these
    // are checked before the runtime. The "req" case shows that a blank value counts as not given.
    for (const auto& r : refusals) {
        auto answer = install(r.id, r.env);
        if (r.answer["code"] == 500) {
            ASSERT_EQ(answer["code"], 500) << r.id << " " << answer;
            // A 500 message is compared by its beginning, because details such as a parser's text
            // may follow.
            EXPECT_EQ(answer["message"].get<std::string>().rfind(r.answer["message"].get<std::string>(), 0), 0u)
                << r.id << " " << answer;
        } else {
            EXPECT_EQ(answer, r.answer) << r.id;
        }
    }
    EXPECT_EQ(rows(), stored) << "a refused install saves nothing";

    // A disabled row of the name blocks too; another letter case does not.
    auto py_off = py["data"];
    // Only the enabled flag changes, so the row still holds its name and goes on blocking a second
    // install.
    py_off["enabled"] = false;
    ASSERT_EQ(envelope("POST", "/ai_mcp_server/update", py_off.dump())["code"], 200);
    EXPECT_EQ(install("py")["message"], "MCP server already installed: Py");
    EXPECT_EQ(install("upper")["code"], 200);
}

TEST_F(McpMarketRoutes, TwoInstallsOfOneEntryAtOnceSaveOneRow) {
    account.control("market", {{"items", json::array({market_entry("cmd", "Cmd", 2, {{"pkg", "velmora-no-such-program"}})})}});
    json answers[2];
    {
        // Each thread writes its own slot, and leaving the block joins both, so the answers are
        // complete and need no lock when they are read.
        std::jthread one([&] { answers[0] = install("cmd"); });
        std::jthread two([&] { answers[1] = install("cmd"); });
    }
    // Either thread may win, so the two outcomes are compared without regard to order. Had the
    // name check and the insert been separable, both could have answered "saved".
    std::multiset<std::string> outcomes;
    for (const auto& a : answers) outcomes.insert(a["code"] == 200 ? "saved" : a.value("message", ""));
    EXPECT_EQ(outcomes, (std::multiset<std::string>{"MCP server already installed: Cmd", "saved"}));
    EXPECT_EQ(rows(), 1u);
}

TEST_F(McpMarketRoutes, AnUnreachableOrSignedOutServiceSavesNothing) {
    account.control("market", {{"items", json::array({market_entry("cmd", "Cmd", 2, {{"pkg", "x"}})})}});
    // Refused by our own sign-in gate or by the client's error: no success either way.
    auto refused = [&](const std::string& method, const std::string& target, const std::string& body = {}) {
        auto reply = call(method, target, body);
        // Parsing runs with exceptions off, so a body that is not JSON gives a value that is no
        // object and counts as a refusal.
        auto e = nlohmann::json::parse(reply.body, nullptr, false);
        return reply.status != 200u || !e.is_object() || e["code"] != 200;
    };
    const std::string body = R"({"marketId":"cmd","env":{}})";
    // The cases go from no token, to a token the service does not know, to an address where no
    // service is expected. The last one keeps the unknown token.
    BaseApiService::api_set_token(std::nullopt);
    EXPECT_TRUE(refused("GET", "/ai_mcp_server/market/list"));
    EXPECT_TRUE(refused("POST", "/ai_mcp_server/market/install", body));
    BaseApiService::api_set_token("tk_unknown");
    EXPECT_TRUE(refused("GET", "/ai_mcp_server/market/list"));
    EXPECT_TRUE(refused("POST", "/ai_mcp_server/market/install", body));
    BaseApiService::api_configure("http://127.0.0.1:1", 5s);
    EXPECT_TRUE(refused("POST", "/ai_mcp_server/market/install", body));
    EXPECT_TRUE(refused("GET", "/ai_mcp_server/market/list"));
    EXPECT_EQ(rows(), 0u);
}

// ---- the assistant's rows and the cloud copy, at the service

TEST_F(McpRoutes, TheAssistantsRowsHideTheSecretsAndItsWritesCheckTheName) {
    auto service = app.require<AiMcpServerService>();
    AiCrudOver<AiMcpServerService, 13> crud(service);
    EXPECT_EQ(crud.entity(), "ai_mcp_server");
    EXPECT_EQ(crud.notify_entity_type(), 13);
    json fields = json::array();
    // Reduces each field to type, name and a hidden flag of 0 or 1, so the whole schema shown to
    // the assistant is compared at once. env and headers are the two hidden fields.
    for (const auto& f : crud.fields()) fields.push_back({std::string(f.ty), std::string(f.name), f.hidden ? 1 : 0});
    EXPECT_EQ(fields, json::parse(R"([["String","id",0],["i16","sort",0],["String","name",0],["bool","enabled",0],
        ["i16","transport",0],["Option < String >","env",1],["Option < String >","url",0],["Option < String >","args",0],
        ["Option < String >","headers",1],["Option < String >","command",0],["Option < i32 >","timeout_secs",0],
        ["Option < i64 >","user_saved_at",0]])"));

    auto row = mcp_row("a");
    row.enabled = false;
    row.env = R"({"K":"env-secret"})";
    row.headers = R"({"H":"header-secret"})";
    row.url = "http://u";
    put(row);
    // Hidden columns come back as null, so the assistant cannot tell a secret that is set from one
    // that is not.
    auto shown = run_async(crud.get("a"));
    EXPECT_TRUE(shown["env"].is_null());
    EXPECT_TRUE(shown["headers"].is_null());
    EXPECT_EQ(shown["url"], "http://u");
    auto page = run_async(crud.list(0, 20, std::nullopt));
    ASSERT_EQ(page["rows"].size(), 1u) << page;
    EXPECT_TRUE(page["rows"][0]["env"].is_null());

    // Reads past the masking, straight from the DAO, since the assistant's own view would show
    // null whether a secret was kept or lost.
    auto stored = [&] { return (*run(servers->find_by_id("a"))->read()); };
    // Since the assistant is shown null for a secret, it may well send that null back. For a
    // hidden field null therefore means "unchanged", while for a visible one such as url, below,
    // it clears the column.
    run_async(crud.update({{"id", "a"}, {"env", nullptr}, {"sort", 4}}));
    EXPECT_EQ(stored().env, R"({"K":"env-secret"})") << "a null secret keeps the stored one";
    EXPECT_EQ(stored().sort, 4);
    run_async(crud.update({{"id", "a"}, {"url", nullptr}}));
    EXPECT_EQ(stored().url, std::nullopt);
    run_async(crud.update({{"id", "a"}}));
    EXPECT_EQ(stored().headers, R"({"H":"header-secret"})");

    // Takes a callable so that the operation is created and run inside the try. A business error
    // becomes a pair of code and message, any other exception just its text.
    auto failure = [&](auto op) -> json {
        try {
            run_async(op());
        } catch (const std::exception& e) {
            const auto* biz = find_biz_error(e);
            return biz ? json{biz->code, biz->message} : json(std::string(e.what()));
        }
        return "no error";
    };
    EXPECT_EQ(run_async(crud.update({{"id", "a"}, {"name", "srv-a"}}))["name"], "srv-a") << "its own name is no clash";
    json twin = {{"id", ""}, {"sort", 0}, {"name", "srv-a"}, {"enabled", false}, {"transport", 0}};
    // The message of the clash is "a", the id of the row that already holds the name, not the name
    // itself.
    EXPECT_EQ(failure([&] { return crud.insert(twin); }), json::array({40093, "a"}));
    auto many = run_async(crud.insert_many({twin}));
    EXPECT_EQ(many["inserted"], 1) << "the batch does not check names";
    const std::string twin_id = many["ids"][0];
    // The twin sends the name it already has and is still refused, because another row holds it
    // too. A row that owns its name alone passes, as shown above.
    EXPECT_EQ(failure([&] { return crud.update({{"id", twin_id}, {"name", "srv-a"}}); }), json::array({40093, "a"}));

    EXPECT_EQ(failure([&] { return crud.update({{"name", "x"}}); }), "ai_mcp_server update requires id");
    EXPECT_EQ(failure([&] { return crud.update({{"id", "zz"}}); }), "ai_mcp_server not found: zz");
    EXPECT_EQ(failure([&] { return crud.get("zz"); }), "ai_mcp_server not found: zz");
    EXPECT_EQ(failure([&] { return crud.insert_many({}); }), "ai_mcp_server insert rows is empty");
    EXPECT_EQ(failure([&] { return crud.delete_many({}); }), "ai_mcp_server delete ids is empty");
    // The ids are deleted one after the other without undoing: twin_id is gone by the time "nope"
    // fails the call.
    EXPECT_EQ(failure([&] { return crud.delete_many({twin_id, "nope"}); }), "ai_mcp_server not found: nope");
    EXPECT_FALSE(run(servers->find_by_id(twin_id))) << "the first id stays deleted";
    EXPECT_EQ(run_async(crud.remove("a")), (json{{"deleted", 1}}));
    EXPECT_FALSE(pool->runtime_status("a").connected);

    // Only the user's own saves make a row the user's: the assistant's writes,
    // whatever they claim, leave it the assistant's.
    auto owned = mcp_row("owned");
    owned.user_saved_at = 1;
    put(owned);
    // The claimed time is not stored, and the earlier value 1 is dropped as well, so an
    // assistant's edit of a user's row takes the mark away.
    run_async(crud.update({{"id", "owned"}, {"user_saved_at", 4102444800000}}));
    EXPECT_EQ((*run(servers->find_by_id("owned"))->read()).user_saved_at, std::nullopt);
    json claimed = {{"id", ""}, {"sort", 0}, {"name", "claimed"}, {"enabled", false}, {"transport", 0},
                    {"user_saved_at", 4102444800000}};
    const std::string claimed_id = run_async(crud.insert(claimed))["id"];
    EXPECT_EQ((*run(servers->find_by_id(claimed_id))->read()).user_saved_at, std::nullopt);
}

TEST_F(McpRoutes, TheCloudCopyCarriesEveryColumnAndAnImportKeepsStoredNames) {
    auto service = app.require<AiMcpServerService>();
    auto full = stdio_peer_row("full", dir / "full.log", "kit", 2, {{"TOKEN", "clear-secret"}});
    full.headers = R"({"H":"v"})";
    full.url = "http://u";
    full.timeout_secs = 9;
    auto bare = mcp_row("bare", 1);
    bare.enabled = false;
    put(full);
    put(bare);
    auto exported = run_async(service->export_current());
    ASSERT_TRUE(exported.is_array());
    ASSERT_EQ(exported.size(), 2u);
    // Each exported row must have exactly these twelve keys, with empty columns written as null
    // and not left out.
    for (const auto& r : exported) {
        std::set<std::string> keys;
        for (auto it = r.begin(); it != r.end(); ++it) keys.insert(it.key());
        EXPECT_EQ(keys, (std::set<std::string>{"id", "sort", "name", "enabled", "transport", "env", "url", "args",
                                               "headers", "command", "timeout_secs", "user_saved_at"}));
        if (r["id"] == "bare") EXPECT_TRUE(r["env"].is_null() && r["timeout_secs"].is_null()) << r;
        // The export holds the secret in readable form, not the encrypted text from the table.
        if (r["id"] == "full") EXPECT_NE(r["env"].get<std::string>().find("clear-secret"), std::string::npos) << r;
    }

    // Four kinds of row: one under a new id whose name is already stored, one without an id, one
    // replacing a stored id, and one that is new.
    json payload = json::array({
        {{"id", "new"}, {"sort", 0}, {"name", "srv-bare"}, {"enabled", true}, {"transport", 0}},
        {{"id", ""}, {"sort", 0}, {"name", "nobody"}, {"enabled", true}, {"transport", 0}},
        {{"id", "full"}, {"sort", 5}, {"name", "srv-full"}, {"enabled", true}, {"transport", 0}, {"command", "c"}},
        {{"id", "added"}, {"sort", 6}, {"name", "added"}, {"enabled", true}, {"transport", 0},
         {"command", node_binary()}, {"args", json::array({mcp_peer_script()}).dump()}},
    });
    EXPECT_THROW(run_async(service->import_cloud(json::object())), std::exception);
    EXPECT_EQ(run(servers->find_all()).size(), 2u) << "an object fails before any write";

    LogCapture logs;
    run_async(service->import_cloud(payload));
    std::map<std::string, Model> after;
    // Keyed by id, the map puts the rows in ascending order whatever order they were read in, so
    // the list of ids below has one expected form.
    for (const auto& r : run(servers->find_all())) after[r.read()->id] = r.get();
    std::vector<std::string> ids;
    for (const auto& [id, row] : after) ids.push_back(id);
    // bare is still there although the payload does not contain its id, and "new", which came with
    // the same name, was skipped.
    EXPECT_EQ(ids, (std::vector<std::string>{"added", "bare", "full"}));
    EXPECT_EQ(after["full"].sort, 5);
    EXPECT_EQ(after["full"].env, std::nullopt) << "an imported row replaces the stored one whole";
    EXPECT_EQ(logs.count("[sync] import_cloud skip duplicate id=new"), 1u);
    EXPECT_EQ(logs.count("[sync] import_cloud skip empty id"), 1u);
    // The imported row is enabled and its command would run, so its not being connected is down to
    // the import and not to the row.
    EXPECT_FALSE(pool->runtime_status("added").connected) << "an import starts nothing";

    // An empty array is a valid copy that holds no rows, so it clears the table, unlike the object
    // above, which is refused.
    run_async(service->import_cloud(json::array()));
    EXPECT_TRUE(run(servers->find_all()).empty());
}

TEST_F(McpRoutes, ACallThatCannotBeMatchedToItsRunFailsWithItsOwnText) {
    put(stdio_peer_row("k", dir / "k.log", "kit"));
    sync();
    app.require<ChatSessionCacheManager>();
    std::optional<kiln_agent::DynamicTool> echo;
    for (auto& t : pool->collect_kiln_tools())
        if (t.name() == "echo") echo = std::move(t);
    ASSERT_TRUE(echo);
    // A failing tool returns its error in the outcome instead of throwing it, so the text is read
    // from there.
    auto failure = [&](const std::string& args, kiln_agent::ToolContext& ctx) -> std::string {
        auto outcome = run_async(echo->execute(args, ctx));
        return outcome.error ? outcome.error->message() : "no error";
    };
    kiln_agent::ToolContext bare;
    // Only the beginning is compared, because the text goes on with the name of a type. Without a
    // run context the call stops before the arguments are looked at.
    EXPECT_EQ(failure(R"({"text":"x"})", bare).rfind("required tool context value of type", 0), 0u);

    kiln_agent::ToolContext ctx;
    auto run_ctx = std::make_shared<AiRunContext>(AiRunContext::make("req-1", kiln_agent::Agent{}, "", AiRunFlags{}, 0,
                                                                     nullptr, 1, std::nullopt, nullptr, {}, {}));
    ctx.insert(RunContextRef(run_ctx));
    EXPECT_EQ(failure("[1]", ctx), "MCP tool arguments must be an object");
    // The call id travels inside the arguments under a reserved key. An empty text and a number
    // are both treated as no id.
    EXPECT_EQ(failure(R"({"text":"x","__internal_call_id":""})", ctx), "internal_call_id of the tool call is missing");
    EXPECT_EQ(failure(R"({"text":"x","__internal_call_id":7})", ctx), "internal_call_id of the tool call is missing");
    // The id is well formed here, but no such call was registered for the run. The run id is made
    // by make(), so the expected text takes it from the context.
    EXPECT_EQ(failure(R"({"text":"x","__internal_call_id":"c1"})", ctx),
              "tool cancel not found: req_id=req-1 run_id=" + run_ctx->run_id + " call_id=c1");
    // All of the calls above failed on this side: the server's log holds no tools/call.
    EXPECT_TRUE(received(dir / "k.log", "tools/call").empty());
}

}  // namespace
}  // namespace velmora::test
