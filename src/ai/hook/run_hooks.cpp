#include "ai/hook/run_hooks.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "ai/agent/role_output.hpp"
#include "kiln/core/tool.hpp"

namespace velmora {

namespace ka = kiln_agent;
using boost::asio::awaitable;

// ---- CancelHook

ka::ObservationAction CancelHook::observation() const {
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
    co_return ka::InvalidToolCallAction::skip(fmt::format(
        "tool `{}` is not available this turn and was not executed. Available tools this turn: {}. Do not call it "
        "again; use an available tool or answer with text directly.",
        c.tool_name, fmt::join(c.allowed_tools, ", ")));
}

// ---- QueryDedupHook

awaitable<ka::ToolCallAction> QueryDedupHook::on_tool_call(ka::HookContext& ctx, const ka::ToolCallView& v) {
    bool repeated = false;
    {
        std::lock_guard lk(seen_->mu);
        if (seen_->turn != ctx.turn) {
            seen_->turn = ctx.turn;
            seen_->calls.clear();
        }
        repeated = !seen_->calls.emplace(v.name, v.arguments).second;
    }
    if (!repeated) co_return ka::ToolCallAction::cont();
    co_return ka::ToolCallAction::reject(fmt::format(
        "tool `{}` was already queried with identical arguments this turn; the result is above, reuse it instead of "
        "calling again.",
        v.name));
}

// ---- ToolCallIdInjectHook

awaitable<ka::ToolCallAction> ToolCallIdInjectHook::on_tool_call(ka::HookContext&, const ka::ToolCallView& v) {
    auto args = nlohmann::json::parse(v.arguments, nullptr, false);
    if (!args.is_object()) co_return ka::ToolCallAction::cont();
    args[std::string(kKey)] = v.internal_call_id;
    co_return ka::ToolCallAction::rewrite(kiln_core::Value(std::move(args)));
}

// ---- TaskProgressHook

void TaskEntry::append_progress(std::string_view text) {
    std::lock_guard lk(mu_);
    progress_ += text;
}

std::string TaskEntry::progress() const {
    std::lock_guard lk(mu_);
    return progress_;
}

std::string TaskProgressHook::summarize_args(std::string_view arguments) {
    std::string line;
    line.reserve(arguments.size());
    bool blank = false;
    for (char c : arguments) {
        const bool space = c == '\n' || c == '\r' || c == '\t' || c == ' ';
        if (space) {
            if (!blank && !line.empty()) line += ' ';
            blank = true;
            continue;
        }
        blank = false;
        line += c;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return first_chars(line, kSummaryChars);
}

awaitable<ka::ToolCallAction> TaskProgressHook::on_tool_call(ka::HookContext&, const ka::ToolCallView& v) {
    entry_->append_progress(fmt::format("→ {} {}\n", v.name, summarize_args(v.arguments)));
    co_return ka::ToolCallAction::cont();
}

awaitable<ka::ToolResultAction> TaskProgressHook::on_tool_result(ka::HookContext&, const ka::ToolResultView& v) {
    const std::string text = kiln_core::ToolOutput{v.content}.render();
    std::string_view last;
    std::string_view rest(text);
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find_first_not_of(" \t") != std::string_view::npos) last = line;
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    entry_->append_progress(fmt::format("← {}\n", first_chars(last, kResultChars)));
    co_return ka::ToolResultAction::cont();
}

}  // namespace velmora
