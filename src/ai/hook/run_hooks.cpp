/*
 * Steers an agent run by answering its events with an action: continue, cancel, skip, reject or
 * rewrite. The two token hooks keep no state of their own and read the token afresh on each event,
 * so a fired token takes effect at the next event they see. The tool-call hooks work on the raw
 * argument text: one refuses repeats from a set kept under a mutex, one writes the call's internal
 * id into the arguments, and one just reports to the task's progress. The repeat check drops that
 * id again, so it works whether it sees the arguments before or after the injection.
 */
#include "ai/hook/run_hooks.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "ai/agent/ai_tool_id.hpp"
#include "ai/agent/role_output.hpp"
#include "ai/mcp/wrap/tool_base_mcp_wrap.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/task/task_registry.hpp"
#include "kiln/core/tool.hpp"

namespace velmora {

namespace ka = kiln_agent;
using boost::asio::awaitable;

// Each item goes through a JSON dump, so quotes and line breaks inside a name come out escaped and
// the list stays on one log line. An empty vector gives `[]`.
std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += nlohmann::json(items[i]).dump();
    }
    return out + "]";
}

// ---- CancelHook

ka::ObservationAction CancelHook::observation() const {
    // Serves the handlers whose event takes an ObservationAction; the others build the cancel
    // action of their own event type with the same reason.
    return cancelled() ? ka::ObservationAction::cancelled(std::string(kReason)) : ka::ObservationAction::cont();
}

ka::ModelSelectionAction CancelHook::on_model_select(const ka::ModelSelectContext&) {
    return cancelled() ? ka::ModelSelectionAction::cancel(std::string(kReason)) : ka::ModelSelectionAction::cont();
}
awaitable<ka::InvalidToolCallAction> CancelHook::on_invalid_tool_call(ka::HookContext&, const ka::InvalidToolCallContext&) {
    co_return cancelled() ? ka::InvalidToolCallAction::cancel(std::string(kReason)) : ka::InvalidToolCallAction::cont();
}
awaitable<ka::ToolCallAction> CancelHook::on_tool_call(ka::HookContext&, const ka::ToolCallView&) {
    co_return cancelled() ? ka::ToolCallAction::cancel(std::string(kReason)) : ka::ToolCallAction::cont();
}
awaitable<ka::CompletionCallAction> CancelHook::on_completion_call(ka::HookContext&, const ka::CompletionCallView&) {
    co_return cancelled() ? ka::CompletionCallAction::cancel(std::string(kReason)) : ka::CompletionCallAction::cont();
}
awaitable<ka::ObservationAction> CancelHook::on_completion_response(ka::HookContext&, const ka::CompletionResponseView&) {
    co_return observation();
}
awaitable<ka::ModelTurnAction> CancelHook::on_model_turn_finished(ka::HookContext&, ka::ModelTurnView) {
    co_return cancelled() ? ka::ModelTurnAction::cancel(std::string(kReason)) : ka::ModelTurnAction::cont();
}
awaitable<ka::ToolResultAction> CancelHook::on_tool_result(ka::HookContext&, const ka::ToolResultView&) {
    co_return cancelled() ? ka::ToolResultAction::cancel(std::string(kReason)) : ka::ToolResultAction::cont();
}
awaitable<ka::ObservationAction> CancelHook::on_text_delta(ka::HookContext&, const ka::TextDeltaView&) {
    co_return observation();
}
awaitable<ka::ObservationAction> CancelHook::on_reasoning_delta(ka::HookContext&, const ka::ReasoningDeltaView&) {
    co_return observation();
}
awaitable<ka::ObservationAction> CancelHook::on_tool_call_delta(ka::HookContext&, const ka::ToolCallDeltaView&) {
    co_return observation();
}
awaitable<ka::ObservationAction> CancelHook::on_stream_response_finish(ka::HookContext&, const ka::StreamFinishView&) {
    co_return observation();
}

