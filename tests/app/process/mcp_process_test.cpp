// The program starts the enabled MCP servers of app.db in the background
// ("mcp-sync") without holding up its routes, and ends their children at exit.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/process/http_client.hpp"
#include "app/process/process_fixture.hpp"
#include "support/mcp_peer.hpp"

namespace velmora::test {
namespace mcp_process_test {

using nlohmann::json;
using boost::beast::http::verb;

class McpProcess : public ProcessTest {
protected:
    json list() {
        auto a = http_call(verb::get, "/ai_mcp_server/list_runtime");
        auto e = json::parse(a.body, nullptr, false);
        EXPECT_EQ(e["code"], 200) << a.body;
        return e["data"];
    }
    static json entry(const json& all, const std::string& id) {
        for (auto& e : all)
            if (e["server"]["id"] == id) return e;
        return nullptr;
    }
    static json row(const std::string& id, int sort, json args, const std::string& log) {
        return {{"id", id},
                {"sort", sort},
                {"name", id},
                {"enabled", true},
                {"transport", 0},
                {"command", node_binary()},
                {"args", args.dump()},
                {"env", json{{"MCP_PEER_LOG", log}}.dump()}};
    }
};

TEST_F(McpProcess, StartUpConnectsTheEnabledServersWithoutHoldingUpTheRoutes) {
    auto fast_log = (root / "fast.log").string(), slow_log = (root / "slow.log").string();
    {
        auto& first = launch();
        ASSERT_TRUE(ready(first));
        auto off = row("off", 3, {mcp_peer_script()}, (root / "off.log").string());
        off["enabled"] = false;
        auto gone = row("gone", 4, json::array(), (root / "gone.log").string());
        gone["command"] = "velmora-no-such-program";
        json rows{row("slow", 2, {mcp_peer_script(), "--mode=slow-init"}, slow_log),
                  row("fast", 1, {mcp_peer_script()}, fast_log), off, gone};
        auto saved = http_call(verb::post, "/ai_mcp_server/insert_batch", rows.dump());
        ASSERT_EQ(json::parse(saved.body)["code"], 200) << saved.body;
        // Saved rows are not started until the next sync.
        EXPECT_FALSE(entry(list(), "fast")["connected"].get<bool>());
        first.signal(SIGTERM);
        ASSERT_TRUE(first.wait(std::chrono::seconds(10)));
    }

    auto& second = launch();
    ASSERT_TRUE(ready(second));
    // While the slow server is still in its handshake, the routes answer.
    ASSERT_TRUE(eventually([&] { return !received(slow_log, "initialize").empty(); }, std::chrono::seconds(20)));
    EXPECT_FALSE(entry(list(), "slow")["connected"].get<bool>());

    json all;
    EXPECT_TRUE(eventually([&] {
        all = list();
        return entry(all, "slow")["connected"] == true && entry(all, "fast")["connected"] == true &&
               !entry(all, "gone")["last_error"].is_null();
    }, std::chrono::seconds(30))) << all;
    std::vector<std::string> ids;
    for (auto& e : all) ids.push_back(e["server"]["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"fast", "slow", "off", "gone"}));
    auto state = [&](const std::string& id) {
        auto e = entry(all, id);
        return json{e["connected"], e["tool_count"], e["last_error"]};
    };
    EXPECT_EQ(state("fast"), json::parse(R"([true,4,null])"));
    EXPECT_EQ(state("slow"), json::parse(R"([true,4,null])"));
    EXPECT_EQ(state("off"), json::parse(R"([false,0,null])"));
    EXPECT_EQ(state("gone"), json::parse(R"([false,0,"failed to spawn stdio process: No such file or directory"])"));
    EXPECT_NE(log().find("[mcp] MCP server [gone] connect failed: failed to spawn stdio process: No such file or directory"),
              std::string::npos);
    EXPECT_TRUE(peer_log(root / "off.log").empty());

    // Exit ends the servers' children.
    int fast_pid = logged(fast_log, "pid").get<int>(), slow_pid = logged(slow_log, "pid").get<int>();
    EXPECT_TRUE(pid_alive(fast_pid));
    second.signal(SIGTERM);
    EXPECT_TRUE(second.wait(std::chrono::seconds(10)));
    EXPECT_TRUE(eventually([&] { return !pid_alive(fast_pid) && !pid_alive(slow_pid); }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace velmora::test
