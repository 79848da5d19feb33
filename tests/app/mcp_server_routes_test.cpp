// The MCP servers' live state and reconnect over the local API, with the
// pool following real rows in app.db: real servers over stdio and HTTP, the
// launcher's rewrites reaching stub runtimes of a test installer, the
// server secrets stored encrypted, and the pool's failures kept per server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "ai/mcp/mcp_client_pool.hpp"
#include "ai/mcp/runtime_installer.hpp"
#include "app/api_fixture.hpp"
#include "base/dao/dao_ai_mcp_server.hpp"
#include "base/runtime.hpp"
#include "core/ai_tool_error.hpp"
#include "core/json/codec_impl.hpp"
#include "core/entity/json_form.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/mcp_peer.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Model = entity::ai_mcp_server::Model;
using namespace std::chrono_literals;

// Stub runtimes that write their arguments and environment next to themselves.
class StubInstaller : public RuntimeInstaller {
public:
    explicit StubInstaller(fs::path dir) : dir_(std::move(dir)) {
        fs::create_directories(dir_ / "stubs");
        for (const char* name : {"deno", "uv"}) {
            auto file = dir_ / "stubs" / name;
            std::ofstream(file) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.argv\"\n/usr/bin/env > \"$0.env\"\nexit 3\n";
            fs::permissions(file, fs::perms::owner_all);
        }
    }
    boost::asio::awaitable<fs::path> ensure(ManagedRuntime tool) const override {
        ++asked;
        co_return dir_ / "stubs" / std::string(runtime_name(tool));
    }
    fs::path data_dir() const override { return dir_; }
    fs::path stub(const char* name) const { return dir_ / "stubs" / name; }

    mutable std::atomic<int> asked{0};

private:
    fs::path dir_;
};

