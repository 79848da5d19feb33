/*
 * Combines the answers of an ordered list of hooks into one answer, and keeps the tool-call
 * arguments that hooks record while a call is being decided. The stack asks its members in order
 * and stops at the first one that cancels, while request patches, argument rewrites and replaced
 * results are gathered on the way and handed back at the end. Each hook's tool-call answer runs
 * inside a frame held by the per-run context, opened before the hook is asked and closed once it
 * has answered. Frames for one call id nest, so a stack inside a stack keeps its values apart from
 * the outer one's.
 */
#include "kiln/agent/hook.hpp"

#include <nlohmann/json.hpp>

#include "kiln/core/id.hpp"
#include "kiln/core/json_utils.hpp"
#include "kiln/core/telemetry/log.hpp"

namespace velmora::kiln_agent {

namespace log = kiln_core::log;

// ---- patches

namespace {
// An unset later value leaves the earlier one alone, so a hook cannot clear a field by leaving it
// out. The warning is given whenever both are set, even to equal values: 0.2 followed by 0.7 logs
// once and leaves 0.7.
template <class T>
void later_wins(std::optional<T>& earlier, std::optional<T>& later, std::string_view field) {
    if (!later) return;
    if (earlier) {
        log::event(log::Level::Warn, "kiln_agent::agent::hook", "two hooks set the same request field; later wins",
                   {{"patch_field", std::string(field)}});
    }
    earlier = std::move(later);
}
}  // namespace

// Consumes both patches. Fields combine by different rules: documents add up with the earlier ones
// first, parameter objects merge by key, tool lists intersect, and the remaining fields take the
// later value if there is one.
RequestPatch RequestPatch::merge(RequestPatch later) && {
    for (auto& d : later.documents) documents.push_back(std::move(d));
    if (later.additional_params) {
        // The merge by key is one level deep and gives no warning: {"a":{"x":1},"b":2} with
        // {"a":{"y":3}} becomes {"a":{"y":3},"b":2}. If either side is missing or not an object,
        // the later value replaces the whole.
        if (additional_params && additional_params->raw().is_object() && later.additional_params->raw().is_object()) {
            for (auto& [k, v] : later.additional_params->raw().items()) additional_params->raw()[k] = v;
        } else {
            additional_params = std::move(later.additional_params);
        }
    }
    later_wins(preamble, later.preamble, "preamble");
    later_wins(temperature, later.temperature, "temperature");
    later_wins(max_tokens, later.max_tokens, "max_tokens");
    later_wins(tool_choice, later.tool_choice, "tool_choice");
    later_wins(history, later.history, "history");
    // Two lists narrow each other, so a later hook cannot bring back a tool that an earlier one
    // left out. The earlier order is kept: [a, b, c] with [c, a] gives [a, c], and [a] with [b]
    // gives a set but empty list, which is not the same as no list.
    if (later.active_tools) {
        if (active_tools) {
            std::vector<std::string> kept;
            for (auto& n : *active_tools) {
                if (std::find(later.active_tools->begin(), later.active_tools->end(), n) != later.active_tools->end()) {
                    kept.push_back(std::move(n));
                }
            }
            active_tools = std::move(kept);
        } else {
            active_tools = std::move(later.active_tools);
        }
    }
    return std::move(*this);
}

// A field counts as soon as it is set, whatever it holds: an empty tool list or an empty history
// still makes the patch non-empty. Only documents are judged by their content.
bool RequestPatch::is_empty() const noexcept {
    return !temperature && !max_tokens && documents.empty() && !preamble && !active_tools && !history && !tool_choice &&
           !additional_params;
}

// ---- rewrite frames

void ToolCallRewriteFrames::begin(const std::string& id) {
    std::lock_guard lk(mu_);
    // Adds a new unset slot on top of those already open for this id, so a nested resolution of
    // the same call leaves the outer slot untouched.
    frames_[id].emplace_back();
}

void ToolCallRewriteFrames::record(const std::string& id, Value v) {
    std::lock_guard lk(mu_);
    auto it = frames_.find(id);
    // Without an open frame for the id there is nobody to collect the value, so it is dropped.
    if (it == frames_.end() || it->second.empty()) return;
    // Only the innermost frame is written, and a second record in the same frame replaces the
    // first.
    it->second.back() = std::move(v);
}

// Pops the innermost frame. The result is empty both when no frame was open and when the frame
// closed without a recorded value; callers cannot tell the two apart.
std::optional<Value> ToolCallRewriteFrames::finish(const std::string& id) {
    std::lock_guard lk(mu_);
    auto it = frames_.find(id);
    if (it == frames_.end()) return std::nullopt;
    std::optional<Value> out;
    if (!it->second.empty()) {
        out = std::move(it->second.back());
        it->second.pop_back();
    }
    // Dropping the used-up entry keeps the map from growing with each call id and lets `empty`
    // mean that no frame is open.
    if (it->second.empty()) frames_.erase(it);
    return out;
}

bool ToolCallRewriteFrames::empty() const {
    std::lock_guard lk(mu_);
    return frames_.empty();
}

// Covers the ways out that skip `finish`, such as a hook that throws while it is awaited. A frame
// left behind would catch values meant for the frame below it.
ToolCallResolutionFrame::~ToolCallResolutionFrame() {
    if (open_) frames_->finish(id_);
}

std::optional<Value> ToolCallResolutionFrame::finish() && {
    // Cleared before the pop so that the destructor does not pop again, which would remove an
    // outer frame of the same call id.
    open_ = false;
    return frames_->finish(id_);
}

// Each context generates its own run id, so a context belongs to one run and is not to be reused
// for the next.
HookContext::HookContext(std::uint8_t kind, std::optional<std::string> agent_name)
    : run_id_(kiln_core::id::generate()), agent_name_(std::move(agent_name)), kind_(kind) {}

ToolCallResolutionFrame HookContext::begin_tool_call_resolution(const std::string& id) {
    // The slot must exist before the guard is built, because the guard only closes frames and does
    // not open them.
    rewrites_.begin(id);
    return ToolCallResolutionFrame(id, rewrites_);
}

// ---- default answers

asio::awaitable<InvalidToolCallAction> AgentHook::on_invalid_tool_call(HookContext&, const InvalidToolCallContext&) {
    co_return InvalidToolCallAction::cont();
}
asio::awaitable<ToolCallAction> AgentHook::on_tool_call(HookContext&, const ToolCallView&) { co_return ToolCallAction{}; }
asio::awaitable<CompletionCallAction> AgentHook::on_completion_call(HookContext&, const CompletionCallView&) {
    co_return CompletionCallAction{};
}
asio::awaitable<ObservationAction> AgentHook::on_completion_response(HookContext&, const CompletionResponseView&) {
    co_return ObservationAction{};
}
asio::awaitable<ModelTurnAction> AgentHook::on_model_turn_finished(HookContext&, ModelTurnView) {
    co_return ModelTurnAction{};
}
asio::awaitable<ToolResultAction> AgentHook::on_tool_result(HookContext&, const ToolResultView&) {
    co_return ToolResultAction{};
}
asio::awaitable<ObservationAction> AgentHook::on_text_delta(HookContext&, const TextDeltaView&) {
    co_return ObservationAction{};
}
asio::awaitable<ObservationAction> AgentHook::on_reasoning_delta(HookContext&, const ReasoningDeltaView&) {
    co_return ObservationAction{};
}
asio::awaitable<ObservationAction> AgentHook::on_tool_call_delta(HookContext&, const ToolCallDeltaView&) {
    co_return ObservationAction{};
}
asio::awaitable<ObservationAction> AgentHook::on_stream_response_finish(HookContext&, const StreamFinishView&) {
    co_return ObservationAction{};
}

// A hook can change the arguments in two ways: by the action it returns, or by recording a value
// in the context while it runs. This gathers both into one verdict.
asio::awaitable<ToolCallVerdict> hook_tool_call(AgentHook& hook, HookContext& ctx, const ToolCallView& view) {
    auto frame = ctx.begin_tool_call_resolution(view.internal_call_id);
    ToolCallAction action = co_await hook.on_tool_call(ctx, view);
    // Closed before returning, so a value the caller records for this id afterwards goes to the
    // enclosing frame and not to this one.
    auto recorded = std::move(frame).finish();
    co_return ToolCallVerdict{std::move(action), std::move(recorded)};
}

// ---- the stack

ModelSelectionAction HookStack::on_model_select(const ModelSelectContext& sel) {
    ModelHandle chosen;
    for (const auto& h : hooks_) {
        ModelSelectContext view = sel;
        // Later hooks see the model chosen so far as the current one and may override it. The last
        // choice stands unless a hook cancels.
        if (chosen) view.current = chosen;
        auto a = h->on_model_select(view);
        if (a.kind == ModelSelectionAction::Kind::Cancel) return a;
        if (a.kind == ModelSelectionAction::Kind::Use) chosen = std::move(a.model);
    }
    if (chosen) return ModelSelectionAction::use(std::move(chosen));
    return {};
}

asio::awaitable<InvalidToolCallAction> HookStack::on_invalid_tool_call(HookContext& ctx, const InvalidToolCallContext& c) {
    // The first answer other than Continue settles the matter, and the hooks after it are not
    // asked.
    for (const auto& h : hooks_) {
        auto a = co_await h->on_invalid_tool_call(ctx, c);
        if (a.kind != InvalidToolCallAction::Kind::Continue) co_return a;
    }
    co_return InvalidToolCallAction::cont();
}

asio::awaitable<ToolCallAction> HookStack::on_tool_call(HookContext& ctx, const ToolCallView& view) {
    std::optional<Value> current;
    // Lives outside the loop body because the view holds a reference to it while the hook is
    // suspended.
    std::string current_text;
    for (const auto& h : hooks_) {
        if (current) current_text = kiln_core::json_utils::serialize_json_value(*current);
        ToolCallView v{view.name, view.internal_call_id, current ? current_text : view.arguments, view.call_id};
        auto verdict = co_await hook_tool_call(*h, ctx, v);
        // The recorded value is taken first, so a Rewrite verdict from the same hook replaces it.
        // With a Continue verdict the recorded value is what the next hook sees.
        if (verdict.arguments_rewrite) current = std::move(verdict.arguments_rewrite);
        switch (verdict.action.kind) {
            case ToolCallAction::Kind::Continue:
                break;
            case ToolCallAction::Kind::Rewrite:
                current = std::move(verdict.action.arguments);
                break;
            case ToolCallAction::Kind::Reject:
            case ToolCallAction::Kind::Cancel:
                // A Reject or Cancel action carries a reason but no rewritten arguments, so these
                // are recorded instead. This hook's own frame is already closed, so the value
                // lands in the frame of whoever asked this stack through `hook_tool_call`.
                if (current) ctx.record_tool_call_rewrite(view.internal_call_id, std::move(*current));
                co_return std::move(verdict.action);
        }
    }
    // Arguments that were merely recorded also leave the stack as a Rewrite, so the caller has one
    // case to handle.
    if (current) co_return ToolCallAction::rewrite(std::move(*current));
    co_return ToolCallAction::cont();
}

asio::awaitable<CompletionCallAction> HookStack::on_completion_call(HookContext& ctx, const CompletionCallView& view) {
    std::optional<RequestPatch> gathered;
    for (const auto& h : hooks_) {
        // Each hook gets the same original view; patches gathered from earlier hooks are not shown
        // to later ones, unlike tool-call rewrites.
        auto a = co_await h->on_completion_call(ctx, view);
        // Cancelling discards the patches gathered so far.
        if (a.kind == CompletionCallAction::Kind::Cancel) co_return a;
        if (a.kind == CompletionCallAction::Kind::Patch) {
            gathered = gathered ? std::move(*gathered).merge(std::move(a.patch)) : std::move(a.patch);
        }
    }
    // Patches that set nothing are reported as Continue, so a caller that sees Patch has something
    // to apply.
    if (!gathered || gathered->is_empty()) co_return CompletionCallAction::cont();
    co_return CompletionCallAction::with_patch(std::move(*gathered));
}

asio::awaitable<ObservationAction> HookStack::on_completion_response(HookContext& ctx, const CompletionResponseView& v) {
    for (const auto& h : hooks_) {
        auto a = co_await h->on_completion_response(ctx, v);
        if (!a.is_continue()) co_return a;
    }
    co_return ObservationAction{};
}

asio::awaitable<ModelTurnAction> HookStack::on_model_turn_finished(HookContext& ctx, ModelTurnView v) {
    for (const auto& h : hooks_) {
        // The view is copied for each hook, so a hook that changes or moves from its content does
        // not affect the next.
        auto a = co_await h->on_model_turn_finished(ctx, v);
        if (a.kind != ModelTurnAction::Kind::Continue) co_return a;
    }
    co_return ModelTurnAction{};
}

asio::awaitable<ToolResultAction> HookStack::on_tool_result(HookContext& ctx, const ToolResultView& view) {
    std::optional<std::vector<ToolResultContent>> replacement;
    for (const auto& h : hooks_) {
        // Only the content follows earlier replacements. The outcome, arguments and context stay
        // those of the caller, so a hook can still see how the tool ended after its text was
        // replaced.
        ToolResultView v{view.name,    view.internal_call_id, view.arguments, replacement ? *replacement : view.content,
                         view.outcome, view.context,          view.call_id};
        auto a = co_await h->on_tool_result(ctx, v);
        if (a.kind == ToolResultAction::Kind::Cancel) co_return a;
        if (a.kind == ToolResultAction::Kind::Replace) replacement = std::move(a.content);
    }
    if (replacement) co_return ToolResultAction::replace(std::move(*replacement));
    co_return ToolResultAction{};
}

// The deltas come once per streamed piece: only the members that observe
// their kind are asked.
asio::awaitable<ObservationAction> HookStack::on_text_delta(HookContext& ctx, const TextDeltaView& v) {
    for (const auto& h : hooks_) {
        if (!h->observes(HookEventKind::TextDelta)) continue;
        auto a = co_await h->on_text_delta(ctx, v);
        if (!a.is_continue()) co_return a;
    }
    co_return ObservationAction{};
}
asio::awaitable<ObservationAction> HookStack::on_reasoning_delta(HookContext& ctx, const ReasoningDeltaView& v) {
    for (const auto& h : hooks_) {
        if (!h->observes(HookEventKind::ReasoningDelta)) continue;
        auto a = co_await h->on_reasoning_delta(ctx, v);
        if (!a.is_continue()) co_return a;
    }
    co_return ObservationAction{};
}
asio::awaitable<ObservationAction> HookStack::on_tool_call_delta(HookContext& ctx, const ToolCallDeltaView& v) {
    for (const auto& h : hooks_) {
        if (!h->observes(HookEventKind::ToolCallDelta)) continue;
        auto a = co_await h->on_tool_call_delta(ctx, v);
        if (!a.is_continue()) co_return a;
    }
    co_return ObservationAction{};
}
asio::awaitable<ObservationAction> HookStack::on_stream_response_finish(HookContext& ctx, const StreamFinishView& v) {
    // Asks each member without consulting `observes`, unlike the three delta operations above.
    for (const auto& h : hooks_) {
        auto a = co_await h->on_stream_response_finish(ctx, v);
        if (!a.is_continue()) co_return a;
    }
    co_return ObservationAction{};
}

// True as soon as one member observes the kind, which lets a stack nested in another stack receive
// deltas for its members. An empty stack observes nothing.
bool HookStack::observes(HookEventKind kind) const {
    for (const auto& h : hooks_) {
        if (h->observes(kind)) return true;
    }
    return false;
}

}  // namespace velmora::kiln_agent
