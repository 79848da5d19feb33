// The MCP server market of the account service: listing it, and turning an
// entry with the user's values into a server row.
#include <gtest/gtest.h>

#include "ai/service/service_ai_mcp_server.hpp"
#include "core/api/result_model.hpp"
#include "core/json/codec_impl.hpp"
#include "platform/fake_account.hpp"
#include "platform/service/base_api.hpp"
#include "support/async.hpp"

namespace velmora {
namespace mcp_market_test {

using test::FakeAccountService;
using Values = std::map<std::string, std::string>;

McpMarketItem entry(std::int32_t runtime, std::optional<std::string> pkg, std::optional<std::string> args = {},
                    std::optional<std::string> env_keys = {}, std::optional<std::string> url = {}) {
    McpMarketItem item;
    item.id = "m1";
    item.name = "Files";
    item.runtime = runtime;
    item.pkg = std::move(pkg);
    item.args = std::move(args);
    item.env_keys = std::move(env_keys);
    item.url = std::move(url);
    return item;
}

std::string refusal(const McpMarketItem& item, Values values = {}) {
    try {
        AiMcpServerService::build_from_market(item, std::move(values), 1);
    } catch (const Error& e) {
        return e.message();
    }
    return "no error";
}

TEST(McpMarket, an_entry_becomes_the_command_or_address_of_its_runtime) {
    using Opt = std::optional<std::string>;
    struct Case {
        McpMarketItem item;
        Values values;
        std::int16_t transport;
        Opt command, args, url, env, headers;
    };
    const Opt none;
    const std::string token_key = R"([{"key":"TOKEN","required":true},{"key":"HINT"}])";
    const std::vector<Case> cases = {
        {entry(0, " @mcp/files ", R"(["--root", "/srv"])", token_key), {{"TOKEN", " t "}, {"OTHER", ""}}, 0,
         "npx", R"(["-y","@mcp/files","--root","/srv"])", none, R"({"OTHER":"","TOKEN":" t "})", none},
        {entry(1, "mcp-git", "  "), {}, 0, "uvx", R"(["mcp-git"])", none, none, none},
        {entry(2, "/opt/tool", R"(["serve"])"), {{"A", "1"}}, 0, "/opt/tool", R"(["serve"])", none, R"({"A":"1"})", none},
        {entry(2, "tool"), {}, 0, "tool", none, none, none, none},
        {entry(3, none, none, token_key, " https://mcp.example/x "), {{"TOKEN", "Bearer k"}}, 1, none, none,
         "https://mcp.example/x", none, R"({"TOKEN":"Bearer k"})"},
    };
    for (const auto& c : cases) {
        auto row = AiMcpServerService::build_from_market(c.item, c.values, 4);
        const std::string at = "runtime " + std::to_string(c.item.runtime) + " " + c.item.pkg.value_or("-");
        EXPECT_EQ(row.id, "") << at;
        EXPECT_EQ(row.name, "Files") << at;
        EXPECT_EQ(row.sort, 4) << at;
        EXPECT_TRUE(row.enabled) << at;
        EXPECT_EQ(row.transport, c.transport) << at;
        EXPECT_EQ(row.command, c.command) << at;
        EXPECT_EQ(row.args, c.args) << at;
        EXPECT_EQ(row.url, c.url) << at;
        EXPECT_EQ(row.env, c.env) << at;
        EXPECT_EQ(row.headers, c.headers) << at;
        EXPECT_EQ(row.timeout_secs, std::nullopt) << at;
    }
}

TEST(McpMarket, entries_that_cannot_be_installed_are_refused) {
    const std::string token_key = R"([{"key":"TOKEN","required":true}])";
    struct Case {
        McpMarketItem item;
        Values values;
        std::string message;
    };
    const std::vector<Case> cases = {
        {entry(0, ""), {}, "mcp market item Files has no npm package"},
        {entry(1, std::nullopt), {}, "mcp market item Files has no python package"},
        {entry(2, "   "), {}, "mcp market item Files has no command"},
        {entry(3, "pkg", std::nullopt, std::nullopt, " "), {}, "mcp market item Files has no url"},
        {entry(4, "pkg"), {}, "unsupported mcp market runtime: 4"},
        {entry(-1, "pkg"), {}, "unsupported mcp market runtime: -1"},
        {entry(0, "pkg", std::nullopt, R"({"key":"TOKEN"})"), {}, "mcp market envKeys is not a JSON array"},
        {entry(0, "pkg", std::nullopt, R"([{"label":"no key"}])"), {}, "mcp market envKeys is not a JSON array"},
        {entry(0, "pkg", R"(["a", 1])"), {}, "mcp market args is not a JSON array"},
        {entry(0, "pkg", "--flag"), {}, "mcp market args is not a JSON array"},
        {entry(0, "pkg", std::nullopt, token_key), {}, "env TOKEN is required"},
        {entry(0, "pkg", std::nullopt, token_key), {{"TOKEN", " \t"}}, "env TOKEN is required"},
        // The first failure wins: the keys are read before the runtime is.
        {entry(9, "", std::nullopt, token_key), {}, "env TOKEN is required"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.item, c.values), c.message) << c.message;
}

TEST(McpMarket, the_market_is_listed_as_the_account_service_sends_it) {
    FakeAccountService fake;
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
    BaseApiService::api_set_version("0.1.0");
    BaseApiService::api_configure(fake.base(), std::chrono::milliseconds(2000));
    BaseApiService::api_set_token(std::string("tok"));
    fake.on([](const auto&) {
        return FakeAccountService::envelope(
            200, "OK", R"([{"id":"b","name":"B","runtime":3,"url":"https://b"},{"id":"a","name":"A","runtime":0,"pkg":"p","sort":2}])");
    });
    auto items = test::run_async(AiMcpServerService::fetch_market());
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].id, "b");
    EXPECT_EQ(items[1].sort, 2);
    auto seen = fake.requests().back();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/api/mcpMarketApi/list");
    EXPECT_EQ(seen.headers["authorization"], "Bearer tok");

    fake.on([](const auto&) { return FakeAccountService::envelope(401, "signed out"); });
    try {
        test::run_async(AiMcpServerService::fetch_market());
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        ASSERT_NE(e.find<BizError>(), nullptr);
        EXPECT_EQ(e.find<BizError>()->code, 401);
        EXPECT_EQ(e.find<BizError>()->message, "signed out");
    }
    BaseApiService::api_set_token(std::nullopt);
}

}  // namespace
}  // namespace velmora
