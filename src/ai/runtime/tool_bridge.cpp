#include "ai/runtime/tool_bridge.hpp"
#include "core/race.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "ai/dto/ai_run_context.hpp"
#include "ai/runtime/tool_call_done_push.hpp"
#include "ai/service/service_agent.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/tools/tool_collect.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/system/app_registry.hpp"
#include "core/error.hpp"
#include "core/id_factory.hpp"
#include "core/model/ws/resp_event_agent.hpp"

namespace velmora {

namespace asio = boost::asio;
using asio::awaitable;
using namespace velmora::race_ops;

namespace {
constexpr std::uint64_t kMcpBudget = 10000;

[[noreturn]] void fail(std::string text) { throw Error(std::move(text)); }

// The nested call's token lives exactly as long as the call, however it ends.
class NestedCancel {
public:
    NestedCancel(const ChatSessionCacheManager& sessions, const AiRunContext& run, std::string call_id)
        : sessions_(sessions), req_id_(run.req_id), run_id_(run.run_id), call_id_(std::move(call_id)) {
        sessions_.insert_tool_cancel(req_id_, run_id_, call_id_);
    }
    ~NestedCancel() {
        try {
            // A cancel of the call has already taken its token away.
            if (!sessions_.get_tool_cancel(req_id_, run_id_, call_id_)) return;
            sessions_.remove_tool_cancel(req_id_, run_id_, call_id_);
        } catch (const std::exception& e) {
            spdlog::warn("[ai] 移除 tool cancel 失败 req_id={} call_id={} error={}", req_id_, call_id_, e.what());
        }
    }
    NestedCancel(const NestedCancel&) = delete;
    NestedCancel& operator=(const NestedCancel&) = delete;

private:
    const ChatSessionCacheManager& sessions_;
    std::string req_id_, run_id_, call_id_;
};

// Cancels the nested call when its caller goes away first.
awaitable<void> cancel_when_gone(std::shared_ptr<const ChatSessionCacheManager> sessions, CancelToken gone,
                                 CancelToken finished, std::string req_id, std::string run_id, std::string call_id) {
    co_await (gone.wait() || finished.wait());
    if (!gone.is_cancelled() || finished.is_cancelled()) co_return;
    try {
        sessions->cancel_tool(req_id, run_id, call_id);
    } catch (const std::exception&) {
    }
}

}  // namespace

struct ToolBridge::State {
    mutable std::mutex mu;
    std::optional<std::string> endpoint;
    std::unordered_map<std::string, std::shared_ptr<const BridgeSession>> sessions;
};

ToolBridge::ToolBridge(std::shared_ptr<const AgentService> agents, DonePushRef done, McpLookup mcp,
                       std::shared_ptr<const ChatSessionCacheManager> sessions)
    : agents_(std::move(agents)), done_(std::move(done)), mcp_(std::move(mcp)), sessions_(std::move(sessions)),
      state_(std::make_shared<State>()) {}

void ToolBridge::set_endpoint(std::string url) const {
    std::lock_guard lock(state_->mu);
    state_->endpoint = std::move(url);
}

std::string ToolBridge::endpoint() const {
    std::lock_guard lock(state_->mu);
    if (!state_->endpoint) fail("tool bridge endpoint is not configured");
    return *state_->endpoint;
}

std::string ToolBridge::issue(RunContextRef run, ChunkCallback output) const {
    std::string token = id_factory::uuid();
    auto session = std::make_shared<const BridgeSession>(BridgeSession{std::move(output), std::move(run)});
    std::lock_guard lock(state_->mu);
    state_->sessions[token] = std::move(session);
    return token;
}

void ToolBridge::revoke(const std::string& token) const {
    std::lock_guard lock(state_->mu);
    state_->sessions.erase(token);
}

std::size_t ToolBridge::session_count() const {
    std::lock_guard lock(state_->mu);
    return state_->sessions.size();
}

kiln_agent::DynamicTool ToolBridge::resolve_tool(const std::string& req_id, const std::string& tool) const {
    auto entry = sessions_->get(req_id);
    if (!entry) fail(fmt::format("unknown req_id: {}", req_id));
    for (const auto& t : entry->tools) {
        if (t && t->wire_name() == tool && t->serves(0)) return t->as_kiln_tool(done_);
    }
    if (!mcp_) fail("McpToolSource component not exists in registry");
    auto pool = mcp_();
    for (auto& mcp : pool->collect_kiln_tools()) {
        if (mcp.name() == tool) return ToolBaseOutWrap::wrap(std::move(mcp), kMcpBudget, done_);
    }
    fail(fmt::format("unknown tool: {}", tool));
}

void ToolBridge::emit_tool_call(const AiRunContext& run, const std::string& call_id, const std::string& tool,
                                const json::Value& args) const {
    auto chat = sessions_->chat_id(run.req_id);
    if (!chat) return;
    std::string item_id;
    try {
        item_id = sessions_->ensure_tool_item_id(run.req_id, call_id);
    } catch (const std::exception& e) {
        spdlog::warn("[ai] 登记 tool item id 失败 req_id={} call_id={} error={}", run.req_id, call_id, e.what());
        return;
    }
    sessions_->set_tool_id(run.req_id, call_id, tool);
    RespAgentToolCall ev;
    ev.head.req_id = run.req_id;
    ev.run_id = run.run_id;
    ev.args = args;
    ev.call_id = call_id;
    ev.tool_id = tool;
    agents_->handler_agent_event(RespEventAgent(RespEventAgent::Kind::ToolCallStart, std::move(ev)), *chat, item_id);
}

awaitable<std::string> ToolBridge::call(std::string token, std::string tool, json::Value args,
                                        std::optional<CancelToken> abandoned) const {
    std::shared_ptr<const BridgeSession> session;
    {
        std::lock_guard lock(state_->mu);
        if (auto it = state_->sessions.find(token); it != state_->sessions.end()) session = it->second;
    }
    if (!session) fail("invalid or expired tool bridge token");
    const RunContextRef run = session->run;
    if (run->cancel.is_cancelled()) fail("the owning run has been cancelled");
    auto resolved = resolve_tool(run->req_id, tool);
    const std::string call_id = id_factory::uuid();
    if (args.is_null()) args = json::Value(nlohmann::json::object());
    if (!args.raw().is_object()) fail(fmt::format("tool args must be a JSON object, got {}", args.raw().dump()));
    args.raw()["__internal_call_id"] = call_id;

    NestedCancel nested(*sessions_, *run, call_id);
    emit_tool_call(*run, call_id, tool, args);
    co_await session->output(fmt::format("[tool] {}\n", tool));

    // The caller leaving cancels the nested call; the watcher ends with the call.
    CancelToken finished;
    if (abandoned) {
        asio::co_spawn(co_await asio::this_coro::executor,
                       cancel_when_gone(sessions_, *abandoned, finished, run->req_id, run->run_id, call_id),
                       asio::detached);
    }

    kiln_agent::ToolContext ctx;
    ctx.insert(RunContextRef(run));
    auto set = kiln_agent::ToolSet::from_dynamic_tools({std::move(resolved)});
    spdlog::debug("calling tool with args:\n{}", args.dump());
    std::optional<kiln_agent::ToolOutcome> outcome;
    std::optional<std::string> thrown;
    try {
        outcome = co_await set.execute(tool, args.dump(), ctx);
    } catch (const std::exception& e) {
        thrown = e.what();
    }
    finished.cancel();
    if (thrown || outcome->error) {
        std::string error = thrown ? *thrown : outcome->error->message();
        spdlog::warn("[ai] 嵌套工具失败 req_id={} tool={} call_id={} error={}", run->req_id, tool, call_id, error);
        fail(std::move(error));
    }
    const auto& parts = outcome->output.parts;
    const kiln_core::Text* text = parts.size() == 1 ? std::get_if<kiln_core::Text>(&parts.front()) : nullptr;
    if (!text) {
        spdlog::warn("[ai] 嵌套工具失败 req_id={} tool={} call_id={} error=output is not text", run->req_id, tool,
                     call_id);
        fail(fmt::format("tool {} output is not text", tool));
    }
    spdlog::info("[ai] 嵌套工具完成 req_id={} tool={} call_id={}", run->req_id, tool, call_id);
    co_return text->text;
}

namespace {
template <class T>
std::function<std::shared_ptr<const T>()> lazy_of(AppRegistry& app, const char* type) {
    return [reg = &app, type] {
        auto found = reg->get<T>();
        if (!found) throw Error(fmt::format("{} component not exists in registry", type));
        return std::shared_ptr<const T>(std::move(found));
    };
}
}  // namespace

VELMORA_COMPONENT(ToolBridge, 200, [](AppRegistry& app) {
    return std::make_shared<ToolBridge>(app.require<AgentService>(), app.require<ToolCallDonePush>(),
                                        lazy_of<McpToolSource>(app, "McpClientPool"),
                                        app.require<ChatSessionCacheManager>());
});

}  // namespace velmora
