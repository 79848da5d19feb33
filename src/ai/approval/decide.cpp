// The decision by confirm mode: pass, race the auditor against the user, or
// ask and wait; a change of the mode while it waits decides again.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <mutex>
#include <variant>

#include "ai/approval/danger_word.hpp"
#include "ai/approval/inbox.hpp"
#include "ai/approval/tool_conflict_manager.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "base/runtime.hpp"
#include "core/cancel_session.hpp"
#include "core/error.hpp"
#include "core/race.hpp"

namespace velmora {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Used for the log; a value without a case falls out of the switch to the "?".
std::string_view code_name(AgentAnswerCode code) {
    switch (code) {
    case AgentAnswerCode::Allow: return "Allow";
    case AgentAnswerCode::Reject: return "Reject";
    case AgentAnswerCode::AllowRemember: return "AllowRemember";
    case AgentAnswerCode::AllowSessionPrefix: return "AllowSessionPrefix";
    }
    return "?";
}

// Only builds the error; callers throw it after emitting the Reject answer.
AiToolError rejected() { return AiToolError::denied(std::string(ToolConflictManager::kRejectedText)); }

// The end of one wait for the user, as a value: the branches of a race must not throw.
struct WaitEnd {
    std::optional<AgentAnswerCode> code;  // none with !failed: the mode changed
    // Set for what wait_answer throws, such as a cancelled run, a closed mode channel or an
    // unknown call id; the decision then ends as a rejection.
    bool failed = false;
};

// An audit running on its own, so that abandoning it never waits for it.
struct AuditSlot {
    // Set by the decision and read by the audit, possibly on another thread, hence atomic. It
    // keeps the failure of an unwanted audit out of the log.
    std::atomic<bool> abandoned{false};
    std::mutex mutex;
    // Empty until the audit ends; read and written under the mutex.
    std::optional<AuditOutcome> outcome;
    Notify ready;
    // Emitted on the audit's strand only, since an Asio cancellation signal is not thread-safe.
    asio::cancellation_signal stop;

    std::optional<AuditOutcome> get() {
        std::lock_guard lock(mutex);
        return outcome;
    }
    // Subscribes before it looks, so that an outcome stored between the look and the wait still
    // wakes it.
    awaitable<AuditOutcome> wait() {
        for (;;) {
            auto waiter = ready.subscribe();
            if (auto out = get()) co_return *out;
            co_await waiter.wait();
        }
    }
};

// The calling run as the audit needs it, owned by the audit for as long as it runs.
std::shared_ptr<AiRunContext> audit_context(const AiRunContext& ctx) {
    // The decision's ctx is a reference that may be gone while an abandoned audit is still winding
    // down, so the audit gets an object of its own.
    return std::make_shared<AiRunContext>(AiRunContext::make(ctx.req_id, ctx.agent, ctx.prompt, ctx.flags,
                                                             ctx.max_turns, ctx.history, ctx.tool_concurrency,
                                                             ctx.chat_id, ctx.agent_builder, ctx.addon_messages,
                                                             ctx.cancel));
}

// The verdict of the auditor turned into an outcome; a failure never passes.
// An audit the decision has abandoned ends without a word: its outcome is discarded.
awaitable<AuditOutcome> run_audit(std::shared_ptr<const FlowCommandAudit> auditor, const AiRunContext& ctx,
                                  std::string call_id, std::string tool_id, json::Value args,
                                  std::vector<std::string> approved, const std::atomic<bool>* abandoned = nullptr) {
    // ctx and abandoned are borrowed and must outlive this coroutine; the other arguments live in
    // its frame. An exception saying "timeout" becomes a refusal with the text "auto audit failed:
    // timeout".
    AuditVerdict verdict;
    std::optional<std::string> failure;
    try {
        verdict = co_await auditor->audit(ctx, tool_id, std::move(args), std::move(approved));
    } catch (const std::exception& e) {
        if (!abandoned || !abandoned->load())
            spdlog::warn("[ai] 自动审核执行失败 tool_id={} call_id={} error={}", tool_id, call_id, loggable(e));
        failure = e.what();
    }
    if (failure) co_return AuditOutcome::refuse(fmt::format("auto audit failed: {}", *failure));
    if (verdict.allow) {
        // An empty checked text is passed on as none.
        if (verdict.checked.empty()) co_return AuditOutcome::pass(std::nullopt);
        co_return AuditOutcome::pass(verdict.checked);
    }
    spdlog::warn("[ai] 自动审核未通过 tool_id={} call_id={} reason={} checked={}", tool_id, call_id, verdict.reason,
                 verdict.checked);
    co_return AuditOutcome::refuse(verdict.reason);
}

}  // namespace

awaitable<AuditOutcome> ToolConflictManager::audit(const AiRunContext& ctx, std::string call_id, std::string tool_id,
                                                   json::Value args) const {
    // Awaited directly by the caller, so ctx can be borrowed and no abandoned flag is needed.
    co_return co_await run_audit(auditor_, ctx, std::move(call_id), std::move(tool_id), std::move(args),
                                 approved_log(ctx.req_id));
}

