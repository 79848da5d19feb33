// The hook contract of an agent run, the stack that asks an ordered list of
// hooks as one hook, the per-run hook context, and the request patches by
// which hooks change the next model request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kiln/agent/run.hpp"
#include "kiln/agent/tool.hpp"
#include "kiln/core/streaming/streaming.hpp"

namespace velmora::kiln_agent {

// The model a turn goes to.
struct ModelDriver {
    std::optional<std::string> label;
    bool prefer_native_schema = false;
    std::string model_name;
    // The handle makes the driver const but not the model behind this pointer, which all holders
    // of the driver share.
    std::shared_ptr<kiln_core::CompletionModel> model;
    // The provider's base address the model is reached at; empty when unknown.
    std::string endpoint;
};
using ModelHandle = std::shared_ptr<const ModelDriver>;

// ---- verdicts

struct ObservationAction {
    // Being set is what cancels, not the text: `cancelled("")` still stops the run.
    std::optional<std::string> cancel;  // a reason ends the run
    static ObservationAction cont() { return {}; }
    static ObservationAction cancelled(std::string reason) { return {std::move(reason)}; }
    bool is_continue() const noexcept { return !cancel; }
};

// The changes one hook asks for in the next request. Unset fields say nothing about the request;
// `merge` combines the patches of several hooks.
struct RequestPatch {
    std::optional<double> temperature;
    std::optional<std::uint64_t> max_tokens;
    std::vector<kiln_core::RequestDocument> documents;
    std::optional<std::string> preamble;
    // Names of tools. Unset and empty differ: an empty list is a real value that survives `merge`
    // and makes `is_empty` false.
    std::optional<std::vector<std::string>> active_tools;
    std::optional<std::vector<Message>> history;
    std::optional<ToolChoice> tool_choice;
    std::optional<Value> additional_params;

