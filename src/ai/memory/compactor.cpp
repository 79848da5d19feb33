/*
 * Replaces the older part of a chat's context with a summary once its token estimate passes a
 * share of the window. compact_before_run folds the stored session and writes messages, turns and
 * summary back, while fold_for_turn returns what to send instead of the run's history and keeps
 * its progress in FoldState. Between the low and high marks it starts a background summary, which
 * a later turn takes over through adopt_prefetch before planning. The model's summary races a
 * timer and cancellation; an inline fold falls back to a mechanical excerpt. RunFolding hands out
 * the state under its lock.
 */
#include "ai/memory/compactor.hpp"
#include "core/race.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "ai/agent/agent_build.hpp"
#include "ai/agent/prompts.hpp"
#include "ai/agent/role_output.hpp"
#include "ai/memory/budget.hpp"
#include "ai/memory/fold_summary.hpp"
#include "ai/memory/synthetic.hpp"
#include "ai/memory/tool_history.hpp"
#include "ai/service/service_agent.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "base/sync.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

namespace asio = boost::asio;
using asio::awaitable;
using kiln_core::Message;
using Messages = std::vector<Message>;

// One background fold: its own stop token, and its result once it has ended.
struct PrefetchTask {
    CancellationToken stop;
    CancellationToken finished;  // fired once the result is in
    // Guards summary and error, which the background coroutine writes and adopt_prefetch copies
    // out. It is not held across a co_await, since a std::mutex must be unlocked by the thread
    // that locked it.
    std::mutex mu;
    // Both this and error are empty when the fold ended without a usable summary, for instance on
    // a timeout or a cancellation.
    std::optional<std::string> summary;
    std::optional<std::string> error;
};

namespace {

// Copies the part of the history that no summary covers yet. The count is capped at the size, so
// 12 folded out of 10 messages gives an empty list instead of an iterator past the end.
Messages from(const Messages& history, std::uint64_t folded) {
    const std::size_t start = std::min<std::uint64_t>(history.size(), folded);
    return Messages(history.begin() + static_cast<std::ptrdiff_t>(start), history.end());
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Expects one or two tokens: an inline fold passes its caller's, a background fold puts its own
// stop token in front. The vector is taken by value so that the coroutine owns the tokens it waits
// on.
awaitable<void> any_cancelled(std::vector<CancellationToken> tokens) {
    using namespace velmora::race_ops;
    if (tokens.size() == 1) {
        co_await tokens[0].wait();
    } else {
        co_await (tokens[0].wait() || tokens[1].wait());
    }
}

// The stream's answer, or what it threw, as a value: `||` ends at the first
// operand that completes without an exception.
struct Answer {
    std::optional<std::string> text;
    std::string error;
};
// Agent and prompt are taken by value so that both live in the coroutine frame while the stream
// runs. Without the catch a failed call would not end the race: the fold would sit until the timer
// or a cancellation, and the error text would be lost.
awaitable<Answer> answer_of(kiln_agent::Agent agent, std::string prompt) {
    Answer a;
    try {
        a.text = co_await stream_prompt_text(std::move(agent), std::move(prompt));
    } catch (const std::exception& e) {
        a.error = loggable(e);
    }
    co_return a;
}

}  // namespace

bool prefetch_finished(const FoldState& state) { return state.prefetch && state.prefetch->finished.is_cancelled(); }

// ---- sessions of the cache

namespace {

// Resolves the request id anew in each method and keeps no session entry between calls, so a fold
// suspended on the model does not hold one.
class SessionFolds final : public FoldSessions {
public:
    SessionFolds(std::shared_ptr<ChatSessionCacheManager> sessions, std::shared_ptr<AgentService> agents)
        : sessions_(std::move(sessions)), agents_(std::move(agents)) {}