// Gives the user's code, or nullopt when the mode changed. The call must already be registered in
// pendings_, and a cancelled run or a closed mode channel ends the wait with an exception.
awaitable<std::optional<AgentAnswerCode>> ToolConflictManager::wait_answer(const std::string& call_id,
                                                                           CancellationToken cancel,
                                                                           ConfirmModeWatch::Receiver& mode) const {
    using namespace velmora::race_ops;
    const auto pending = pendings_->get(call_id);
    if (!pending) throw Error(fmt::format("unknown tool conflict call_id: {}", call_id));
    const auto box = (*pending)->inbox;
    for (;;) {
        // Comes before the look into the queue, so a cancelled run throws even when an answer is
        // already there.
        if (cancel.is_cancelled()) throw cancelled();
        // Subscribed before the queue is read, so an answer pushed between the look and the wait
        // is not missed.
        auto waiter = box->notify.subscribe();
        {
            auto guard = co_await box->mutex.lock();
            auto it = std::find_if(box->queue.begin(), box->queue.end(),
                                   [&](const ToolConflictAnswerEntry& e) { return e.key == call_id; });
            if (it != box->queue.end()) {
                const auto code = it->code;
                // Taken out so that it counts once; entries under other keys stay in the queue for
                // their own waiters.
                box->queue.erase(it);
                co_return code;
            }
        }
        // One flat variant: 0 an answer was pushed, 1 the mode changed (false: the channel closed), 2 cancelled.
        auto woke = co_await (waiter.wait() || mode.changed() || cancel.wait());
        if (woke.index() == 2) throw cancelled();
        // Index 0 needs no branch: the loop looks again, and goes back to waiting if the pushed
        // answer had another key.
        if (woke.index() == 1) {
            if (!std::get<1>(woke)) throw cancelled();
            co_return std::nullopt;
        }
    }
}

void ToolConflictManager::finish(const AiRunContext& ctx, const std::string& call_id, const std::string& tool_id,
                                 AgentAnswerCode code) const {
    // Emitted ahead of the throw, so that a rejection is reported as well.
    emit_answered(ctx, call_id, tool_id, code);
    if (code == AgentAnswerCode::Reject) throw rejected();
}

awaitable<void> ToolConflictManager::decide(std::optional<std::string> reason, std::optional<std::string> session_prefix,
                                            json::Value args, const AiRunContext& ctx, std::string call_id,
                                            PendingRef pending, std::vector<std::string> danger_words) const {
    co_await decide_as(std::move(reason), std::move(session_prefix), std::move(args), ctx, std::move(call_id),
                       std::move(pending), std::move(danger_words), false);
}

