/*
 * Offers a listed MCP tool to the agent and carries out its calls. as_kiln_tool moves the wrap
 * into a shared executor; each call then enters execute, which leaves the work to run. There the
 * call id is split off the arguments, approval is asked for, an ended session is revived, and the
 * request races the cancel tokens of the call and of the run. Failures inside run travel as
 * exceptions until execute turns them into a failed outcome, while a cancelled call comes back as
 * ordinary text.
 */
#include "ai/mcp/wrap/tool_base_mcp_wrap.hpp"
#include "core/race.hpp"

#include <fmt/format.h>

#include "ai/approval/tool_conflict_manager.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/session/tool_cancel.hpp"
#include "ai/tools/tool_base.hpp"
#include "core/ai_tool_error.hpp"
#include "core/error.hpp"

namespace velmora {

namespace asio = boost::asio;
namespace ka = kiln_agent;
namespace kc = kiln_core;
using namespace velmora::race_ops;
using Json = nlohmann::json;

namespace {

// `||` waits for the first branch to succeed, so the call's failure travels as a value.
struct Answer {
    std::string text;
    std::optional<AiToolError> error;
};

// Takes the tool by reference, so the caller must keep it alive until the coroutine ends; run does
// so with its local shared_ptr. An AiToolError is kept as it is, and other standard exceptions
// become execution errors.
asio::awaitable<Answer> attempt(const McpPeerTool& tool, std::string arguments) {
    Answer out;
    try {
        out.text = co_await tool.invoke(std::move(arguments));
    } catch (const AiToolError& e) {
        out.error = e;
    } catch (const std::exception& e) {
        out.error = AiToolError::execution(e.what());
    }
    co_return out;
}

}  // namespace

Json mcp_args_with_call_id(const std::string& call_id) {
    Json out = Json::object();
    out[std::string(ToolBaseMcpWrap::kCallIdKey)] = call_id;
    return out;
}

// Given {"__internal_call_id":"c1","q":"x"}, this yields call_id "c1" and text {"q":"x"}. With no
// other members the text is "{}".
ToolBaseMcpWrap::SplitArgs ToolBaseMcpWrap::split_call_id(Json args) {
    if (!args.is_object()) throw AiToolError::execution("MCP tool arguments must be an object");
    auto it = args.find(std::string(kCallIdKey));
    std::string call_id;
    if (it != args.end() && it->is_string()) call_id = it->get<std::string>();
    // Erased before the dump below, so the server does not receive the internal key. An id that is
    // not a string is removed too and then reported as missing.
    if (it != args.end()) args.erase(it);
    if (call_id.empty()) throw AiToolError::execution("internal_call_id of the tool call is missing");
    SplitArgs out;
    out.call_id = std::move(call_id);
    // dump throws on strings that are not valid UTF-8; the error is converted so that callers see
    // one failure type. It must also run before args is moved into out.object.
    try {
        out.text = args.dump();
    } catch (const Json::exception& e) {
        throw AiToolError::execution(e.what());
    }
    out.object = std::move(args);
    return out;
}

ka::DynamicTool ToolBaseMcpWrap::as_kiln_tool() && {
    const auto& listed = peer_tool_->tool;
    std::string description;
    if (listed.is_object()) {
        if (auto d = listed.find("description"); d != listed.end() && d->is_string()) description = d->get<std::string>();
    }
    // Name, description and schema are copied out first, because the move below leaves peer_tool_
    // empty.
    auto name = peer_tool_->name();
    auto schema = peer_tool_->schema;
    // The wrap moves into the executor once: a tool set is rebuilt for every request.
    auto self = std::make_shared<const ToolBaseMcpWrap>(std::move(*this));
    return ka::DynamicTool(std::move(name), std::move(description), std::move(schema),
                           [self](ka::Value args, ka::ToolContext& ctx) { return self->execute(std::move(args), ctx); });
}

asio::awaitable<std::string> ToolBaseMcpWrap::run(Json args, const ka::ToolContext& ctx) const {
    const AiRunContext& run = require_run_context(ctx);
    auto split = split_call_id(std::move(args));
    const CancellationToken run_token = run.cancel;
    if (!session_cache_) throw AiToolError::execution("ChatSessionCacheManager component not exists in registry");
    // The stream's card for this call may not be shown yet: the token is made here then.
    const auto call_token = require_tool_cancel(*session_cache_, run.req_id, run.run_id, split.call_id);
    if (!conflict_manager_) throw AiToolError::execution("ToolConflictManager component not exists in registry");
    co_await conflict_manager_->confirm_value(run, split.call_id, peer_tool_->name(), json::Value(split.object));

    // A cancellation ready together with the answer wins: the tokens are looked at first, before and after.
    auto cancelled = [&] { return call_token.is_cancelled() || run_token.is_cancelled(); };
    // Approval may have taken a while, so a call cancelled meanwhile ends here, before anything is
    // sent.
    if (cancelled()) co_return std::string(kCancelled);
    // A revived tool replaces only this local pointer. The method is const and peer_tool_ stays
    // the same, so a later call checks the old peer again.
    std::shared_ptr<const McpPeerTool> tool = peer_tool_;
    // Only a call not yet sent is tried on a new session: one in flight may have acted.
    if (tool->peer.ended() && revive_) {
        std::optional<std::string> failed;
        try {
            tool = co_await revive_();
        } catch (const std::exception& e) {
            failed = detailed(e);
        }
        if (failed) {
            throw AiToolError::execution(fmt::format("MCP tool '{}' request failed: reconnect failed: {}",
                                                     peer_tool_->name(), *failed));
        }
        if (cancelled()) co_return std::string(kCancelled);
    }
    auto call_wait = call_token.wait();
    auto run_wait = run_token.wait();
    auto answer = attempt(*tool, std::move(split.text));
    // The operand order fixes the index read below: 0 is the call's token, 1 the run's token and 2
    // the answer. Reordering the operands means changing the index check and std::get with them.
    auto done = co_await (std::move(call_wait) || std::move(run_wait) || std::move(answer));
    if (done.index() != 2 || cancelled()) co_return std::string(kCancelled);
    auto& got = std::get<2>(done);
    if (got.error) throw *got.error;
    co_return std::move(got.text);
}

// AiToolError is caught first because its display() text is wanted rather than what(). The
// kCancelled text takes the success path and is published like any other output.
asio::awaitable<ka::ToolOutcome> ToolBaseMcpWrap::execute(ka::Value args, ka::ToolContext& ctx) const {
    std::optional<std::string> failure;
    std::string text;
    try {
        text = co_await run(std::move(args.raw()), ctx);
    } catch (const AiToolError& e) {
        failure = e.display();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // A failure returns before publish_items, so only texts that run returned are published as
    // items.
    if (failure) co_return ka::ToolOutcome::failed(kc::ToolExecutionError(kc::ToolErrorKind::Other, std::move(*failure)));
    WrapItems items;
    items.push_back(WrapItem::wrap_item(std::nullopt, text));
    publish_items(ctx, std::move(items));
    co_return ka::ToolOutcome::success(kc::ToolOutput::text(std::move(text)));
}

}  // namespace velmora