// ---- FinishHook

awaitable<ka::CompletionCallAction> FinishHook::on_completion_call(ka::HookContext&, const ka::CompletionCallView&) {
    co_return token_.is_cancelled() ? ka::CompletionCallAction::cancel(std::string(kReason))
                                    : ka::CompletionCallAction::cont();
}

// ---- InvalidToolCallSkipHook

awaitable<ka::InvalidToolCallAction> InvalidToolCallSkipHook::on_invalid_tool_call(ka::HookContext&,
                                                                                   const ka::InvalidToolCallContext& c) {
    // The allowed names go into both the log and the skip text, so the model has something to pick
    // from; with no allowed tools the list in the text is empty.
    spdlog::warn("[ai] 模型调用了本轮不可用的工具 tool={} allowed={}", c.tool_name, debug_list(c.allowed_tools));
    co_return ka::InvalidToolCallAction::skip(fmt::format(
        "tool `{}` is not available this turn and was not executed. Available tools this turn: {}. Do not call it "
        "again; use an available tool or answer with text directly.",
        c.tool_name, fmt::join(c.allowed_tools, ", ")));
}

// ---- QueryDedupHook

std::string QueryDedupHook::build_key(std::string_view tool, std::string_view arguments) {
    auto args = nlohmann::json::parse(arguments, nullptr, false);
    // Text that does not parse is compared byte for byte, so there a difference in spacing is
    // enough to make another key.
    if (args.is_discarded()) return fmt::format("{}:{}", tool, arguments);
    // The id belongs to a single call; left in, it would make two otherwise equal calls look
    // different. For tool `t`, `{"b":1, "a":2, "__internal_call_id":"x"}` gives `t:{"a":2,"b":1}`.
    if (args.is_object()) args.erase(std::string(ToolCallIdInjectHook::kKey));
    return fmt::format("{}:{}", tool, args.dump());
}

awaitable<ka::ToolCallAction> QueryDedupHook::on_tool_call(ka::HookContext&, const ka::ToolCallView& v) {
    if (!dedup_tools_.contains(v.name)) co_return ka::ToolCallAction::cont();
    bool repeated = false;
    {
        std::lock_guard lk(seen_->mu);
        // insert() tests and records in one step under the lock, so of two equal calls arriving
        // together just one gets through. The key is stored before the tool has run, so a call
        // whose tool later fails still counts as seen. Copies of the hook share the set through
        // seen_.
        repeated = !seen_->keys.insert(build_key(v.name, v.arguments)).second;
    }
    if (!repeated) co_return ka::ToolCallAction::cont();
    spdlog::warn("[ai] 拦截重复查询 tool={} args={}", v.name, v.arguments);
    co_return ka::ToolCallAction::reject(fmt::format(
        "tool `{}` was already queried with identical arguments this turn; the result is above, reuse it instead of "
        "calling again.",
        v.name));
}

// ---- ToolCallIdInjectHook