    std::optional<Inputs> fold_inputs(const std::string& req_id) const override {
        auto e = sessions_->get(req_id);
        if (!e) return std::nullopt;
        return Inputs{e->token_limit(), e->light_provide(), e->addon_messages()};
    }
    std::optional<Messages> addon_messages(const std::string& req_id) const override {
        auto e = sessions_->get(req_id);
        if (!e) return std::nullopt;
        return e->addon_messages();
    }
    std::optional<Messages> messages(const std::string& req_id) const override {
        auto e = sessions_->get(req_id);
        if (!e || !e->messages) return std::nullopt;
        // The list is shared with the session, so it is copied under its own lock and the caller
        // works on the copy while the model runs.
        std::lock_guard lk(e->messages->mu);
        return e->messages->messages;
    }
    void set_messages(const std::string& req_id, Messages messages) override {
        auto e = sessions_->get(req_id);
        if (!e || !e->messages) return;
        std::lock_guard lk(e->messages->mu);
        e->messages->messages = std::move(messages);
    }
    std::string summary(const std::string& req_id) const override { return sessions_->summary(req_id); }
    void set_summary(const std::string& req_id, std::string summary) override {
        sessions_->set_summary(req_id, std::move(summary));
    }
    std::vector<entity::ai_chat_memory::MemoryTurn> turns(const std::string& req_id) const override {
        return sessions_->turns(req_id);
    }
    void set_turns(const std::string& req_id, std::vector<entity::ai_chat_memory::MemoryTurn> turns) override {
        sessions_->set_turns(req_id, std::move(turns));
    }
    void emit_status(const std::string& req_id, std::string_view stage,
                     std::optional<std::pair<std::uint64_t, std::uint64_t>> tokens) override {
        auto chat = sessions_->chat_id(req_id);
        if (!chat) return;
        // A token pair selects the trimmed event, and stage is then ignored.
        RespAgentStatus status = tokens ? RespAgentStatus::memory_trimmed(req_id, tokens->first, tokens->second)
                                        : RespAgentStatus::stage_of(req_id, std::string(stage));
        agents_->handler_agent_event(RespEventAgent::status(std::move(status)), std::move(*chat));
    }

private:
    std::shared_ptr<ChatSessionCacheManager> sessions_;
    std::shared_ptr<AgentService> agents_;
};

}  // namespace

std::shared_ptr<FoldSessions> session_folds(std::shared_ptr<ChatSessionCacheManager> sessions,
                                            std::shared_ptr<AgentService> agents) {
    return std::make_shared<SessionFolds>(std::move(sessions), std::move(agents));
}

// ---- planning, turns and events

std::optional<FoldPlan> MemoryCompactor::plan(const std::string& req_id, const Messages& messages,
                                              std::uint64_t extra_tokens, const std::string& summary) const {
    // Limit, light model and addon messages come from the session, but the messages come from the
    // caller, because a fold inside a run plans just the part of the history that is not folded
    // yet.
    auto in = sessions_->fold_inputs(req_id);
    if (!in) return std::nullopt;
    return FoldPlan::build(in->token_limit, std::move(in->light), in->addon_messages, messages, extra_tokens, summary);
}

// Injected messages are removed from all turns first, since count covers real messages only. Then
// the count is used up from the oldest turn on: with turns of 3 and 4 messages and a count of 5,
// the first loses 3 and the second its first 2. An emptied turn stays in the list.
void MemoryCompactor::trim_turns(const std::string& req_id, std::uint64_t count) const {
    auto turns = sessions_->turns(req_id);
    std::uint64_t remaining = count;
    for (auto& turn : turns) {
        std::erase_if(turn.messages, [](const nlohmann::json& j) {
            try {
                return synthetic::is_synthetic(json::from_value<Message>(json::Value(j)));
            } catch (const std::exception&) {
                return false;  // a message we cannot read is the user's own
            }
        });
        const std::uint64_t drop = std::min<std::uint64_t>(remaining, turn.messages.size());
        turn.messages.erase(turn.messages.begin(), turn.messages.begin() + static_cast<std::ptrdiff_t>(drop));
        remaining -= drop;
    }
    // A remainder means the turns held fewer real messages than were folded. It is logged, and the
    // shortened turns are still stored.
    if (remaining > 0) spdlog::error("[ai] 丢弃条数超出记忆分组 req_id={} 剩余:{}", req_id, remaining);
    sessions_->set_turns(req_id, std::move(turns));
}

void MemoryCompactor::emit_stage(const std::string& req_id, std::string_view stage) const {
    sessions_->emit_status(req_id, stage, std::nullopt);
}

void MemoryCompactor::emit_trimmed(const std::string& req_id, std::uint64_t before, std::uint64_t after) const {
    sessions_->emit_status(req_id, "memoryTrimmed", std::make_pair(before, after));
}

// ---- summaries

awaitable<std::optional<std::string>> MemoryCompactor::summarize(const std::string& req_id, const FoldPlan& plan,
                                                                 const std::string& previous, const Messages& messages,
                                                                 const CancellationToken& cancel) const {
    std::vector<CancellationToken> cancels{cancel};
    co_return co_await summarize_until(req_id, plan, previous, messages, std::move(cancels));
}

// Gives a summary or nothing: an empty transcript, a model that cannot be built, a cancellation, a
// timeout, a failed call and a blank answer all end in nullopt, so the caller decides on the
// fallback and on counting the failure. Plan, previous and messages are references and must
// outlive the coroutine.
awaitable<std::optional<std::string>> MemoryCompactor::summarize_until(const std::string& req_id,
                                                                       const FoldPlan& plan,
                                                                       const std::string& previous,
                                                                       const Messages& messages,
                                                                       std::vector<CancellationToken> cancels) const {
    using namespace velmora::race_ops;
    const std::string transcript = fold_summary::build_transcript(messages);
    if (transcript.empty()) co_return std::nullopt;
    const std::string& model = plan.model.model;
    std::optional<kiln_agent::Agent> agent;
    try {
        agent.emplace(AgentFold::build_ai_agent(plan.model));
    } catch (const std::exception& e) {
        spdlog::warn("[ai] 构建折叠模型失败 req_id={} model={} error={}", req_id, model, loggable(e));
        co_return std::nullopt;
    }
    // The prompt gets an explicit marker when there is no earlier summary, rather than a blank
    // slot.
    std::string prompt = AgentFold::render_user_prompt(previous.empty() ? "（无）" : previous, transcript);
    // The session's output language instruction, if it has one, goes ahead of the whole prompt.
    if (auto addon = sessions_->addon_messages(req_id)) {
        if (auto language = prompts::output_language_addon_text(*addon)) {
            prompt = fmt::format("{}\n\n{}", *language, prompt);
        }
    }
    // A run that is already cancelled should not start a model call.
    for (const auto& c : cancels) {
        if (c.is_cancelled()) co_return std::nullopt;
    }
    const auto start = std::chrono::steady_clock::now();
    // The limit counts from here, so it covers the model call and not the building of the agent or
    // prompt.
    asio::steady_timer timer(co_await asio::this_coro::executor, summary_limit_);
    // The index of the result follows the operand order: 0 is the answer, 1 the timer, 2 a
    // cancellation. The tokens are passed as a copy because they are checked again below.
    auto woke = co_await (answer_of(std::move(*agent), std::move(prompt)) || timer.async_wait(asio::use_awaitable) ||
                          any_cancelled(cancels));
    // Checked before the index, so a cancellation wins even when the answer or the timer came in
    // first, and it is not logged as a timeout.
    for (const auto& c : cancels) {
        if (c.is_cancelled()) co_return std::nullopt;
    }
    if (woke.index() == 1) {
        spdlog::warn("[ai] 折叠模型超时 req_id={} model={} 上限={}s, 改用机械摘录", req_id, model,
                     std::chrono::duration<double>(summary_limit_).count());
        co_return std::nullopt;
    }
    if (woke.index() == 2) co_return std::nullopt;
    Answer& answer = std::get<0>(woke);
    if (!answer.text) {
        spdlog::warn("[ai] 折叠模型调用失败 req_id={} model={} 耗时={:.1f}s error={}", req_id, model,
                     seconds_since(start), answer.error);
        co_return std::nullopt;
    }
    // Trimmed before it is cut, so surrounding blanks do not use up the character limit; an answer
    // of blanks alone becomes empty and counts as a failure below.
    std::string summary = truncate_chars(utf8_util::trim(*answer.text), fold_summary::kSummaryChars);
    if (summary.empty()) {
        spdlog::warn("[ai] 折叠模型返回空摘要 req_id={} model={}", req_id, model);
        co_return std::nullopt;
    }
    spdlog::info("[ai] 折叠摘要完成 req_id={} model={} 耗时={:.1f}s 摘要={}字", req_id, model, seconds_since(start),
                 char_count(summary));
    co_return summary;
}

// Always yields a text, so a fold can go ahead without the model. The counter belongs to the
// caller and a success does not lower it: with a limit of 2, two misses send the next call
// straight to the mechanical summary. A cancelled call is also a miss, because summarize returns
// none for it.
awaitable<std::string> MemoryCompactor::summarize_or_mechanical(const std::string& req_id, const FoldPlan& plan,
                                                                const std::string& previous, const Messages& messages,
                                                                const CancellationToken& cancel,
                                                                std::uint64_t& failures) const {
    if (failures >= kFailureLimit) {
        spdlog::info("[ai] 摘要模型已连续失败 {} 次, 本次直接机械摘录 req_id={}", failures, req_id);
        co_return fold_summary::mechanical_summary(previous, messages);
    }
    if (auto summary = co_await summarize(req_id, plan, previous, messages, cancel)) co_return std::move(*summary);
    ++failures;
    co_return fold_summary::mechanical_summary(previous, messages);
}

// ---- one fold

awaitable<std::optional<FoldOutcome>> MemoryCompactor::compact_with_failures(
    const std::string& req_id, const Messages& messages, std::uint64_t extra_tokens, const std::string& summary,
    const CancellationToken& cancel, std::uint64_t& failures) const {
    // The plan is built here from the given messages, so callers must pass just those that the
    // summary does not cover.
    auto p = plan(req_id, messages, extra_tokens, summary);
    if (!p) co_return std::nullopt;
    // Exactly at the mark still counts as fitting. The intact outcome has a folded count of 0,
    // which callers read as no new summary, though it may carry aged tool results.
    if (p->tokens <= p->mark(kHighMark)) co_return p->intact(summary);
    if (cancel.is_cancelled()) {
        spdlog::warn("[ai] 折叠被取消，上下文保持原样 req_id={}", req_id);
        co_return p->intact(summary);
    }
    const Messages folding = p->to_fold();
    // The tail budget may already hold the whole list, for instance when the pinned messages or
    // the prompt make up the size; then there is nothing to summarize.
    if (folding.empty()) co_return p->intact(summary);
    spdlog::info("[ai] 上下文超过高水位 req_id={} tokens={} limit={} 折入:{}", req_id, p->tokens, p->window,
                 folding.size());
    emit_stage(req_id, "memoryTrim");

    // A cancellation from here on no longer stops the fold: the summary comes back mechanical and
    // the remaining steps run as usual.
    std::string next = co_await summarize_or_mechanical(req_id, *p, summary, folding, cancel, failures);
    // The folded messages are the front of the plan's list, so their number is also the offset
    // where the tail starts.
    Messages tail(p->messages.begin() + static_cast<std::ptrdiff_t>(folding.size()), p->messages.end());
    // The tail gets whatever the whole window leaves after prompt, new summary and pinned
    // messages: a window of 100000 with 30000 fixed leaves 70000. The comparison guards the
    // unsigned subtraction, so a fixed part larger than the window gives 0 instead of wrapping.
    const std::uint64_t fixed = extra_tokens + synthetic::summary_tokens(next) + p->pinned_tokens;
    const std::uint64_t tail_budget = p->window > fixed ? p->window - fixed : 0;
    if (budget::estimate(tail) > tail_budget) {
        auto trimmed = budget::trim_to_token_limit(std::move(tail), tail_budget);
        spdlog::warn("[ai] 折叠后仍超限，按窗口硬裁 req_id={} 丢弃:{}", req_id, trimmed.dropped.size());
        tail = std::move(trimmed.kept);
    }
    Messages composed = budget::compose(p->pinned, std::move(tail));
    const std::uint64_t after = budget::estimate(composed) + synthetic::summary_tokens(next);
    emit_trimmed(req_id, p->tokens, after);
    spdlog::info("[ai] 折叠完成 req_id={} 折入:{} limit={} tokens {}→{}", req_id, folding.size(), p->window, p->tokens,
                 after);
    // The folded count takes in the summarized messages alone, not those dropped by the hard trim,
    // because it has to match what the summary covers.
    co_return FoldOutcome{std::move(composed), std::move(next), folding.size(), p->aged};
}

// Works on copies of the stored messages and summary, so the session keeps its old state until the
// fold has finished. The failure counter starts at 0 here and is not carried into the run.
awaitable<void> MemoryCompactor::compact_before_run(const std::string& req_id, const CancellationToken& cancel) const {
    const Messages copy = sessions_->messages(req_id).value_or(Messages{});
    const std::string summary = sessions_->summary(req_id);
    // Within the window and nothing to age: the fold would leave it as it is.
    if (auto in = sessions_->fold_inputs(req_id); in && FoldPlan::quiet(in->token_limit, copy, 0, summary, kHighMark)) {
        co_return;
    }
    std::uint64_t failures = 0;
    auto outcome = co_await compact_with_failures(req_id, copy, 0, summary, cancel, failures);
    // An unknown request gets this far because the quiet check above is skipped without inputs.
    if (!outcome) {
        spdlog::warn("[ai] 跳过上下文压缩：未知 req_id={}", req_id);
        co_return;
    }
    // Neither folded nor aged means that the stored messages still stand, so nothing is written.
    // With aging alone the messages are replaced but the turns keep their length.
    if (outcome->folded == 0 && outcome->aged == 0) co_return;
    sessions_->set_messages(req_id, sanitize_tool_history(std::move(outcome->messages)));
    if (outcome->folded != 0) trim_turns(req_id, outcome->folded);
    sessions_->set_summary(req_id, std::move(outcome->summary));
}

// ---- folds inside a run

awaitable<std::optional<Messages>> MemoryCompactor::fold_for_turn(const std::string& req_id, const Messages& history,
                                                                   const Message& prompt, FoldState& state,
                                                                   const CancellationToken& cancel) const {
    // None means that the history can be sent as it is. The prompt is not part of the history, so
    // its tokens are added separately to each estimate.
    const std::uint64_t extra = budget::estimate_one(prompt);
    // Takes over a background fold that has already ended, without waiting, so that the plan below
    // starts from the newest summary and count.
    co_await adopt_prefetch(req_id, state, false);
    auto in = sessions_->fold_inputs(req_id);
    if (!in) co_return std::nullopt;
    // The common turn, with nothing folded or to age and well within the
    // window, leaves the history alone: no plan copies it.
    if (state.folded == 0 && state.summary.empty() &&
        FoldPlan::quiet(in->token_limit, history, extra, state.summary, kLowMark)) {
        co_return std::nullopt;
    }
    // Nothing folded yet: the plan reads the history itself, not a copy.
    const Messages unfolded = state.folded > 0 ? from(history, state.folded) : Messages{};
    FoldPlan p = FoldPlan::build(in->token_limit, std::move(in->light), in->addon_messages,
                                 state.folded > 0 ? unfolded : history, extra, state.summary);
    if (p.tokens > p.mark(kHighMark)) {
        // Over the high mark it pays to wait for a running background fold, which may already
        // cover most of the work. It can change folded, summary and failures, so the counter is
        // read and the history cut again after it, and the plan p is not used further on this
        // path.
        co_await adopt_prefetch(req_id, state, true);
        std::uint64_t failures = state.failures;
        auto outcome = co_await compact_with_failures(req_id, from(history, state.folded), extra, state.summary, cancel,
                                                      failures);
        if (!outcome) co_return std::nullopt;
        state.failures = failures;
        // The outcome counts from the first unfolded message, so it is added: 10 folded before and
        // 6 now make 16. If the adopted summary already brought the context under the mark, the
        // count is 0 and the state stays.
        if (outcome->folded > 0) {
            state.summary = outcome->summary;
            state.folded += outcome->folded;
            sessions_->set_summary(req_id, state.summary);
        }
        co_return synthetic::with_summary(outcome->summary, std::move(outcome->messages));
    }
    // The turn itself goes on with the unfolded plan; one background fold runs at a time, and its
    // result is picked up by a later turn.
    if (p.tokens > p.mark(kLowMark) && !state.prefetch && !cancel.is_cancelled()) {
        spawn_prefetch(req_id, state, p, cancel);
    }
    // With no summary to put in front and no tool result aged, the composed list would bring no
    // saving over the history.
    if (p.aged == 0 && state.summary.empty()) co_return std::nullopt;
    co_return synthetic::with_summary(state.summary, budget::compose(p.pinned, std::move(p.messages)));
}

void MemoryCompactor::spawn_prefetch(const std::string& req_id, FoldState& state, const FoldPlan& plan,
                                     const CancellationToken& cancel) const {
    // The cut is the number of messages ahead of the tail budget, counted within the plan, which
    // starts after those already folded.
    const std::size_t cut = budget::split_index(plan.messages, plan.tail_budget);
    if (cut == 0) return;
    spdlog::info("[ai] 超过低水位, 后台预折叠 req_id={} tokens={} limit={} 折入:{}", req_id, plan.tokens, plan.window,
                 cut);
    auto task = std::make_shared<PrefetchTask>();
    Messages older(plan.messages.begin(), plan.messages.begin() + static_cast<std::ptrdiff_t>(cut));
    FoldPlan model_only;  // the summary call reads only the model of its plan
    model_only.model = plan.model;
    // Copies only: the task outlives this call and may outlive the run.
    asio::co_spawn(
        runtime::io(),
        [self = shared_from_this(), task, req_id, plan = std::move(model_only), summary = state.summary,
         older = std::move(older), cancel]() -> awaitable<void> {
            std::optional<std::string> summary_out;
            std::optional<std::string> error;
            // The stop token ends this fold alone when it has become stale; the run's token ends
            // it together with the run.
            std::vector<CancellationToken> cancels{task->stop, cancel};
            // The error is kept as a value so that control reaches the finished signal below; a
            // turn waiting in adopt_prefetch depends on it.
            try {
                summary_out = co_await self->summarize_until(req_id, plan, summary, older, std::move(cancels));
            } catch (const std::exception& e) {
                error = loggable(e);
            }
            {
                std::lock_guard lk(task->mu);
                task->summary = std::move(summary_out);
                task->error = std::move(error);
            }
            // Fired after the result is stored, because a waiter reads summary and error as soon
            // as it wakes.
            task->finished.cancel();
        },
        asio::detached);
    state.prefetch = std::move(task);
    // Base and upto are positions in the run's full history: with 12 folded and a cut of 8 they
    // are 12 and 20. Base lets adopt_prefetch tell whether the summary still fits the state.
    state.prefetch_base = state.folded;
    state.prefetch_upto = state.folded + cut;
}

// Moves the background fold's result into the state. Without wait a fold still running is left in
// place; otherwise the task is taken out of the state whatever its result, which makes room for a
// new one.
awaitable<void> MemoryCompactor::adopt_prefetch(const std::string& req_id, FoldState& state, bool wait) const {
    if (!state.prefetch) co_return;
    if (!wait && !state.prefetch->finished.is_cancelled()) co_return;
    auto task = std::exchange(state.prefetch, nullptr);
    const std::uint64_t base = std::exchange(state.prefetch_base, 0);
    const std::uint64_t upto = std::exchange(state.prefetch_upto, 0);
    if (base != state.folded) {
        task->stop.cancel();  // stale: it extends a summary the state no longer holds
        co_return;
    }
    if (wait) emit_stage(req_id, "memoryTrim");
    // Returns at once if the fold has ended, which is certain when wait is false. Otherwise the
    // fold's own time limit and the run's cancellation bring it to an end.
    co_await task->finished.wait();
    if (wait) emit_stage(req_id, "thinking");
    std::optional<std::string> summary, error;
    {
        std::lock_guard lk(task->mu);
        summary = task->summary;
        error = task->error;
    }
    if (error) {
        spdlog::warn("[ai] 后台预折叠任务异常 req_id={} error={}", req_id, *error);
        ++state.failures;
        co_return;
    }
    // A fold without a summary leaves summary and folded untouched, so the same messages are
    // folded again later. It counts towards the limit that switches inline folds to the mechanical
    // summary.
    if (!summary) {
        ++state.failures;
        co_return;
    }
    spdlog::info("[ai] 套用后台预折叠 req_id={} folded {}→{}", req_id, state.folded, upto);
    state.summary = std::move(*summary);
    // Assigned, not added, since upto already counts from the start of the history. Summary and
    // count must change together, or messages would be lost or sent twice.
    state.folded = upto;
    sessions_->set_summary(req_id, state.summary);
}

// ---- RunFolding

struct RunFolding::Shared {
    // Held by a LockedFold for its whole life and by coverage while it reads; state must not be
    // touched without it.
    AsyncMutex mu;
    FoldState state;
};

namespace {

// Owns the lock guard, so the run's state stays locked until this session is destroyed, across the
// suspensions of a fold too. That is why its methods use the state without locking.
class LockedFold final : public FoldSession {
public:
    LockedFold(AsyncMutex::Guard guard, std::shared_ptr<RunFolding::Shared> shared,
               std::shared_ptr<const MemoryCompactor> compactor)
        : guard_(std::move(guard)), shared_(std::move(shared)), compactor_(std::move(compactor)) {}
    std::uint64_t covered() const override { return shared_->state.folded; }
    awaitable<std::optional<Messages>> fold_for_turn(const std::string& req_id, const Messages& history,
                                                     const Message& prompt, const CancellationToken& cancel) override {
        co_return co_await compactor_->fold_for_turn(req_id, history, prompt, shared_->state, cancel);
    }

private:
    AsyncMutex::Guard guard_;
    std::shared_ptr<RunFolding::Shared> shared_;
    std::shared_ptr<const MemoryCompactor> compactor_;
};

}  // namespace

RunFolding::RunFolding(std::shared_ptr<const MemoryCompactor> compactor, std::string summary)
    : compactor_(std::move(compactor)), shared_(std::make_shared<Shared>()) {
    // The earlier summary is seeded with folded left at 0: it speaks for messages before this
    // run's history, and fold_for_turn puts it in front of the messages from the first turn on.
    shared_->state.summary = std::move(summary);
}

// Suspends until an earlier session is released. The new session shares ownership of state and
// compactor.
awaitable<std::unique_ptr<FoldSession>> RunFolding::lock_fold_state() {
    auto guard = co_await shared_->mu.lock();
    co_return std::make_unique<LockedFold>(std::move(guard), shared_, compactor_);
}

Messages RunFolding::sanitize_tool_history(Messages messages) const {
    // The qualifier picks the free function; the bare name would find this method and recurse
    // without end.
    return velmora::sanitize_tool_history(std::move(messages));
}

// Count and summary are read under one lock, so they belong to the same fold; a fold in progress
// is waited for.
awaitable<std::pair<std::uint64_t, std::string>> RunFolding::coverage() {
    auto guard = co_await shared_->mu.lock();
    co_return std::make_pair(shared_->state.folded, shared_->state.summary);
}

VELMORA_COMPONENT(MemoryCompactor, 200, [](AppRegistry& app) {
    // The compactor has to be owned by a shared_ptr, because spawn_prefetch calls shared_from_this
    // to keep it alive for the background fold.
    return std::make_shared<MemoryCompactor>(
        session_folds(app.require<ChatSessionCacheManager>(), app.require<AgentService>()));
});

}  // namespace velmora
