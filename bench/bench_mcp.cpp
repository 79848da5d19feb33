// Our MCP client against the SDK's own client on server-everything over
// stdio, in the same run: connect and list (anchor: the SDK's Client with its
// StdioClientTransport), 1,000 sequential echo calls (anchor: the same calls
// through the SDK client), and a pool sync of 8 enabled servers (anchor: 8
// sequential connects of the same rows); then the servers in use:
// collect_kiln_tools over 10 servers of 50 tools (anchor: list_tools of the
// same pool) and create_server with five enabled stdio servers stored
// (anchor: one DAO insert and five sequential connects of the same rows);
// POST /ai_mcp_server/probe on the real program (anchor: McpServerRuntime::probe
// of the same row called here). Prints each figure and its ratio. The program
// listens on its fixed port: run inside a network namespace of its own.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

#include "ai/mcp/mcp_client_pool.hpp"
#include "ai/service/service_ai_mcp_server.hpp"
#include "base/db/data_conn_factory.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/crypto_util.hpp"
#include "core/key_store.hpp"
#include "program_http.hpp"
#include "program_run.hpp"
#include "support/mcp_peer.hpp"
#include "support/node_oracle.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;
using Model = entity::ai_mcp_server::Model;

template <class T>
T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(boost::asio::make_strand(runtime::io()), std::move(task), boost::asio::use_future).get();
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

Model everything(std::string id) {
    auto row = test::mcp_row(std::move(id));
    row.command = test::node_binary();
    row.args = nlohmann::json::array({test::everything_script(), "stdio"}).dump();
    return row;
}

double sdk(const std::string& mode, int n) {
    auto out = test::node_oracle("mcp_bench_sdk.mjs", {{"mode", mode},
                                                        {"n", n},
                                                        {"command", test::node_binary()},
                                                        {"args", {test::everything_script(), "stdio"}}});
    return out.is_object() ? out["ms"].get<double>() : -1;
}

void report(const char* what, double ours, double anchor, const char* anchor_name) {
    std::printf("%-34s ours %9.1f ms   %s %9.1f ms   ratio %.2f\n", what, ours, anchor_name, anchor, ours / anchor);
}

}  // namespace