    // Callable on temporaries only, so that calls chain by moving one patch along instead of
    // copying it.
    RequestPatch with_active_tools(std::vector<std::string> names) && {
        active_tools = std::move(names);
        return std::move(*this);
    }
    RequestPatch with_history(std::vector<Message> h) && {
        history = std::move(h);
        return std::move(*this);
    }
    // Earlier patch (this) merged with a later one; the later wins, with a warning per field both set.
    RequestPatch merge(RequestPatch later) &&;
    bool is_empty() const noexcept;
};

// `patch` has meaning for Patch only, and `reason` for Cancel only. The factories fill the members
// by position, so reordering the fields means changing the factories too.
struct CompletionCallAction {
    enum class Kind : std::uint8_t { Continue, Patch, Cancel };
    Kind kind = Kind::Continue;
    RequestPatch patch;
    std::string reason;
    static CompletionCallAction cont() { return {}; }
    static CompletionCallAction with_patch(RequestPatch p) { return {Kind::Patch, std::move(p), {}}; }
    static CompletionCallAction cancel(std::string r) { return {Kind::Cancel, {}, std::move(r)}; }
};

// Reject and Cancel both stop the stack from asking further hooks and differ in the kind passed to
// the caller.
struct ToolCallAction {
    enum class Kind : std::uint8_t { Continue, Rewrite, Reject, Cancel };
    Kind kind = Kind::Continue;
    Value arguments;     // Rewrite
    std::string reason;  // Reject, Cancel
    static ToolCallAction cont() { return {}; }
    static ToolCallAction rewrite(Value v) { return {Kind::Rewrite, std::move(v), {}}; }
    static ToolCallAction reject(std::string r) { return {Kind::Reject, Value(), std::move(r)}; }
    static ToolCallAction cancel(std::string r) { return {Kind::Cancel, Value(), std::move(r)}; }
};
// The verdict with the arguments a hook recorded through its resolution frame.
struct ToolCallVerdict {
    ToolCallAction action;
    // Kept beside the action because a Continue, Reject or Cancel has no arguments of its own to
    // carry it. If the action is a Rewrite, the stack prefers the action's arguments.
    std::optional<Value> arguments_rewrite;
};

struct ToolResultAction {
    enum class Kind : std::uint8_t { Continue, Replace, Cancel };
    // The kind decides, not the content: a Replace with an empty list still replaces the result
    // with nothing.
    Kind kind = Kind::Continue;
    std::vector<ToolResultContent> content;  // Replace
    std::string reason;                      // Cancel
    static ToolResultAction cont() { return {}; }
    static ToolResultAction replace(std::vector<ToolResultContent> c) { return {Kind::Replace, std::move(c), {}}; }
    static ToolResultAction cancel(std::string r) { return {Kind::Cancel, {}, std::move(r)}; }
};

struct ModelTurnAction {
    enum class Kind : std::uint8_t { Continue, Retry, Cancel };
    Kind kind = Kind::Continue;
    // A retry may come without feedback, in which case this is unset; `cancel` sets it even when
    // the reason is an empty string.
    std::optional<std::string> text;  // Retry: feedback; Cancel: reason
    static ModelTurnAction cont() { return {}; }
    static ModelTurnAction retry(std::optional<std::string> feedback) { return {Kind::Retry, std::move(feedback)}; }
    static ModelTurnAction cancel(std::string reason) { return {Kind::Cancel, std::move(reason)}; }
};

struct ModelSelectionAction {
    enum class Kind : std::uint8_t { Continue, Use, Cancel };
    Kind kind = Kind::Continue;
    // Set for Use and null for the other two kinds, so check `kind` before using it.
    ModelHandle model;
    std::string reason;
    static ModelSelectionAction cont() { return {}; }
    static ModelSelectionAction use(ModelHandle m) { return {Kind::Use, std::move(m), {}}; }
    static ModelSelectionAction cancel(std::string r) { return {Kind::Cancel, nullptr, std::move(r)}; }
};

// Event kinds as `observes` receives them.
enum class HookEventKind : std::uint8_t {
    // Model selection has no kind here, as it is asked outside this scheme.
    CompletionCall = 0,
    CompletionResponse = 1,
    ModelTurnFinished = 2,
    InvalidToolCall = 3,
    ToolCall = 4,
    ToolResult = 5,
    // This kind and the next two are the ones the stack filters by. Other events reach the members
    // whatever `observes` answers.
    TextDelta = 6,
    ReasoningDelta = 7,
    ToolCallDelta = 8,
    StreamResponseFinish = 9,
};

// ---- event views

struct ModelSelectContext {
    // Within a stack this is the choice of the hooks before, if they made one, and otherwise the
    // model the caller passed in.
    ModelHandle current;
    std::uint64_t turn = 0;
};
struct CompletionCallView {
    // Like most views here, this borrows what it shows. The referenced objects must outlive the
    // awaited hook call, and a hook that wants to keep something must copy it.
    const Message& prompt;
    const std::vector<Message>& history;
    std::uint64_t turn;
};
struct CompletionResponseView {
    const Message& prompt;
    const kiln_core::CompletionResponse& response;
};
struct ModelTurnView {
    // Held by value, unlike the borrowed views, and handed to each hook as its own copy.
    std::vector<AssistantContent> content;
    ResponseIdentity identity;
    std::uint64_t turn = 0;
    Usage usage;
    std::optional<FinishReason> finish_reason;
};
struct ToolCallView {
    const std::string& name;
    const std::string& internal_call_id;
    // Serialized JSON text once a hook in the stack has rewritten the arguments; before that, the
    // caller's text unchanged.
    const std::string& arguments;
    const std::string& call_id;
};
struct ToolResultView {
    const std::string& name;
    const std::string& internal_call_id;
    const std::string& arguments;
    // May already be the replacement of an earlier hook, while `outcome` still describes the call
    // as the caller reported it.
    const std::vector<ToolResultContent>& content;
    const ToolOutcome& outcome;
    const ToolContext& context;
    const std::string& call_id;
};
struct TextDeltaView {
    // The new piece and the text gathered so far are given separately, so a hook need not add up
    // the pieces itself.
    const std::string& delta;
    const std::string& aggregated;
};
struct ReasoningDeltaView {
    const std::string& id;
    const std::string& delta;
    const std::string& aggregated;
};
struct ToolCallDeltaView {
    const std::string& internal_call_id;
    const std::string& arguments;  // empty for a name piece
    // A reference to an optional: the optional itself has to stay alive during the call, even when
    // it holds no name.
    const std::optional<std::string>& name;
};
struct StreamFinishView {
    const Message& prompt;
    const StreamedTurn& turn;
    const ResponseIdentity& identity;
    const kiln_core::StreamFinal& final_response;
    const Usage& usage;
};

// ---- the per-run context

class ToolCallRewriteFrames {
public:
    void begin(const std::string& id);
    // Writes to the innermost open frame of `id` and does nothing if there is none.
    void record(const std::string& id, Value v);
    std::optional<Value> finish(const std::string& id);
    bool empty() const;

private:
    // Guards the map in every operation, so calls resolved at the same time can share one object.
    // Mutable because `empty` is const and must lock as well.
    mutable std::mutex mu_;
    // One stack of slots per call id, innermost last. With an outer frame that recorded nothing
    // and an inner one that recorded v, the entry is [unset, v]. An entry is removed when its last
    // slot is popped.
    std::map<std::string, std::vector<std::optional<Value>>> frames_;
};

// Owns one open slot in the rewrite frames and closes it exactly once, either through `finish` or
// on destruction.
class ToolCallResolutionFrame {
public:
    // Does not open the slot: `begin` must have been called for this id first. `frames` must
    // outlive the guard, which keeps a plain pointer to it.
    ToolCallResolutionFrame(std::string id, ToolCallRewriteFrames& frames) : id_(std::move(id)), frames_(&frames) {}
    // The source is marked closed, since two guards for one slot would pop twice and take an
    // enclosing frame with them.
    ToolCallResolutionFrame(ToolCallResolutionFrame&& o) noexcept : id_(std::move(o.id_)), frames_(o.frames_), open_(o.open_) {
        o.open_ = false;
    }
    ToolCallResolutionFrame(const ToolCallResolutionFrame&) = delete;
    ~ToolCallResolutionFrame();
    // Callable on an rvalue only, to show at the call that the guard is used up. The destructor
    // then has nothing left to close.
    std::optional<Value> finish() &&;

private:
    std::string id_;
    ToolCallRewriteFrames* frames_;
    bool open_ = true;
};

// State shared by the hooks during one run. The mutex members make it neither copyable nor
// movable, so references and frame pointers into it stay valid as long as it lives.
class HookContext {
public:
    HookContext(std::uint8_t kind, std::optional<std::string> agent_name);

