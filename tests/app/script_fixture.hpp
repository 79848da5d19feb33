// The script tool over the approval gate's room: a fresh data directory, the
// tool bridge with its route on a local server of its own, and the real
// Python, Node and Deno of this machine.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "ai/runtime/tool_bridge.hpp"
#include "ai/session/chat_file_store.hpp"
#include "ai/tools/install/tool_installer.hpp"
#include "ai/tools/script/tool_script_run.hpp"
#include "ai/tools/tool_collect.hpp"
#include "app/control/control_tool_bridge.hpp"
#include "app/http/route_registry.hpp"
#include "base/system/app_registry.hpp"
#include "local_shell_fixture.hpp"

namespace velmora::test {

class ScriptTool : public LocalShell {
protected:
    using json = nlohmann::json;

    void SetUp() override {
        LocalShell::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        data = fresh_dir();
        aside = fresh_dir();
        ::setenv("VELMORA_DATA_DIR", data.c_str(), 1);
        bridge = std::make_shared<ToolBridge>(agents, done, [] { return std::make_shared<const McpToolSource>(); },
                                              sessions);
        controller = std::make_shared<ToolBridgeController>(bridge);
        app.add(controller);
        http::WebServerOptions options;
        options.port = 0;
        options.registry = &app;
        bridge_server.warmup->ready = true;
        bridge_server.start(std::make_shared<http::Router>(http::registered_route_sets()), options);
        controller->listening(bridge_server.port());
        make_tool(std::chrono::seconds(600));
    }
    void TearDown() override {
        LocalShell::TearDown();
        ::unsetenv("VELMORA_DATA_DIR");
        std::error_code ec;
        if (!data.empty()) std::filesystem::remove_all(data, ec);
        if (!aside.empty()) std::filesystem::remove_all(aside, ec);
    }

    void make_tool(std::chrono::milliseconds limit) {
        ToolScriptRun::Parts p{bridge,   manager, std::make_shared<ToolInstaller>(config), std::make_shared<ChatFileStore>(sessions),
                               done,     chunks,  gate,                                     sessions};
        script = std::make_shared<ToolScriptRun>(std::move(p), limit);
    }

    // A running request whose tools are the process list, the command tool and this one.
    std::shared_ptr<AiRunContext> open_run(std::string req_id = "r1", ConfirmMode mode = ConfirmMode::Silent) {
        return open(std::move(req_id), mode, 0, "chat-1", ToolList{list, shell, script});
    }

    kiln_agent::ToolOutcome run_script(const std::shared_ptr<AiRunContext>& run, json args,
                                       const std::string& call_id = "call-1") {
        sessions->insert_tool_cancel(run->req_id, run->run_id, call_id);
        sessions->set_tool_id(run->req_id, call_id, "script_run");
        args["__internal_call_id"] = call_id;
        kiln_agent::ToolContext ctx;
        ctx.insert(RunContextRef(run));
        const auto tool = script->as_kiln_tool(done);
        return run_async(tool.execute(args.dump(), ctx));
    }
    std::future<kiln_agent::ToolOutcome> start_script(const std::shared_ptr<AiRunContext>& run, json args,
                                                      const std::string& call_id = "call-1") {
        return std::async(std::launch::async, [=, this] { return run_script(run, args, call_id); });
    }

    // The runtimes of this machine, found once per test.
    RuntimeProbe machine() {
        if (!probe) probe = run_async(RuntimeProbe::detect());
        return *probe;
    }
    static std::optional<std::filesystem::path> peer_deno() {
        const std::filesystem::path p = std::filesystem::path(VELMORA_SOURCE_DIR) / "tests/peers/node_modules/.bin/deno";
        std::error_code ec;
        if (!std::filesystem::exists(p, ec)) return std::nullopt;
        return std::filesystem::canonical(p, ec);
    }

    std::filesystem::path scripts_dir() const { return data / "chat" / "chat-1" / "scripts"; }
    static std::string slurp(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static bool matches(const std::string& text, const std::string& pattern) {
        return std::regex_match(text, std::regex(pattern));
    }
    static std::string quoted(const std::filesystem::path& p) {
        return std::regex_replace(p.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    }

    std::filesystem::path data;
    // Files a test shares with its scripts: the data directory is hidden from them.
    std::filesystem::path aside;
    AppRegistry app;
    ServerFixture bridge_server;
    std::shared_ptr<ToolBridge> bridge;
    std::shared_ptr<ToolBridgeController> controller;
    std::shared_ptr<ToolScriptRun> script;
    std::optional<RuntimeProbe> probe;
};

}  // namespace velmora::test
