// Hooks that shape each model request of a run from the state of its request:
// which tools the model is offered (with a catalogue of the deferred ones) and
// the working-context documents (rule files, to-do list, materials, changed
// files). They read that state through small interfaces that the session cache
// and the tool-activation store implement.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ai/hook/run_hooks.hpp"
#include "ai/runtime/tool_activation.hpp"
#include "kiln/agent/hook.hpp"

namespace velmora {

// ---- tool visibility

// Before each model call of a main-assistant run: offers the always-offered
// tools and the activated deferred ones, and names the others in a catalogue.
class ToolActiveHook final : public kiln_agent::AgentHook {
public:
    static constexpr std::string_view kDocumentId = "deferred-tools";
    ToolActiveHook(std::string req_id, std::string chat_id, std::shared_ptr<const ToolActivationStore> activation,
                   bool enabled)
        : req_id_(std::move(req_id)), chat_id_(std::move(chat_id)), activation_(std::move(activation)), enabled_(enabled) {}
    boost::asio::awaitable<kiln_agent::CompletionCallAction> on_completion_call(
        kiln_agent::HookContext&, const kiln_agent::CompletionCallView&) override;
    bool observes(kiln_agent::HookEventKind k) const override { return k == kiln_agent::HookEventKind::CompletionCall; }
    // The patch of one model call; none leaves the request alone.
    std::optional<kiln_agent::RequestPatch> patch() const;
    // The patch from the request's catalogue, its server's sorted names and the chat's activations.
    static std::optional<kiln_agent::RequestPatch> offer_of(const ToolCatalog& catalog,
                                                            const std::vector<std::string>& names,
                                                            const std::set<std::string>& activated);

private:
    std::string req_id_;
    std::string chat_id_;
    std::shared_ptr<const ToolActivationStore> activation_;
    bool enabled_;
};

// ---- working context

// What a request's session entry holds for its context documents.
class SessionContextSource {
public:
    virtual ~SessionContextSource() = default;
    // Rule files found next to edited files: (path, content), in the order found.
    virtual std::vector<std::pair<std::string, std::string>> agents_docs(const std::string& req_id) const = 0;
    virtual std::optional<std::string> todo_snapshot(const std::string& req_id) const = 0;
    // The request's chat; none when the request has no session entry.
    virtual std::optional<std::string> chat_id(const std::string& req_id) const = 0;
    // The chat's saved materials as one text; none when there are none.
    virtual std::optional<std::string> render_materials(const std::string& chat_id) const = 0;
    // Files changed in this request, each once, in first-seen order.
    virtual std::vector<std::string> changed_paths(const std::string& req_id) const = 0;
};

// Adds the request's working context to every model call as documents.
class SessionContextHook final : public kiln_agent::AgentHook {
public:
    SessionContextHook(std::string req_id, std::shared_ptr<const SessionContextSource> source)
        : req_id_(std::move(req_id)), source_(std::move(source)) {}
    std::vector<kiln_core::RequestDocument> build_documents() const;
    boost::asio::awaitable<kiln_agent::CompletionCallAction> on_completion_call(
        kiln_agent::HookContext&, const kiln_agent::CompletionCallView&) override;
    bool observes(kiln_agent::HookEventKind k) const override { return k == kiln_agent::HookEventKind::CompletionCall; }

private:
    std::string req_id_;
    std::shared_ptr<const SessionContextSource> source_;
};

// ---- context folding

// The fold state of one completion run, locked for the whole of one fold.
class FoldSession {
public:
    virtual ~FoldSession() = default;
    // The number of leading history messages the run's summary already covers.
    virtual std::uint64_t covered() const = 0;
    // Folds older turns into the summary when the history is too full; the
    // history as the model should see it, or none to leave it alone.
    virtual boost::asio::awaitable<std::optional<std::vector<kiln_core::Message>>> fold_for_turn(
        const std::string& req_id, const std::vector<kiln_core::Message>& history, const kiln_core::Message& prompt,
        const CancellationToken& cancel) = 0;
};

// The memory compactor and the run's history repair as the fold hook uses them.
class ContextFolding {
public:
    virtual ~ContextFolding() = default;
    // Waits for the run's fold state; it stays locked while the session lives.
    virtual boost::asio::awaitable<std::unique_ptr<FoldSession>> lock_fold_state() = 0;
    // Tool calls and results paired again.
    virtual std::vector<kiln_core::Message> sanitize_tool_history(std::vector<kiln_core::Message> messages) const = 0;
};

inline constexpr std::string_view kSupersededText = "[结果已被同参数的后续调用取代: 原文已移出上下文, 看最新那次的结果即可]";

// "{tool}:{arguments}" with "__internal_call_id" left out, so calls that differ
// only in member order, white space or call id give one key.
std::string tool_call_key(std::string_view tool, const nlohmann::json& arguments);

// Replaces the content of results superseded by a newer call of the same tool
// with the same arguments (tools of `tools` only); the number replaced.
std::size_t prune_superseded(std::vector<kiln_core::Message>& messages, const std::set<std::string>& tools);

// Before every model call: folds old turns, drops superseded results and
// repairs call/result pairing, handing the model the result as its history.
class ContextFoldHook final : public kiln_agent::AgentHook {
public:
    ContextFoldHook(std::shared_ptr<ContextFolding> folding, std::string req_id, CancellationToken cancel,
                    std::shared_ptr<std::atomic<std::uint64_t>> fold_counter, std::set<std::string> supersede_tools)
        : folding_(std::move(folding)),
          req_id_(std::move(req_id)),
          cancel_(std::move(cancel)),
          fold_counter_(std::move(fold_counter)),
          supersede_tools_(std::move(supersede_tools)) {}
    boost::asio::awaitable<kiln_agent::CompletionCallAction> on_completion_call(
        kiln_agent::HookContext&, const kiln_agent::CompletionCallView&) override;
    bool observes(kiln_agent::HookEventKind k) const override { return k == kiln_agent::HookEventKind::CompletionCall; }

private:
    std::shared_ptr<ContextFolding> folding_;
    std::string req_id_;
    CancellationToken cancel_;
    std::shared_ptr<std::atomic<std::uint64_t>> fold_counter_;
    std::set<std::string> supersede_tools_;
};

}  // namespace velmora