    ToolCallResolutionFrame begin_tool_call_resolution(const std::string& id);
    // Lets a hook change the arguments while still answering Continue. It takes effect only while
    // a resolution of the same call id is open.
    void record_tool_call_rewrite(const std::string& id, Value v) { rewrites_.record(id, std::move(v)); }

    const std::string& run_id() const noexcept { return run_id_; }
    const std::optional<std::string>& agent_name() const noexcept { return agent_name_; }
    std::uint8_t kind() const noexcept { return kind_; }
    std::uint64_t turn = 0;  // the current model turn, set by the drive loop
    ToolCallRewriteFrames& rewrites() noexcept { return rewrites_; }
    // Values that hooks of the run share by type.
    template <class F>
    auto with_extensions(F&& f) {
        // Held for the whole of `f`, so `f` must be short and must not call `with_extensions`
        // again on this context, as the mutex is not recursive. The plain `auto` return type
        // yields a value, so a reference returned by `f` is copied out before the lock is
        // released.
        std::lock_guard lk(ext_mu_);
        return f(extensions_);
    }

private:
    std::string run_id_;
    std::optional<std::string> agent_name_;
    std::uint8_t kind_;
    std::mutex ext_mu_;
    TypeMap extensions_;
    ToolCallRewriteFrames rewrites_;
};

// ---- the contract

// Every operation answers Continue unless a hook type overrides it.
class AgentHook {
public:
    virtual ~AgentHook() = default;
    // A plain function and not a coroutine, so a hook has to choose without awaiting anything.
    virtual ModelSelectionAction on_model_select(const ModelSelectContext&) { return {}; }
    // The arguments are references and an asio awaitable starts only when awaited, so callers
    // should await the result at once or keep the arguments alive until it is done.
    virtual asio::awaitable<InvalidToolCallAction> on_invalid_tool_call(HookContext&, const InvalidToolCallContext&);
    virtual asio::awaitable<ToolCallAction> on_tool_call(HookContext&, const ToolCallView&);
    virtual asio::awaitable<CompletionCallAction> on_completion_call(HookContext&, const CompletionCallView&);
    virtual asio::awaitable<ObservationAction> on_completion_response(HookContext&, const CompletionResponseView&);
    virtual asio::awaitable<ModelTurnAction> on_model_turn_finished(HookContext&, ModelTurnView);
    virtual asio::awaitable<ToolResultAction> on_tool_result(HookContext&, const ToolResultView&);
    virtual asio::awaitable<ObservationAction> on_text_delta(HookContext&, const TextDeltaView&);
    virtual asio::awaitable<ObservationAction> on_reasoning_delta(HookContext&, const ReasoningDeltaView&);
    virtual asio::awaitable<ObservationAction> on_tool_call_delta(HookContext&, const ToolCallDeltaView&);
    virtual asio::awaitable<ObservationAction> on_stream_response_finish(HookContext&, const StreamFinishView&);
    // False by default, so overriding a delta operation is not enough: a hook in a stack receives
    // text, reasoning or tool-call deltas only if it also returns true here for that kind.
    virtual bool observes(HookEventKind) const { return false; }
};
using DynAgentHook = std::shared_ptr<AgentHook>;

// The tool-call operation every hook answers through: its own resolution frame
// around its verdict, handing back what was recorded in that frame.
asio::awaitable<ToolCallVerdict> hook_tool_call(AgentHook& hook, HookContext& ctx, const ToolCallView& view);

// Being a hook itself, a stack can be a member of another stack, and callers need no separate path
// for one hook or many.
class HookStack final : public AgentHook {
public:
    // Takes a hook by value and gives it shared ownership. The constraint keeps a `DynAgentHook`
    // out of this template, since a shared pointer does not derive from the hook class, and sends
    // it to the overload below.
    template <class H>
        requires std::derived_from<H, AgentHook>
    void push(H hook) {
        hooks_.push_back(std::make_shared<H>(std::move(hook)));
    }
    // The caller may keep its own pointer and so share the hook's state with the stack. It must
    // not be null, because members are called without a check.
    void push(DynAgentHook hook) { hooks_.push_back(std::move(hook)); }
    bool empty() const noexcept { return hooks_.empty(); }
    std::size_t size() const noexcept { return hooks_.size(); }

