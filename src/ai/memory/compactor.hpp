// Keeps a running chat's model context inside its window by folding older
// conversation into a summary: the fold before a run, the fold inside a turn
// above the high mark, and the background fold above the low mark whose
// summary a later turn takes over.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ai/hook/context_hooks.hpp"
#include "ai/memory/fold_plan.hpp"
#include "base/base_app.hpp"
#include "core/entity/ai_chat_memory.hpp"
#include "core/entity/ai_provide.hpp"

namespace velmora {

// What the compactor reads and writes of a running request, by request id.
// Every operation on an unknown request is a no-op with an empty answer.
class FoldSessions {
public:
    struct Inputs {
        std::uint64_t token_limit = 0;
        entity::ai_provide::Model light;  // the request's lighter model
        std::vector<kiln_core::Message> addon_messages;
    };
    virtual ~FoldSessions() = default;
    virtual std::optional<Inputs> fold_inputs(const std::string& req_id) const = 0;
    virtual std::optional<std::vector<kiln_core::Message>> addon_messages(const std::string& req_id) const = 0;
    virtual std::optional<std::vector<kiln_core::Message>> messages(const std::string& req_id) const = 0;
    virtual void set_messages(const std::string& req_id, std::vector<kiln_core::Message> messages) = 0;
    virtual std::string summary(const std::string& req_id) const = 0;
    virtual void set_summary(const std::string& req_id, std::string summary) = 0;
    virtual std::vector<entity::ai_chat_memory::MemoryTurn> turns(const std::string& req_id) const = 0;
    virtual void set_turns(const std::string& req_id, std::vector<entity::ai_chat_memory::MemoryTurn> turns) = 0;
    // A status event of the request's chat; `tokens` are (before, after).
    virtual void emit_status(const std::string& req_id, std::string_view stage,
                             std::optional<std::pair<std::uint64_t, std::uint64_t>> tokens) = 0;
};

struct PrefetchTask;

// The folds of one completion run; locked by its run for the whole of a fold.
struct FoldState {
    std::string summary;       // covers the first `folded` messages of the run's history
    std::uint64_t folded = 0;
    std::uint64_t failures = 0;  // of the summary model, over the whole run
    std::shared_ptr<PrefetchTask> prefetch;
    std::uint64_t prefetch_base = 0;
    std::uint64_t prefetch_upto = 0;
};

// Whether the state's background fold has ended (false when there is none).
bool prefetch_finished(const FoldState& state);

class ChatSessionCacheManager;
class AgentService;

// The running requests of the session cache, with status events through the
// agent event service.
std::shared_ptr<FoldSessions> session_folds(std::shared_ptr<ChatSessionCacheManager> sessions,
                                            std::shared_ptr<AgentService> agents);

class MemoryCompactor : public BaseApp, public std::enable_shared_from_this<MemoryCompactor> {
public:
    static constexpr std::uint64_t kHighMark = 80;  // percent of the window: fold now
    static constexpr std::uint64_t kLowMark = 60;   // start a background fold
    static constexpr std::uint64_t kFailureLimit = 2;
    static constexpr std::chrono::milliseconds kSummaryLimit{60000};

    explicit MemoryCompactor(std::shared_ptr<FoldSessions> sessions,
                             std::chrono::milliseconds summary_limit = kSummaryLimit)
        : sessions_(std::move(sessions)), summary_limit_(summary_limit) {}
    std::string_view name() const override { return "MemoryCompactor"; }

    std::optional<FoldPlan> plan(const std::string& req_id, const std::vector<kiln_core::Message>& messages,
                                 std::uint64_t extra_tokens, const std::string& summary) const;
    // Drops the first `count` remembered messages (injected ones not counted).
    void trim_turns(const std::string& req_id, std::uint64_t count) const;
    void emit_stage(const std::string& req_id, std::string_view stage) const;
    void emit_trimmed(const std::string& req_id, std::uint64_t before, std::uint64_t after) const;

    // The model's summary of `messages` extending `previous`; none on any failure.
    boost::asio::awaitable<std::optional<std::string>> summarize(const std::string& req_id, const FoldPlan& plan,
                                                                 const std::string& previous,
                                                                 const std::vector<kiln_core::Message>& messages,
                                                                 const CancellationToken& cancel) const;
    // The model's summary, or the mechanical one after failures.
    boost::asio::awaitable<std::string> summarize_or_mechanical(const std::string& req_id, const FoldPlan& plan,
                                                                const std::string& previous,
                                                                const std::vector<kiln_core::Message>& messages,
                                                                const CancellationToken& cancel,
                                                                std::uint64_t& failures) const;
    // One fold above the high mark; none when the request has no session.
    boost::asio::awaitable<std::optional<FoldOutcome>> compact_with_failures(
        const std::string& req_id, const std::vector<kiln_core::Message>& messages, std::uint64_t extra_tokens,
        const std::string& summary, const CancellationToken& cancel, std::uint64_t& failures) const;

    // Before a chat run: one fold of the session's messages, written back.
    boost::asio::awaitable<void> compact_before_run(const std::string& req_id, const CancellationToken& cancel) const;

    // Before each model call of a run: the history to send instead, or none.
    boost::asio::awaitable<std::optional<std::vector<kiln_core::Message>>> fold_for_turn(
        const std::string& req_id, const std::vector<kiln_core::Message>& history, const kiln_core::Message& prompt,
        FoldState& state, const CancellationToken& cancel) const;
    void spawn_prefetch(const std::string& req_id, FoldState& state, const FoldPlan& plan,
                        const CancellationToken& cancel) const;
    boost::asio::awaitable<void> adopt_prefetch(const std::string& req_id, FoldState& state, bool wait) const;

private:
    boost::asio::awaitable<std::optional<std::string>> summarize_until(const std::string& req_id,
                                                                       const FoldPlan& plan, const std::string& previous,
                                                                       const std::vector<kiln_core::Message>& messages,
                                                                       std::vector<CancellationToken> cancels) const;

    std::shared_ptr<FoldSessions> sessions_;
    std::chrono::milliseconds summary_limit_;
};

// The folding of one completion run as the context-fold hook uses it: the
// compactor with the run's fold state behind an asynchronous lock.
class RunFolding final : public ContextFolding {
public:
    RunFolding(std::shared_ptr<const MemoryCompactor> compactor, std::string summary);
    boost::asio::awaitable<std::unique_ptr<FoldSession>> lock_fold_state() override;
    std::vector<kiln_core::Message> sanitize_tool_history(std::vector<kiln_core::Message> messages) const override;
    // (covered, summary) read under the lock, for the run's write-back.
    boost::asio::awaitable<std::pair<std::uint64_t, std::string>> coverage();

    struct Shared;

private:
    std::shared_ptr<const MemoryCompactor> compactor_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace velmora