awaitable<void> ToolConflictManager::decide_as(std::optional<std::string> reason,
                                               std::optional<std::string> session_prefix, json::Value args,
                                               const AiRunContext& ctx, std::string call_id, PendingRef pending,
                                               std::vector<std::string> danger_words, bool always_ask) const {
    using namespace velmora::race_ops;
    const std::string tool_id = pending->tool_id;
    // Taken before the loop first reads the mode, so that a change right after that read can still
    // end the wait.
    auto watch = sessions_->watch_confirm_mode(ctx.req_id);
    if (!watch) throw AiToolError::execution(fmt::format("unknown req_id: {}", ctx.req_id));
    auto& mode_rx = *watch;
    // Whether the question is out. It decides how a later pass is reported: as an Allow answer to
    // the open question, or as a conflict already marked as passed.
    bool shown = false;
    // A reason handed in counts as a finished audit: Auto mode then goes straight to asking the
    // user, with that reason.
    bool audited = reason.has_value();
    auto current_reason = std::move(reason);

    // Turns the exceptions of wait_answer into a value, so that it can stand as a branch of the
    // race below.
    auto wait_end = [&]() -> awaitable<WaitEnd> {
        WaitEnd end;
        try {
            end.code = co_await wait_answer(call_id, ctx.cancel, mode_rx);
        } catch (const std::exception&) {
            end.failed = true;
        }
        co_return end;
    };

    for (;;) {
        auto mode = static_cast<ConfirmMode>(sessions_->confirm_mode(ctx.req_id));
        // Values above 2 are treated as Manual. With always_ask a mode change still wakes the
        // wait, but the next round lands here again and goes on waiting without a second question.
        if (static_cast<std::uint8_t>(mode) > 2 || always_ask) mode = ConfirmMode::Manual;

        if (mode == ConfirmMode::Silent) {
            // Only the subject's commands are examined, so a call without commands has no hit. A
            // hit skips both branches and reaches the question below.
            const bool hit = std::any_of(pending->subject.commands.begin(), pending->subject.commands.end(),
                                         [&](const std::string& c) { return danger_word::match_danger(c, danger_words).has_value(); });
            if (!hit) {
                if (shown) {
                    spdlog::info("[ai] 档位切到完全放行, 无危险词自动放行 tool_id={} call_id={}", tool_id, call_id);
                    emit_answered(ctx, call_id, tool_id, AgentAnswerCode::Allow);
                    co_return;
                }
                // Moving args and session_prefix is allowed on the paths that return; rounds that
                // may loop again must copy them.
                guard_by_danger_word(ctx, call_id, tool_id, std::move(args), pending->subject, danger_words,
                                     std::move(session_prefix));
                co_return;
            }
        } else if (mode == ConfirmMode::Auto && !audited) {
            // Read-only tools pass before an audit is started, whether or not the question is
            // already open.
            if (is_read_only_tool(ctx.req_id, tool_id)) {
                spdlog::info("[ai] 只读工具自动放行, 跳过审计 tool_id={} call_id={}", tool_id, call_id);
                if (shown) {
                    emit_answered(ctx, call_id, tool_id, AgentAnswerCode::Allow);
                } else {
                    emit_conflict(ctx, call_id, tool_id, std::move(args), true, std::nullopt,
                                  std::move(session_prefix));
                }
                co_return;
            }
            // The audit runs on its own strand; losing the race cancels it
            // there, and the decision never waits for it to wind down.
            auto slot = std::make_shared<AuditSlot>();
            auto strand = asio::make_strand(runtime::io());
            // args is copied into the lambda because this frame may need it again, to emit the
            // conflict or to start another audit. The completion handler holds the slot, so the
            // cancellation signal lives until the coroutine has ended, and it drops an escaping
            // exception.
            asio::co_spawn(
                strand,
                [slot, auditor = auditor_, run = audit_context(ctx), call_id, tool_id, args,
                 approved = approved_log(ctx.req_id)]() mutable -> awaitable<void> {
                    auto out = co_await run_audit(auditor, *run, call_id, tool_id, std::move(args), std::move(approved),
                                                  &slot->abandoned);
                    {
                        std::lock_guard lock(slot->mutex);
                        slot->outcome = std::move(out);
                    }
                    slot->ready.notify_all();
                },
                asio::bind_cancellation_slot(slot->stop.slot(), [slot](std::exception_ptr) {}));
            // The flag is set first, so that the failure caused by the cancellation is not logged;
            // the signal is posted because it must be emitted on the audit's strand.
            auto abandon = [&] {
                slot->abandoned = true;
                asio::post(strand, [slot] { slot->stop.emit(asio::cancellation_type::terminal); });
            };
            // Index 0 is the audit's outcome, index 1 the end of the wait for the user; a user's
            // answer thus counts even while the audit runs.
            auto first = co_await (slot->wait() || wait_end());
            if (first.index() == 0) {
                auto outcome = std::get<0>(std::move(first));
                // Set only when an outcome arrived. An audit abandoned by a mode change leaves it
                // false, so switching from Auto to Manual and back starts a new audit, while a
                // refused call is not audited twice.
                audited = true;
                if (outcome.passed) {
                    if (shown) {
                        spdlog::info("[ai] 档位切到替我审批, 审核通过放行 tool_id={} call_id={}", tool_id, call_id);
                        emit_answered(ctx, call_id, tool_id, AgentAnswerCode::Allow);
                    } else {
                        emit_conflict(ctx, call_id, tool_id, std::move(args), true, std::move(outcome.text),
                                      std::move(session_prefix));
                    }
                    co_return;
                }
                // The refusal becomes the reason shown with the question, and control falls
                // through to asking.
                current_reason = std::move(outcome.text);
            } else {
                abandon();
                const auto end = std::get<1>(first);
                if (end.failed) {
                    emit_answered(ctx, call_id, tool_id, AgentAnswerCode::Reject);
                    throw rejected();
                }
                if (!end.code) continue;  // the mode changed: decide again
                spdlog::info("[ai] 自动审核期间收到手动答复, 以手动为准 tool_id={} call_id={} code={}", tool_id,
                             call_id, code_name(*end.code));
                // Throws for Reject; any other code returns and lets the call go on.
                finish(ctx, call_id, tool_id, *end.code);
                co_return;
            }
        }

        // Ask the user: the question once, then wait.
        if (!shown) {
            shown = true;
            // args is passed as a copy, since a later switch to Auto still has to hand it to an
            // audit.
            emit_conflict(ctx, call_id, tool_id, args, false, current_reason, session_prefix);
        }
        const auto end = co_await wait_end();
        if (end.failed) {
            emit_answered(ctx, call_id, tool_id, AgentAnswerCode::Reject);
            throw rejected();
        }
        // The mode changed: the next round decides afresh with the question still open, so a pass
        // there answers it with Allow.
        if (!end.code) continue;
        emit_answered(ctx, call_id, tool_id, *end.code);
        if (*end.code == AgentAnswerCode::Reject) throw rejected();
        co_return;
    }
}

}  // namespace velmora