awaitable<ka::ToolCallAction> ToolCallIdInjectHook::on_tool_call(ka::HookContext&, const ka::ToolCallView& v) {
    // An exception while registering the item is logged and the call goes on, so the id can still
    // be injected below.
    try {
        (void)sessions_->ensure_tool_item_id(req_id_, v.internal_call_id);
    } catch (const std::exception& e) {
        spdlog::warn("[ai] 登记 tool item id 失败 req_id={} call_id={} error={}", req_id_, v.internal_call_id, e.what());
    }
    sessions_->set_tool_id(req_id_, v.internal_call_id, v.name);
    std::string parse_error;
    nlohmann::json args;
    try {
        args = nlohmann::json::parse(v.arguments);
    } catch (const std::exception& e) {
        // A throwing parse leaves `args` null, which is_discarded() would not report, so the
        // discarded state is set by hand for the check that follows.
        parse_error = e.what();
        args = nlohmann::json::value_t::discarded;
    }
    if (args.is_discarded()) {
        // Empty argument text counts as blank too, since all_of is true for an empty range. A
        // blank call of a tool that is not built in gets arguments made from the call id; a blank
        // call of a built-in tool is passed on unchanged with a warning.
        const bool blank = std::all_of(v.arguments.begin(), v.arguments.end(),
                                       [](unsigned char c) { return std::isspace(c) != 0; });
        if (blank && AiToolId::from_name(v.name) == AiToolId::kNotBuiltIn) {
            co_return ka::ToolCallAction::rewrite(kiln_core::Value(mcp_args_with_call_id(v.internal_call_id)));
        }
        spdlog::warn("[ai] 注入 internal_call_id 失败：参数非法 json tool={} error={}", v.name, parse_error);
        co_return ka::ToolCallAction::cont();
    }
    // JSON such as `[1]` or `null` parses but has no members to carry the id, so the call goes on
    // as it came.
    if (!args.is_object()) {
        spdlog::warn("[ai] 注入 internal_call_id 失败：工具参数不是对象 tool={} internal_call_id={}", v.name,
                     v.internal_call_id);
        co_return ka::ToolCallAction::cont();
    }
    // Replaces a member of this name if the model sent one itself.
    args[std::string(kKey)] = v.internal_call_id;
    co_return ka::ToolCallAction::rewrite(kiln_core::Value(std::move(args)));
}

// ---- TaskProgressHook

std::string TaskProgressHook::summarize_args(std::string_view arguments) {
    auto args = nlohmann::json::parse(arguments, nullptr, false);
    // Covers text that is no JSON as well as JSON of another type, because a discarded value is
    // not an object either.
    if (!args.is_object()) return truncate_chars(arguments, kSummaryChars);
    std::vector<std::string> parts;
    // This list, not the arguments, sets the order of the parts:
    // `{"query":"foo","root":"/src","files":[{},{}]}` gives `root=/src query=foo files×2`. Each
    // value is cut on its own, so the joined summary may exceed kSummaryChars.
    for (const char* key : {"title", "path", "root", "cwd", "command", "query", "name", "focus", "glob"}) {
        auto it = args.find(key);
        if (it != args.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            parts.push_back(fmt::format("{}={}", key, truncate_chars(it->get_ref<const std::string&>(), kSummaryChars)));
        }
    }
    for (const char* key : {"files", "queries", "edits", "actions", "commands"}) {
        auto it = args.find(key);
        if (it != args.end() && it->is_array() && !it->empty()) parts.push_back(fmt::format("{}×{}", key, it->size()));
    }
    if (parts.empty()) return truncate_chars(arguments, kSummaryChars);
    return fmt::format("{}", fmt::join(parts, " "));
}

awaitable<ka::ToolCallAction> TaskProgressHook::on_tool_call(ka::HookContext&, const ka::ToolCallView& v) {
    entry_->append_progress(fmt::format("→ {} {}\n", v.name, summarize_args(v.arguments)));
    co_return ka::ToolCallAction::cont();
}

awaitable<ka::ToolResultAction> TaskProgressHook::on_tool_result(ka::HookContext&, const ka::ToolResultView& v) {
    // Only a result of exactly one text item gives a line.
    const auto* text = v.content.size() == 1 ? std::get_if<kiln_core::Text>(&v.content[0]) : nullptr;
    if (!text) co_return ka::ToolResultAction::cont();
    std::optional<std::string_view> last;
    std::string_view rest(text->text);
    // Walks the text line by line and remembers the latest non-empty one: `ok\r\ndone\n\n` ends
    // with `done`. A line of spaces still counts as non-empty.
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) last = line;
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    // An empty text, or one made of line breaks alone, leaves `last` unset and adds no progress
    // line.
    if (last) entry_->append_progress(fmt::format("← {}\n", truncate_chars(*last, kResultChars)));
    co_return ka::ToolResultAction::cont();
}

}  // namespace velmora