// PATH for one test, restored after it.
class PathFor {
public:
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

std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class McpRoutes : public ApiServerTest {
protected:
    void SetUp() override {
        ApiServerTest::SetUp();
        runtime::start();
        installer = std::make_shared<StubInstaller>(dir);
        app.add<RuntimeInstaller>(installer);
        servers = started<AiMcpServerDao>();
        pool = app.require<McpClientPool>();
        ready();
    }
    void TearDown() override {
        run_async(pool->on_exit());
        ApiServerTest::TearDown();
    }

    void put(const Model& row) { run(servers->insert(row)); }
    json list() {
        auto e = envelope("GET", "/ai_mcp_server/list_runtime");
        EXPECT_EQ(e["code"], 200) << e;
        return e["data"];
    }
    json entry(const std::string& id) {
        for (auto& e : list())
            if (e["server"]["id"] == id) return e;
        return nullptr;
    }
    json reconnect(const std::string& id) { return envelope("POST", "/ai_mcp_server/" + id + "/reconnect"); }
    void sync() { run_async(pool->sync_from_db()); }
    static json state(bool connected, int tools, json error = nullptr) {
        return {{"connected", connected}, {"tool_count", tools}, {"last_error", error}};
    }
    static json state_of(json e) {
        e.erase("server");
        return e;
    }
    std::string raw_column(const std::string& id, const std::string& column) {
        RawDb raw(file);
        return raw.one("SELECT " + column + " FROM ai_mcp_server WHERE id = '" + id + "'");
    }

    std::shared_ptr<StubInstaller> installer;
    std::shared_ptr<AiMcpServerDao> servers;
    std::shared_ptr<McpClientPool> pool;
};

TEST_F(McpRoutes, ListRuntimeGivesEveryRowWithItsServerInStableSortOrder) {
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

    LogCapture logs;
    sync();
    EXPECT_EQ(logs.count("[mcp] MCP server [c] connect failed: failed to spawn stdio process: No such file or directory"), 1u);
    // Stable by sort: equal sorts keep the order the rows are read in (select_all's).
    std::vector<std::string> read_order, listed;
    auto rows = envelope("GET", "/ai_mcp_server/select_all");
    for (auto& r : rows["data"]) read_order.push_back(r["id"]);
    EXPECT_EQ(rows["data"].size(), 4u) << rows;
    std::stable_sort(read_order.begin(), read_order.end(), [](const std::string& x, const std::string& y) {
        auto rank = [](const std::string& id) { return id == "d" ? 0 : id == "b" ? 1 : 2; };
        return rank(x) < rank(y);
    });
    auto all = list();
    for (auto& e : all) listed.push_back(e["server"]["id"]);
    EXPECT_EQ(listed, read_order);

    EXPECT_EQ(state_of(entry("a")), state(true, 4));
    EXPECT_EQ(state_of(entry("b")), state(false, 0));
    EXPECT_EQ(state_of(entry("c")), state(false, 0, "failed to spawn stdio process: No such file or directory"));
    EXPECT_EQ(state_of(entry("d")), state(true, 4));
    EXPECT_EQ(entry("a")["server"]["name"], "srv-a");
    EXPECT_TRUE(received(dir / "b.log", "initialize").empty());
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
    int a1 = logged(dir / "a.log", "pid").get<int>();
    int b1 = logged(dir / "b.log", "pid").get<int>();

    fs::remove(dir / "a.log");
    auto answer = reconnect("a");
    EXPECT_EQ(answer["code"], 200) << answer;
    EXPECT_EQ(state_of(answer["data"]), state(true, 4));
    EXPECT_EQ(answer["data"]["server"]["id"], "a");
    int a2 = logged(dir / "a.log", "pid").get<int>();
    EXPECT_NE(a2, a1);
    EXPECT_TRUE(eventually([&] { return !pid_alive(a1); }, 10s));
    EXPECT_TRUE(pid_alive(b1));
    EXPECT_EQ(received(dir / "b.log", "initialize").size(), 1u);

    // A start that fails answers its text and leaves the failed entry.
    EXPECT_EQ(reconnect("c"), (json{{"code", 500}, {"message", "failed to spawn stdio process: No such file or directory"}}));
    EXPECT_EQ(state_of(entry("c")), state(false, 0, "failed to spawn stdio process: No such file or directory"));

    // A disabled server is stopped, its entry gone.
    auto off = stdio_peer_row("b", dir / "b.log");
    off.enabled = false;
    run(servers->update(off));
    EXPECT_EQ(reconnect("b"), (json{{"code", 500}, {"message", "MCP server is disabled"}}));
    EXPECT_EQ(state_of(entry("b")), state(false, 0));
    EXPECT_TRUE(eventually([&] { return !pid_alive(b1); }, 10s));

    // Ids of no row start nothing.
    auto before = list();
    for (std::string id : {std::string("nope"), std::string(300, 'a'), std::string("%20")}) {
        EXPECT_EQ(reconnect(id)["code"], 40038) << id;
    }
    EXPECT_EQ(list(), before);
    EXPECT_EQ(logged(dir / "a.log", "pid").get<int>(), a2);
}

TEST_F(McpRoutes, EnvAndHeadersAreStoredEncryptedAndReachTheServerInClear) {
    HttpMcpPeer http(dir / "http.log");
    ASSERT_TRUE(http.ready());
    // Long secrets: a short one could turn up in the ciphertext's text by chance.
    put(stdio_peer_row("s", dir / "s.log", "normal", 0, {{"TOKEN", "env-secret-7Qm2"}}));
    auto remote = http_row("h", http.url());
    remote.headers = R"({"X-Token":"header-secret-9Zx4"})";
    put(remote);
    for (const auto& [id, column, secret] : {std::tuple{"s", "env", "env-secret-7Qm2"}, std::tuple{"h", "headers", "header-secret-9Zx4"}}) {
        auto stored = raw_column(id, column);
        EXPECT_EQ(stored.rfind("enc1:", 0), 0u) << stored;
        EXPECT_EQ(stored.find(secret), std::string::npos);
    }
    EXPECT_EQ(reconnect("s")["code"], 200);
    EXPECT_EQ(reconnect("h")["code"], 200);
    EXPECT_EQ(logged(dir / "s.log", "env"), json::parse(R"({"TOKEN":"env-secret-7Qm2"})"));
    EXPECT_EQ(logged(dir / "http.log", "headers").value("x-token", ""), "header-secret-9Zx4");
    // The routes answer the rows in clear, as they do the other secrets.
    EXPECT_EQ(entry("h")["server"]["headers"], R"({"X-Token":"header-secret-9Zx4"})");
}

TEST_F(McpRoutes, ClearSecretsStoredBeforeAreEncryptedOnceAtStart) {
    put(stdio_peer_row("kept", dir / "k.log", "normal", 0, {{"TOKEN", "old"}}));
    auto sealed = raw_column("kept", "env");
    {
        RawDb raw(file);
        raw.exec("INSERT INTO ai_mcp_server (id, sort, name, enabled, transport, env, headers) VALUES "
                 "('clear', 0, 'c', 1, 1, '{\"TOKEN\":\"t9\"}', '{\"X-Token\":\"h9\"}')");
    }
    auto reopened = std::make_shared<AiMcpServerDao>(factory);
    run(reopened->start());
    for (const char* column : {"env", "headers"}) {
        auto stored = raw_column("clear", column);
        EXPECT_EQ(stored.rfind("enc1:", 0), 0u) << stored;
    }
    EXPECT_EQ(raw_column("kept", "env"), sealed);
    auto row = run(reopened->find_by_id("clear"));
    ASSERT_TRUE(row);
    EXPECT_EQ((*row->read()).env, R"({"TOKEN":"t9"})");
    EXPECT_EQ((*row->read()).headers, R"({"X-Token":"h9"})");
}

TEST_F(McpRoutes, LauncherFailuresLeaveTheirServerDisconnectedAndTheNextRowsStart) {
    auto good = stdio_peer_row("good", dir / "good.log", "normal", 5);
    PathFor path((dir / "empty").string());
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
    EXPECT_EQ(installer->asked, 5);
    for (const auto& c : cases) {
        auto e = entry(c.row.id);
        EXPECT_FALSE(e["connected"].get<bool>());
        auto error = e["last_error"].get<std::string>();
        if (c.error.ends_with('*')) {
            EXPECT_EQ(error.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << error;
        } else {
            EXPECT_EQ(error, c.error);
        }
        EXPECT_EQ(logs.count("[mcp] MCP server [" + c.row.id + "] resolve launcher failed: " + error), 1u) << error;
    }
    EXPECT_EQ(state_of(entry("good")), state(true, 4));
}

TEST_F(McpRoutes, MissingRunnersAreReplacedByTheManagedRuntimes) {
    fs::create_directories(dir / "bin" / "npx");  // a folder of that name is no npx
    PathFor path((dir / "bin").string());
    auto row = mcp_row("n");
    row.command = " npx ";
    row.args = R"(["-y","P","--port","3000"])";
    row.env = R"({"Z":"1","DENO_DIR":"/mine","A":"2"})";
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
    EXPECT_EQ(reconnect("n")["code"], 500);
    EXPECT_EQ(lines_of(installer->stub("deno").string() + ".argv"),
              (std::vector<std::string>{"run", "--allow-all", "--quiet", "--no-lock", "--node-modules-dir=none", "npm:P",
                                        "--port", "3000"}));
    auto deno_env = lines_of(installer->stub("deno").string() + ".env");
    for (auto want : {"DENO_DIR=" + (dir / "tools/deno-cache").string(), std::string("DENO_NO_UPDATE_CHECK=1"),
                      std::string("Z=1"), std::string("A=2")}) {
        EXPECT_NE(std::find(deno_env.begin(), deno_env.end(), want), deno_env.end()) << want;
    }
    EXPECT_EQ(logs.count("[mcp] server=srv-n 本机无 npx, 改用托管 deno 运行 npm:P"), 1u);

    EXPECT_EQ(reconnect("v")["code"], 500);
    EXPECT_EQ(lines_of(installer->stub("uv").string() + ".argv"),
              (std::vector<std::string>{"tool", "run", "--from", "pkg", "cmd"}));
    auto uv_env = lines_of(installer->stub("uv").string() + ".env");
    for (auto want : {"UV_PYTHON_INSTALL_DIR=" + (dir / "tools/uv-python").string(),
                      "UV_CACHE_DIR=" + (dir / "tools/uv-cache").string(),
                      "UV_TOOL_DIR=" + (dir / "tools/uv-tools").string(), std::string("UV_PYTHON_PREFERENCE=managed")}) {
        EXPECT_NE(std::find(uv_env.begin(), uv_env.end(), want), uv_env.end()) << want;
    }
    EXPECT_EQ(logs.count("[mcp] server=srv-v 本机无 uvx, 改用托管 uv 运行"), 1u);

    // The rewritten row: the env keys in ascending order, the other columns as stored.
    auto resolver = app.require<McpCommandResolver>();
    auto resolved = run_async(resolver->resolve(row));
    EXPECT_EQ(resolved.command, installer->stub("deno").string());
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
    std::ofstream(bin / "npx") << "#!/bin/sh\nexec " << node_binary() << " " << everything_script() << " stdio\n";
    fs::permissions(bin / "npx", fs::perms::owner_all);

    auto with = [](std::string id, std::string command, std::int16_t transport = 0) {
        auto row = mcp_row(std::move(id));
        row.command = std::move(command);
        row.transport = transport;
        row.args = R"(["-y","P"])";
        if (transport == 1) row.url = "http://127.0.0.1:1/mcp";
        return row;
    };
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
        int asked = installer->asked;
        json answer;
        {
            PathFor path(c.path);
            answer = reconnect(c.row.id);
        }
        EXPECT_EQ(installer->asked - asked, c.rewritten ? 1 : 0);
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
    McpClientPool own(dao, app.require<McpCommandResolver>());
    // Gone from the table behind the cache: the sync still finds it.
    RawDb(file).exec("DELETE FROM ai_mcp_server");
    run_async(own.sync_from_db());
    EXPECT_TRUE(own.runtime_status("a").connected);
    int pid = logged(dir / "a.log", "pid").get<int>();

    dao->fail = true;
    LogCapture logs;
    run_async(own.sync_from_db());
    EXPECT_EQ(logs.count("[mcp] MCP sync_from_db find_all failed: disk is gone"), 1u);
    auto status = own.runtime_status("a");
    EXPECT_TRUE(status.connected);
    EXPECT_EQ(status.tool_count, 4);
    EXPECT_TRUE(pid_alive(pid));
    EXPECT_EQ(received(dir / "a.log", "initialize").size(), 1u);
    run_async(own.on_exit());
    EXPECT_TRUE(eventually([&] { return !pid_alive(pid); }, 10s));
    EXPECT_FALSE(own.runtime_status("a").connected);
}

}  // namespace
}  // namespace velmora::test
