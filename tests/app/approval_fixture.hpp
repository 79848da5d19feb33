// The approval gate over a real app.db and the chat's socket room: the
// command rule and allow services, the settings row, the session cache, the
// agent events seen by the npm socket.io client in the chat's room, and the
// auditor running through the stream runner against the scripted model peer.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <future>

#include "ai/agent/agent_build.hpp"
#include "ai/agent/role_output.hpp"
#include "ai/agent/role_services.hpp"
#include "ai/approval/flow_command_audit.hpp"
#include "ai/approval/tool_conflict_manager.hpp"
#include "ai/tools/tool_base.hpp"
#include "ai/tools/tool_collect.hpp"
#include "base/runtime.hpp"
#include "platform/service/service_command_allow.hpp"
#include "platform/service/service_command_rule.hpp"
#include "platform/service/service_config.hpp"
#include "run_room.hpp"
#include "support/command_rule_rows.hpp"
#include "support/log_capture.hpp"

namespace velmora::test {

// A session tool by its catalogue id (its flags come from the catalogue).
class CatalogueTool final : public ToolBase {
public:
    // The id is the only thing a test chooses; the tool name is derived from it through the base
    // class.
    explicit CatalogueTool(std::int16_t id) : id_(id) {}
    std::int16_t tool_id() const override { return id_; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef) const override {
        return kiln_agent::DynamicTool(std::string(wire_name()), "", kiln_agent::Value::parse(R"({"type":"object"})"),
                                       [](kiln_agent::Value, kiln_agent::ToolContext&)
                                           -> boost::asio::awaitable<kiln_agent::ToolOutcome> {
                                           co_return kiln_agent::ToolOutcome::success(kiln_agent::ToolOutput::text(""));
                                       });
    }

private:
    std::int16_t id_;
};

// Tests open() a request, which puts a session in the cache, and start() a call on it. The gate
// then settles the call itself or leaves it pending until answer(), a mode change or a cancel ends
// it. What the chat saw is read back through events() or settled().
class ApprovalGate : public RunRoom {
protected:
    using json = nlohmann::json;

    void SetUp() override {
        // A skip or a failed assertion here leaves SetUp at once, and the test body does not run,
        // so tests can rely on the gate being there.
        if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
        // The runtime has to be up first: start() spawns the calls on its io context.
        runtime::start();
        ASSERT_TRUE(start_room());
        runner->set_timing({std::chrono::seconds(30), std::chrono::milliseconds(20), std::chrono::milliseconds(20)});
        config = std::make_shared<ConfigService>(started<ConfigDao>());
        // Creates the settings row that set_danger_words() changes later.
        run(config->ensure_default_config());
        rules = std::make_shared<CommandRuleService>(started<CommandRuleDao>());
        allows = std::make_shared<CommandAllowService>(started<CommandAllowDao>());
        auto roles = std::make_shared<ChatRoleServices>(sessions, activation, done, nullptr,
                                                        [] { return std::make_shared<const McpToolSource>(); });
        // The auditor and the gate share one config and one session cache. A mode set through the
        // sessions is therefore the one both of them work with.
        auditor = std::make_shared<FlowCommandAudit>(std::make_shared<AgentAudit>(roles), config, runner, sessions);
        gate = std::make_shared<ToolConflictManager>(agents, config, auditor, rules, allows, sessions);
    }

    // A running request of "chat-1" (or another chat) and its run context.
    std::shared_ptr<AiRunContext> open(std::string req_id = "r1", ConfirmMode mode = ConfirmMode::Manual,
                                       std::int16_t origin = 0, std::string chat = "chat-1", ToolList tools = {},
                                       bool language_addon = true) {
        // One earlier message gives the run a history. The session entry and the run context hold
        // the same history object.
        auto history = std::make_shared<SharedHistory>();
        history->messages = {kiln_core::Message::user("earlier question")};
        auto context = std::make_shared<ReqChatContext>();
        context->ai_chat_id = chat;
        context->origin = origin;
        context->confirm_mode = mode;
        // The gate finds the chat, origin and mode of a call through this entry, by request id.
        // The same cancel source goes into the entry and the run context, so one cancel() reaches
        // both.
        sessions->insert(req_id, std::make_shared<ChatSessionCacheEntry>(
                                     "", 0, history, row(), "item-1",
                                     std::vector<entity::ai_chat_memory::MemoryTurn>{}, std::nullopt, context,
                                     std::move(tools), cancel));
        std::vector<kiln_core::Message> addon;
        // The auditor needs this message to know the output language; without it the audit fails
        // before any model call.
        if (language_addon) addon.push_back(kiln_core::Message::user("[输出语言]\n中文"));
        // The text given here is the user part that the audit prompt quotes, so a test comparing
        // the prompt depends on it.
        return std::make_shared<AiRunContext>(AiRunContext::make(
            req_id, build_agent(row(), "", {}), "清理 /tmp 下的旧日志", AiRunFlags{}, 10, history, 2, chat,
            nullptr, std::move(addon), cancel));
    }
    // A run context whose request has no session.
    std::shared_ptr<AiRunContext> orphan(std::string req_id) {
        // Nothing is inserted into the session cache and the chat id is empty, so a call that
        // needs the session fails with "unknown req_id".
        return std::make_shared<AiRunContext>(AiRunContext::make(req_id, build_agent(row(), "", {}), "p",
                                                                 AiRunFlags{}, 10, std::make_shared<SharedHistory>(),
                                                                 2, std::nullopt, nullptr, {}, cancel));
    }

