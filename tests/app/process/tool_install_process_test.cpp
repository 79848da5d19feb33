// Helper programs installed through the real program: an MCP server launched
// with `uvx` or `npx` where neither is on PATH has its runtime downloaded from
// the mirror the account service hands down. A body over the cap (announced
// or not) and an archive whose digest is not pinned are refused, and neither
// leaves a `.part` file or a program behind.
#include <nlohmann/json.hpp>

#include "ai/tools/install/external_tool.hpp"
#include "app/process/http_client.hpp"
#include "app/process/process_fixture.hpp"
#include "core/file_io.hpp"
#include "core/hash_util.hpp"
#include "support/account_peer.hpp"
#include "support/build_paths.hpp"
#include "support/process_peer.hpp"

namespace velmora::test {
namespace tool_install_process_test {

using nlohmann::json;
using boost::beast::http::verb;
namespace et = external_tool;

class ToolInstallProcess : public ProcessTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(account.started());
        account_service = account.base();
        // Neither `uvx` nor `npx` is found: the managed runtimes are installed.
        env_overrides.push_back("PATH=/usr/sbin");
        mirror = std::make_unique<ProcessPeer>(std::vector<std::string>{
            "python3", std::string(VELMORA_SOURCE_DIR) + "/tests/peers/tool_mirror.py", served.string()});
        const auto port = mirror->first_line();
        ASSERT_FALSE(port.empty()) << "the mirror did not start";
        base = "http://127.0.0.1:" + port;
    }

    static std::string asset(ExternalTool tool) { return et::asset_name(tool, et::build_platform()); }
    fs::path published(ExternalTool tool) const { return served / std::string(et::name(tool)) / asset(tool); }

    // Starts the program with `mirror_url` as the shared settings' mirror.
    void start(const std::string& mirror_url) {
        account.control("config", {{"toolMirrorUrl", mirror_url}});
        auto& p = launch();
        ASSERT_TRUE(ready(p)) << p.output();
    }
    // The MCP server `name` launched by `launcher` (uvx or npx); the error its connection met.
    std::string launch_error(const std::string& name, const std::string& launcher) {
        const json row{{"id", ""},      {"sort", 0},       {"name", name},      {"enabled", true},
                       {"transport", 0}, {"command", launcher}, {"args", R"(["some-server"])"},
                       {"env", nullptr}, {"url", nullptr},  {"headers", nullptr}, {"timeout_secs", 30}};
        const auto saved = json::parse(http_call(verb::post, "/ai_mcp_server/insert", row.dump()).body, nullptr, false);
        EXPECT_EQ(saved["code"], 200) << saved;
        std::string error;
        eventually(
            [&] {
                const auto all = json::parse(http_call(verb::get, "/ai_mcp_server/list_runtime").body, nullptr, false);
                for (const auto& e : all["data"]) {
                    if (e["server"]["name"] == name && e["last_error"].is_string()) error = e["last_error"];
                }
                return !error.empty();
            },
            60s);
        return error;
    }
    // What the installs left in the tools' folders: their downloads and programs.
    std::vector<std::string> left_behind() const {
        std::vector<std::string> out;
        for (auto tool : {ExternalTool::Uv, ExternalTool::Deno}) {
            const auto folder = data / et::install_dir_name(tool);
            if (fs::exists(folder)) out.push_back(fs::relative(folder, data).string());
        }
        return out;
    }

    AccountPeer account;
    fs::path served = root / "served";
    std::unique_ptr<ProcessPeer> mirror;
    std::string base;
};

TEST_F(ToolInstallProcess, ABodyOverTheCapOrOfAnUnpinnedDigestIsRefusedAndLeavesNothing) {
    // uv: a body over the 256 MiB cap (sparse, so cheap to serve); deno: a
    // small archive, whose digest the program does not pin.
    fs::create_directories(published(ExternalTool::Uv).parent_path());
    std::ofstream(published(ExternalTool::Uv)).close();
    fs::resize_file(published(ExternalTool::Uv), std::uintmax_t(300) << 20);
    fs::create_directories(published(ExternalTool::Deno).parent_path());
    std::ofstream(published(ExternalTool::Deno)) << "PK\x05\x06" << std::string(18, '\0');
    const auto deno_digest = hash_util::sha256_hex(read_whole_file(published(ExternalTool::Deno)));

    struct Case {
        const char* name;
        std::string mirror;
        ExternalTool tool;
        const char* launcher;
        std::string error;
    };
    const std::string cap = ": body exceeds 268435456 bytes";
    const Case cases[] = {
        {"announced over the cap", base, ExternalTool::Uv, "uvx",
         "failed to read download body " + base + "/uv/" + asset(ExternalTool::Uv) + cap},
        {"over the cap as it comes", base + "/unsized", ExternalTool::Uv, "uvx",
         "failed to read download body " + base + "/unsized/uv/" + asset(ExternalTool::Uv) + cap},
        {"no pinned digest", base, ExternalTool::Deno, "npx",
         "sha256 mismatch for " + asset(ExternalTool::Deno) + " from " + base + "/deno/" + asset(ExternalTool::Deno) +
             ": expected no pinned digest, got " + deno_digest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.mirror);
        EXPECT_EQ(launch_error("s-" + std::string(et::name(c.tool)), c.launcher), c.error) << log();
        EXPECT_EQ(left_behind(), std::vector<std::string>{}) << log();
        started.back().signal(SIGTERM);
        started.back().wait(15s);
        fs::remove_all(data);
    }
}

}  // namespace tool_install_process_test
}  // namespace velmora::test