    ModelSelectionAction on_model_select(const ModelSelectContext&) override;
    asio::awaitable<InvalidToolCallAction> on_invalid_tool_call(HookContext&, const InvalidToolCallContext&) override;
    // Members in order; rewrites carry forward; Reject or Cancel stops.
    asio::awaitable<ToolCallAction> on_tool_call(HookContext&, const ToolCallView&) override;
    asio::awaitable<CompletionCallAction> on_completion_call(HookContext&, const CompletionCallView&) override;
    asio::awaitable<ObservationAction> on_completion_response(HookContext&, const CompletionResponseView&) override;
    asio::awaitable<ModelTurnAction> on_model_turn_finished(HookContext&, ModelTurnView) override;
    asio::awaitable<ToolResultAction> on_tool_result(HookContext&, const ToolResultView&) override;
    asio::awaitable<ObservationAction> on_text_delta(HookContext&, const TextDeltaView&) override;
    asio::awaitable<ObservationAction> on_reasoning_delta(HookContext&, const ReasoningDeltaView&) override;
    asio::awaitable<ObservationAction> on_tool_call_delta(HookContext&, const ToolCallDeltaView&) override;
    asio::awaitable<ObservationAction> on_stream_response_finish(HookContext&, const StreamFinishView&) override;
    bool observes(HookEventKind kind) const override;

private:
    // Asked in the order of insertion, which decides who sees whose rewrites and which value wins.
    // There is no lock, and the loops keep iterators across awaits, so hooks have to be added
    // before an operation runs and not during one.
    std::vector<DynAgentHook> hooks_;
};

}  // namespace velmora::kiln_agent