    // The gate for one call, running; its outcome: "allowed" or the error's display text.
    std::future<std::string> start(std::shared_ptr<AiRunContext> ctx, std::string call_id, std::string tool, json args) {
        // The coroutine gets its own reference to the gate and copies of the arguments, so it does
        // not depend on the fixture or the caller's variables. Each call runs on its own strand,
        // which lets several wait side by side.
        auto g = gate;
        return boost::asio::co_spawn(
            boost::asio::make_strand(runtime::io()),
            [g, ctx, call_id, tool, args]() -> boost::asio::awaitable<std::string> {
                // Both kinds of error become the result text, so a test compares one string for a
                // pass, a refusal and an unexpected failure alike.
                try {
                    co_await g->confirm_value(*ctx, call_id, tool, velmora::json::Value(args));
                } catch (const AiToolError& e) {
                    co_return e.display();
                } catch (const std::exception& e) {
                    co_return std::string("error: ") + e.what();
                }
                co_return "allowed";
            },
            boost::asio::use_future);
    }
    // For calls that should settle without the user. One that asks after all gives "still waiting"
    // after 20 seconds instead of blocking the test.
    std::string pass(std::shared_ptr<AiRunContext> ctx, std::string call_id, std::string tool, json args) {
        auto f = start(std::move(ctx), std::move(call_id), std::move(tool), std::move(args));
        if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "still waiting";
        return f.get();
    }
    // Reading the result uses up the future, so call this once for a call that has finished.
    static std::string outcome(std::future<std::string>& f) {
        if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "still waiting";
        return f.get();
    }
    // Tells that the call can be answered, not that a question was shown: a call is also pending
    // while its audit runs.
    bool asked(const std::string& call_id) {
        return eventually([&] { return gate->pendings().get(call_id).has_value(); }, std::chrono::seconds(10));
    }
    // An error from resolve comes back as its text, so a refused answer can be compared like an
    // accepted one.
    std::string answer(const std::string& call_id, AgentAnswerCode code) {
        try {
            run_async(gate->resolve(call_id, code));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "ok";
    }

    // The question (62) and answered (73) events of a call seen in the chat's room, in order.
    std::vector<json> events(const std::string& call_id) {
        std::vector<json> out;
        // Lines without a message and messages of other types are passed over. A context without a
        // call id counts as empty and so matches no named call.
        for (const auto& l : client->lines()) {
            if (!l.contains("msg")) continue;
            const auto& m = l["msg"];
            if (m["type"] != 62 && m["type"] != 73) continue;
            const auto& c = m["payload"]["context"];
            if (c.value("callId", "") == call_id) out.push_back(json{{"type", m["type"]}, {"event", c}});
        }
        return out;
    }
    // Waits until the call shows `n` events, then a moment for any stray one.
    std::vector<json> settled(const std::string& call_id, std::size_t n) {
        // A timeout is not reported here. The caller gets whatever arrived and has to check the
        // number itself before reading by index.
        eventually([&] { return events(call_id).size() >= n; }, std::chrono::seconds(10));
        // Without this pause a test for exactly `n` events would pass before an extra one had a
        // chance to show up.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return events(call_id);
    }

    // In these tests decision 1 allows, 2 asks and 3 forbids. The pattern is a JSON array of the
    // leading words of a command.
    std::string rule(std::string pattern, std::int16_t decision, std::int64_t created_at, std::string device = "",
                     std::string justification = "") {
        return store_rule(*rules, std::move(pattern), decision, created_at, std::move(device), std::move(justification));
    }
    void set_danger_words(std::string words) {
        // Replaces the whole list of user words, so a second call drops the words of the first.
        run(config->mutate([w = std::move(words)](entity::config::Model& m) { m.danger_words = w; }));
    }
    // Reads the database file directly, past the services, and returns the number as text: compare
    // with "1", not 1. The default condition is true for each row.
    std::string count(const std::string& table, const std::string& where = "1") {
        return RawDb(file).one("SELECT count(*) FROM " + table + " WHERE " + where);
    }

    // The gate holds these same objects, so a rule, allow or setting that a test adds after SetUp
    // counts in the next decision.
    std::shared_ptr<ConfigService> config;
    std::shared_ptr<CommandRuleService> rules;
    std::shared_ptr<CommandAllowService> allows;
    std::shared_ptr<FlowCommandAudit> auditor;
    std::shared_ptr<ToolConflictManager> gate;
};

}  // namespace velmora::test