int main() {
    runtime::start();
    constexpr int kConnects = 10;
    constexpr int kCalls = 1000;

    // Connect and list, the session dropped each time (as the SDK closes its client).
    run([]() -> boost::asio::awaitable<void> { co_await McpServerRuntime::connect(everything("warm")); }());
    double ours_connect = 0;
    for (int i = 0; i < kConnects; ++i) {
        auto t0 = Clock::now();
        auto rt = run(McpServerRuntime::connect(everything("c")));
        ours_connect += ms_since(t0);
    }
    report("connect and list (x10)", ours_connect, sdk("connect", kConnects), "SDK Client");

    // Sequential echo calls through one handle.
    auto rt = run(McpServerRuntime::connect(everything("e")));
    auto peer = *rt.peer();
    auto t0 = Clock::now();
    run([](mcp::McpClient peer) -> boost::asio::awaitable<void> {
        const nlohmann::json args{{"message", "x"}};
        for (int i = 0; i < kCalls; ++i) co_await peer.call_tool("echo", args);
    }(peer));
    // Read before the anchor runs: the order in which arguments are evaluated is unspecified.
    const double calls_ms = ms_since(t0);
    report("1000 echo calls", calls_ms, sdk("calls", kCalls), "SDK Client");

    // A sync of 8 enabled rows beside 8 sequential connects of the same rows.
    crypto_util::set_key_store(std::make_shared<MemoryKeyStore>());
    auto dir = std::filesystem::temp_directory_path() / ("velmora-bench-mcp-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    {
        AppRegistry app;
        app.add(std::make_shared<DataConnFactory>([dir] { return dir; }));
        auto factory = app.require<DataConnFactory>();
        run(factory->start());
        auto dao = app.require<AiMcpServerDao>();
        run(dao->start());
        std::vector<Model> rows;
        for (int i = 0; i < 8; ++i) {
            rows.push_back(everything("s" + std::to_string(i)));
            run([](std::shared_ptr<AiMcpServerDao> dao, Model row) -> boost::asio::awaitable<void> {
                co_await dao->insert(std::move(row));
            }(dao, rows.back()));
        }
        auto pool = app.require<McpClientPool>();
        t0 = Clock::now();
        run(pool->sync_from_db());
        double sync_ms = ms_since(t0);
        run(pool->on_exit());
        t0 = Clock::now();
        std::vector<McpServerRuntime> kept;
        for (const auto& row : rows) kept.push_back(run(McpServerRuntime::connect(row)));
        report("sync_from_db of 8 servers", sync_ms, ms_since(t0), "8 connects");
        run(pool->on_exit());
        kept.clear();
        for (const auto& row : rows) run(dao->delete_by_id(row.id));
        auto insert = [&](Model row) {
            run([](std::shared_ptr<AiMcpServerDao> dao, Model row) -> boost::asio::awaitable<void> {
                co_await dao->insert(std::move(row));
            }(dao, std::move(row)));
        };

        // The catalogue of 10 servers of 50 tools, names distinct.
        for (int i = 0; i < 10; ++i) {
            insert(test::stdio_peer_row("m" + std::to_string(i), dir / "m.log", "kit", static_cast<std::int16_t>(i),
                                        {{"MCP_PEER_MANY", "50"}, {"MCP_PEER_PREFIX", "s" + std::to_string(i) + "_"}}));
        }
        run(pool->sync_from_db());
        constexpr int kRounds = 200;
        std::size_t seen = 0;
        t0 = Clock::now();
        for (int i = 0; i < kRounds; ++i) seen += pool->list_tools().size();
        const double listing = ms_since(t0);
        t0 = Clock::now();
        for (int i = 0; i < kRounds; ++i) seen += pool->collect_kiln_tools().size();
        report("collect_kiln_tools 10x50 (x200)", ms_since(t0), listing, "list_tools");
        if (seen != 2u * kRounds * 500u) std::printf("unexpected tool count %zu\n", seen);
        run(pool->on_exit());
        for (int i = 0; i < 10; ++i) run(dao->delete_by_id("m" + std::to_string(i)));

        // A save with five enabled stdio servers stored.
        auto service = app.require<AiMcpServerService>();
        std::vector<Model> five;
        for (int i = 0; i < 5; ++i) {
            five.push_back(test::stdio_peer_row("f" + std::to_string(i), dir / "f.log"));
            insert(five.back());
        }
        auto added = test::stdio_peer_row("", dir / "added.log");
        added.enabled = false;
        t0 = Clock::now();
        run([](std::shared_ptr<AiMcpServerService> service, Model row) -> boost::asio::awaitable<void> {
            co_await service->create_server(std::move(row), McpStarter::User);
        }(service, added));
        const double create_ms = ms_since(t0);
        run(pool->on_exit());
        added.id = "anchor";
        t0 = Clock::now();
        insert(added);
        for (const auto& row : five) kept.push_back(run(McpServerRuntime::connect(row)));
        report("create_server, 5 enabled servers", create_ms, ms_since(t0), "insert + 5 connects");
        run(pool->on_exit());
    }

    // A trial connect through the route, alternated with the same trial called here.
    {
        auto program = bench::start(dir / "data");
        if (!bench::wait_ready(program.out)) return 1;
        bench::drain_output(program);
        bench::ProgramHttp http;
        auto body = test::kit_body("Probe", 0, dir / "p.log");
        body["enabled"] = false;
        auto row = test::stdio_peer_row("", dir / "p.log", "kit");
        row.name = "Probe";
        row.enabled = false;
        constexpr int kProbes = 10;
        double route_ms = 0, direct_ms = 0;
        for (int i = 0; i <= kProbes; ++i) {
            t0 = Clock::now();
            const auto answer = nlohmann::json::parse(http.post("/ai_mcp_server/probe", body.dump()));
            const double one_route = ms_since(t0);
            if (answer["code"] != 200) {
                std::printf("probe failed: %s\n", answer.dump().c_str());
                return 1;
            }
            t0 = Clock::now();
            run(McpServerRuntime::probe(row));
            const double one_direct = ms_since(t0);
            if (i == 0) continue;  // the first of each warms the caches
            route_ms += one_route;
            direct_ms += one_direct;
        }
        report("POST /ai_mcp_server/probe (x10)", route_ms, direct_ms, "probe direct");
        ::kill(program.pid, SIGTERM);
        ::waitpid(program.pid, nullptr, 0);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
