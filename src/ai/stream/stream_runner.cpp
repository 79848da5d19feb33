// The run entry and the completion loop: the repaired history written back
// first, the hook stack, the stream read under cancellation and the idle
// watchdog, every item handled in order, and the closing of what is open.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>


#include "ai/hook/context_hooks.hpp"
#include "ai/hook/subagent_hooks.hpp"
#include "ai/memory/compactor.hpp"
#include "ai/memory/synthetic.hpp"
#include "ai/memory/tool_history.hpp"
#include "ai/provide/provide_factory.hpp"
#include "ai/runtime/tool_activation.hpp"
#include "ai/runtime/tool_call_done_push.hpp"
#include "ai/service/service_agent.hpp"
#include "ai/session/chat_file_store.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/session/round_gate.hpp"
#include "ai/stream/stream_runner.hpp"
#include "ai/tools/tool_base.hpp"
#include "base/continuation_strand.hpp"
#include "base/sync.hpp"
#include "base/system/app_registry.hpp"
#include "core/race.hpp"
#include "kiln/agent/drive.hpp"

namespace velmora {

namespace asio = boost::asio;
namespace kc = kiln_core;
namespace ka = kiln_agent;
using asio::awaitable;
using Messages = std::vector<kc::Message>;

AiStreamRunner::AiStreamRunner(std::shared_ptr<const AgentService> agents,
                               std::shared_ptr<const ChatSessionCacheManager> sessions,
                               std::shared_ptr<const ToolCallDonePush> done,
                               std::shared_ptr<const MemoryCompactor> compactor,
                               std::shared_ptr<const ToolActivationStore> activation,
                               std::shared_ptr<const ChatFileStore> files,
                               std::shared_ptr<const GeneratedImagePush> images)
    : agents_(std::move(agents)),
      sessions_(std::move(sessions)),
      done_(std::move(done)),
      compactor_(std::move(compactor)),
      activation_(std::move(activation)),
      files_(std::move(files)),
      images_(std::move(images)) {}

namespace {

// An empty string counts as blank. The characters are taken as unsigned because isspace is
// undefined for negative values, which the bytes of UTF-8 text can be where char is signed.
bool blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Tool results are stored as user messages too, so this holds after a prompt and after a tool's
// answer, but not after assistant text or a call still unanswered. Empty history gives false.
bool ends_with_user(const Messages& m) { return !m.empty() && std::holds_alternative<kc::UserMessage>(m.back()); }

// The run's history with a fold adopted during the run in front.
awaitable<Messages> folded_history(const Messages& history, RunFolding& folding) {
    // The count is the number of leading history messages the summary stands for. Without both a
    // count and a summary the history goes back unchanged.
    auto [covered, summary] = co_await folding.coverage();
    if (covered == 0 || summary.empty()) co_return history;
    Messages out;
    out.push_back(synthetic::summary_message(summary));
    // With 10 messages and 6 covered, the result is the summary and messages 6 to 9, five in all.
    // When everything is covered the summary stands alone, and the check keeps the iterator inside
    // the vector.
    if (covered < history.size()) out.insert(out.end(), history.begin() + static_cast<std::ptrdiff_t>(covered), history.end());
    co_return out;
}

// Wraps the timeout as a failed completion request, so that it passes through the same handlers as
// an error from the model. Seconds are cut, not rounded: 120000 ms gives 120, a limit below one
// second gives 0.
ka::StreamingError idle_error(std::chrono::milliseconds limit) {
    const auto secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    return ka::StreamingError(kc::CompletionError::request(std::make_shared<const StreamIdleTimeout>(secs)));
}

// The idle watchdog of a stream read in the loop: one timer, on the loop's
// strand, armed once and moved on to the end of the wait in progress when it
// fires early, so that items pay nothing for it.
struct IdleWatch {
    using Clock = std::chrono::steady_clock;
    asio::steady_timer timer;
    std::chrono::milliseconds limit;
    // Weak, because a pending timer handler keeps this object alive and must not keep the model
    // run alive with it.
    std::weak_ptr<ka::RunStream> stream;
    // Start of the wait in progress, set anew before each step.
    Clock::time_point since;
    // True only during a wait for which the limit counts.
    bool watching = false;
    // True while a timer wait is pending. It keeps a new wait from moving the deadline, which
    // would cancel the pending one for each item.
    bool armed = false;

    IdleWatch(const asio::any_io_executor& ex, std::chrono::milliseconds l, std::weak_ptr<ka::RunStream> s)
        : timer(ex), limit(l), stream(std::move(s)) {}

    bool expired() const { return watching && Clock::now() - since >= limit; }

    // Before each wait on the stream; the limit counts only while no tool runs.
    static void watch(const std::shared_ptr<IdleWatch>& self, bool on) {
        self->since = Clock::now();
        self->watching = on;
        if (on && !self->armed) arm(self, self->since + self->limit);
    }

    static void arm(const std::shared_ptr<IdleWatch>& self, Clock::time_point at) {
        self->armed = true;
        self->timer.expires_at(at);
        self->timer.async_wait([self](boost::system::error_code ec) {
            self->armed = false;
            // A cancelled timer, or one that fires outside a counted wait, is let go. The next
            // counted wait finds it unarmed and arms it again.
            if (ec || !self->watching) return;
            if (self->expired()) {
                // The handler only wakes the reader. The loop sees the expiry itself and decides
                // between a resend and an error.
                if (auto s = self->stream.lock()) s->wake();
                return;
            }
            // With a limit of 120 s, armed at 0 and a new wait begun at 50 s, the timer fires at
            // 120 s, finds only 70 s passed and is set to 170 s.
            arm(self, self->since + self->limit);
        });
    }
};

// Wakes the loop's wait on the stream when the run is cancelled; ends with the run.
awaitable<void> wake_on_cancel(CancelToken cancel, CancelToken stop, std::weak_ptr<ka::RunStream> stream) {
    // Nothing notifies this and the condition is never true, so the wait ends only through one of
    // the two tokens.
    Notify never;
    const std::function<bool()> ready = [] { return false; };
    const std::vector<CancelToken> tokens{cancel, stop};
    co_await wait_until(never, ready, tokens, std::chrono::steady_clock::time_point::max());
    // The stop token alone means that the loop has finished, and there is no reader left to wake.
    if (!cancel.is_cancelled()) co_return;
    if (auto s = stream.lock()) s->wake();
}

// Covers each way out of the loop, exceptions included. Otherwise the detached cancel waiter and
// the pending timer would outlive the run. The normal closing cancels both earlier, and doing so
// again here is harmless.
struct StopOnExit {
    CancelToken token;
    std::shared_ptr<IdleWatch> watch;
    ~StopOnExit() {
        token.cancel();
        if (watch) watch->timer.cancel();
    }
};

}  // namespace

awaitable<std::string> AiStreamRunner::consume_stream(std::shared_ptr<AiRunContext> ctx, AgentRole role) const {
    Messages history;
    {
        // The lock covers the copy alone and is not held across a suspension.
        std::lock_guard lk(ctx->history->mu);
        history = ctx->history->messages;
    }
    // A history the repair would leave as it is is neither repaired nor written back.
    if (!std::all_of(history.begin(), history.end(), untouched_by_repair)) {
        history = sanitize_tool_history(std::move(history));
        std::lock_guard lk(ctx->history->mu);
        ctx->history->messages = history;
    }
    if (ctx->flags.log_run) {
        spdlog::info("[ai] 开始执行流 req_id={} run_id={} role={} history_msgs={}", ctx->req_id, ctx->run_id,
                     as_name(role), history.size());
    }
    // Taken before the call below moves the context away.
    kc::Message prompt = ctx->prompt_message();
    // A run entered here starts with the full number of resends; the restart after rejected images
    // comes through here as well.
    co_return co_await run_completion(std::move(ctx), std::move(history), std::move(prompt), kRetries, role);
}

awaitable<std::string> AiStreamRunner::run_completion(std::shared_ptr<AiRunContext> ctx, Messages history,
                                                      kc::Message prompt, std::uint64_t retries_left,
                                                      AgentRole role) const {
    // The loop, the model run it reads and their raced waits share one strand.
    // Each item passes from the run to the loop on it: on a strand of its own
    // the run keeps that hand-over on its thread, where a plain strand woke
    // another worker for it, item by item.
    auto loop = completion_loop(std::move(ctx), std::move(history), std::move(prompt), retries_left, role);
    // The loop's coroutine is lazy: nothing of it has run yet, so the strand can still be chosen.
    // A resend calls this from inside the loop and, being on a strand already, goes on in place.
    const auto ex = co_await asio::this_coro::executor;
    if (race_ops::is_strand(ex)) co_return co_await std::move(loop);
    co_return co_await asio::co_spawn(continuation_strand(ex), std::move(loop), asio::use_awaitable);
}

awaitable<std::string> AiStreamRunner::completion_loop(std::shared_ptr<AiRunContext> ctx, Messages history,
                                                       kc::Message prompt, std::uint64_t retries_left,
                                                       AgentRole role) const {
    // Refers into the context that the ctx parameter keeps alive, so ctx is copied and never moved
    // from in this function.
    const AiRunContext& run = *ctx;
    const CancellationToken cancel = run.cancel;
    const bool show_status = run.flags.push_status;
    ka::ToolContext tools;
    tools.insert(RunContextRef(ctx));

    // The final response's text, all text streamed so far, and the part of it not yet stored in
    // the run's messages.
    std::string final_text, stream_text, pending_text;
    std::optional<OpenSegment> text_seg, reasoning_seg;
    // Calls announced but not yet answered. While any is left, the idle limit does not count.
    std::unordered_set<std::string> active;
    // Reasoning blocks already shown delta by delta: a provider that signs a block
    // sends it whole once more at its end, which must not be shown twice.
    std::unordered_set<std::string> streamed_reasoning;
    // This flag and the error below are only noted in the loop. They are acted on after the
    // closing, when the old stream is gone and its segments are shut.
    bool images_rejected = false;
    std::optional<ka::StreamingError> retry_error;
    // Starts with the prompt, which the history does not contain; more than one message therefore
    // means that the run has produced something.
    Messages run_messages{prompt};
    std::vector<GeneratedImage> generated;
    // Shared with the fold hook, so that a fold adopted during the run is seen when the messages
    // are written back.
    auto folding = std::make_shared<RunFolding>(compactor_, sessions_->summary(run.req_id));

    auto dedup = collect_dedup_tools(run.req_id);
    auto supersede = collect_supersede_tools(run.req_id);
    auto chat_id = sessions_->chat_id(run.req_id);
    // Checked before the request is built, since the activation hook needs the chat id.
    if (!chat_id) throw Error("unknown req_id: " + run.req_id);

    ka::AgentRunner req = ka::AgentRunner::from_agent(run.agent, prompt);
    req.tool_context(std::move(tools));
    req.tool_concurrency(run.tool_concurrency);
    req.add_hook(InvalidToolCallSkipHook{});
    req.add_hook(QueryDedupHook(std::move(dedup)));
    req.add_hook(CancelHook(cancel));
    req.add_hook(FinishHook(run.stop));
    req.add_hook(ContextFoldHook(folding, run.req_id, cancel, run.fold_count, std::move(supersede)));
    req.add_hook(SessionContextHook(run.req_id, sessions_));
    req.add_hook(ToolActiveHook(run.req_id, *chat_id, activation_, role == AgentRole::Main));
    req.add_hook(ToolCallIdInjectHook(run.req_id, sessions_));
    if (run.subagent) {
        ka::HookStack nested;
        run.subagent->install(nested);
        req.add_hook(std::move(nested));
    }
    // Given as a copy: the loop still needs the history for each write-back.
    req.history(history);
    req.max_turns(run.max_turns);

    const auto idle = timing_.idle;
    auto idle_warning = [&] {
        spdlog::warn("[ai] 模型 {}s 无输出 req_id={} run_id={} retries_left={}",
                     std::chrono::duration_cast<std::chrono::seconds>(idle).count(), run.req_id, run.run_id,
                     retries_left);
    };

    // Opening: the runner has its history, so the request loads no memory and
    // opens without waiting (the model is called as the stream is read): no
    // race with the cancel or the watchdog, whose spawned branches and
    // hand-overs cost more than the opening itself.
    // A round whose chat is still being stored asks the model once it is; a
    // failed store has cancelled the round.
    if (auto gate = sessions_->shut_gate(run.req_id)) co_await gate->wait(cancel);
    if (cancel.is_cancelled()) co_return std::string();
    std::shared_ptr<ka::RunStream> stream = co_await ka::StreamingPromptRequest(std::move(req)).send();
    if (show_status) emit_thinking_status(run);

    // The stream is read here, item by item: the model run waits with the
    // next item until this one is handled.
    const auto ex = co_await asio::this_coro::executor;
    // The timer and the cancel waiter run on the loop's own strand, which is why the watch's plain
    // fields need no lock.
    auto watch = std::make_shared<IdleWatch>(ex, idle, stream);
    // Declared after the stream, so it is destroyed before it.
    StopOnExit stop{CancelToken{}, watch};
    asio::co_spawn(ex, wake_on_cancel(cancel, stop.token, stream), asio::detached);

    // False means that the handler did not take the error as the run's end; the caller then reads
    // on with segments and cards left open.
    auto report = [&](const ka::StreamingError& error) -> bool {
        if (!handle_error(run, error, role)) return false;
        finish_open_segments(run, text_seg, reasoning_seg);
        finish_active_tool_calls(run, active);
        return true;
    };

    for (;;) {
        if (cancel.is_cancelled()) break;
        IdleWatch::watch(watch, active.empty());
        ka::RunStream::Step step = co_await stream->step();
        // Has to be read before the flag below is cleared, as expiry counts only while watching.
        // It matters for a woken step alone: an item that arrives right at the limit is still
        // handled.
        const bool expired = watch->expired();
        watch->watching = false;
        if (step.woken) {
            if (cancel.is_cancelled()) break;
            // Woken with neither a cancel nor an expiry: wait again, with a new start time.
            if (!expired) continue;
            // The watchdog: nothing for the idle limit while no tool runs.
            idle_warning();
            // Judged before the next line empties the buffer. A resend is possible only if the
            // model has said nothing since the last user message. After a prompt or a tool result
            // it is; after half a sentence it is not, as the text already shown would come twice.
            const bool resend = blank(pending_text) && ends_with_user(run_messages);
            push_pending_text(run_messages, pending_text);
            // Stored before the resend or the throw, because the resend takes its prompt from the
            // end of this memory.
            keep_run_messages(run, co_await folded_history(history, *folding), run_messages);
            if (retries_left > 0 && resend) {
                retry_error = idle_error(idle);
                break;
            }
            report(idle_error(idle));
            throw StreamErrorEmitted();
        }
        if (!step.item) break;
        ka::StreamResult result = std::move(*step.item);

        if (auto* err = std::get_if<ka::StreamingError>(&result)) {
            // Cancellation is sorted out first, so that a cancelled run is neither resent nor
            // reported as a failure.
            if (handle_cancelled(run, *err, active)) break;
            // Whether the model has produced anything yet, taken before pending text is moved into
            // the messages.
            const bool output = run_messages.size() > 1 || !stream_text.empty();
            if (is_images_rejected(run, *err, output)) {
                images_rejected = true;
                break;
            }
            const bool resend = blank(pending_text) && ends_with_user(run_messages);
            push_pending_text(run_messages, pending_text);
            keep_run_messages(run, co_await folded_history(history, *folding), run_messages);
            // Stricter than the idle case above: the error itself must also be one that may pass.
            if (retries_left > 0 && resend && is_transient_completion_error(*err)) {
                retry_error = std::move(*err);
                break;
            }
            if (report(*err)) throw StreamErrorEmitted();
            continue;
        }

        auto& item = std::get<ka::MultiTurnStreamItem>(result);
        using K = ka::MultiTurnStreamItem::Kind;
        switch (item.kind) {
            case K::Assistant: {
                if (!item.assistant) break;
                auto& content = *item.assistant;
                if (auto* t = std::get_if<kc::Text>(&content)) {
                    append_text_delta(run, text_seg, reasoning_seg, t->text);
                    stream_text += t->text;
                    pending_text += t->text;
                } else if (auto* call = std::get_if<kc::streamed::ToolCall>(&content)) {
                    active.insert(call->internal_call_id);
                    // Text spoken before a call is stored before it. Text followed by calls A and
                    // B gives one assistant message with the text and one holding both calls.
                    push_pending_text(run_messages, pending_text);
                    push_tool_call(run_messages, call->tool_call);
                    handle_stream_tool_call(call->internal_call_id, call->tool_call, run, text_seg, reasoning_seg);
                } else if (auto* r = std::get_if<kc::streamed::Reasoning>(&content)) {
                    // Erasing returns 1 when deltas of this block were shown; the whole block is
                    // then skipped and its id forgotten. With 0 there were none, and the block is
                    // shown now.
                    if (!streamed_reasoning.erase(r->correlation_id)) {
                        append_reasoning_delta(run, text_seg, reasoning_seg, r->reasoning.display_text());
                    }
                } else if (auto* rd = std::get_if<kc::streamed::ReasoningDelta>(&content)) {
                    streamed_reasoning.insert(rd->correlation_id);
                    append_reasoning_delta(run, text_seg, reasoning_seg, rd->reasoning);
                } else if (auto* raw = std::get_if<kc::UnknownPayload>(&content)) {
                    // Closed for each unknown payload, whether or not it turns out to hold an
                    // image.
                    finish_open_segments(run, text_seg, reasoning_seg);
                    if (auto img = co_await handle_stream_image(run, raw->value.raw())) generated.push_back(std::move(*img));
                }
                break;
            }
            case K::ToolResult: {
                if (!item.tool_result) break;
                active.erase(item.internal_call_id);
                // Stored as a user message, which lets a failure right after a tool round be
                // resent from this point without running the tool again.
                run_messages.emplace_back(kc::UserMessage{{kc::UserContent(*item.tool_result)}});
                handle_stream_tool_result(item.internal_call_id, run, *item.tool_result, text_seg, reasoning_seg);
                // With several tools running, only the last result brings the thinking status
                // back, as the model's turn comes after that.
                if (show_status && active.empty()) emit_thinking_status(run);
                break;
            }
            case K::CompletionCall:
                if (show_status && item.completion_call) record_context_tokens(run, item.completion_call->usage.input_tokens);
                break;
            case K::Final: {
                if (!item.final_response) break;
                const ka::PromptResponse& resp = *item.final_response;
                record_usage(run, resp.usage.input_tokens, resp.usage.output_tokens, resp.completion_calls.size());
                handle_continue(run, resp, active);
                final_text = resp.output;
                if (resp.messages) {
                    // Merged before the lock is taken, since reading the fold may suspend. The
                    // result replaces the whole stored history.
                    Messages merged = merge_run_messages(co_await folded_history(history, *folding), *resp.messages,
                                                         run.addon_messages);
                    std::lock_guard lk(run.history->mu);
                    run.history->messages = std::move(merged);
                }
                note_generated_images(run, generated);
                break;
            }
            default:
                break;
        }
    }

    // Closing: the model run ends here, not after a resend's back-off.
    stop.token.cancel();
    watch->timer.cancel();
    stream.reset();
    if (cancel.is_cancelled()) {
        // Text cut off by the cancel is kept as an assistant message, so that the memory holds
        // what the user has seen.
        push_pending_text(run_messages, pending_text);
        keep_run_messages(run, history, run_messages);
    }
    finish_open_segments(run, text_seg, reasoning_seg);
    finish_active_tool_calls(run, active);
    if (images_rejected) {
        const std::size_t n = drop_memory_images(*ctx);
        spdlog::warn("[ai] 模型不接受图片内容，已忽略 {} 张图片改用纯文本重试 req_id={} run_id={}", n, run.req_id,
                     run.run_id);
        emit_agent_error(run, 40004, "");
        // Starts over from the context, whose history and prompt are read again now that the
        // images are dropped.
        co_return co_await consume_stream(ctx, role);
    }
    if (retry_error) co_return co_await retry_completion(ctx, std::move(*retry_error), retries_left, role);
    // A stream that ends without a final response, or with a blank one, still returns the text it
    // streamed.
    std::string out = blank(final_text) ? std::move(stream_text) : std::move(final_text);
    if (run.flags.log_run) spdlog::info("[ai] 流执行完成 req_id={} run_id={} role:{}.", run.req_id, run.run_id, as_name(role));
    co_return out;
}

awaitable<std::string> AiStreamRunner::retry_completion(std::shared_ptr<AiRunContext> ctx, ka::StreamingError error,
                                                        std::uint64_t retries_left, AgentRole role) const {
    using namespace velmora::race_ops;
    Messages copy;
    {
        std::lock_guard lk(ctx->history->mu);
        copy = ctx->history->messages;
    }
    // The resend needs a user message to use as its prompt; an empty memory fails this too. The
    // original error is then reported.
    if (!ends_with_user(copy)) {
        spdlog::warn("[ai] 记忆末尾不是用户消息, 放弃重试 req_id={} run_id={}", ctx->req_id, ctx->run_id);
        handle_error(*ctx, error, role);
        throw StreamErrorEmitted();
    }
    // Taken out of the copy because the prompt travels apart from the history; left in, it would
    // be sent twice. After a tool round this is the tool's result.
    kc::Message prompt = std::move(copy.back());
    copy.pop_back();
    // With two resends, 2 left gives attempt 1 and the first back-off of 2 s by default; 1 left
    // gives attempt 2 and the later one of 5 s.
    const std::uint64_t attempt = kRetries + 1 - retries_left;
    const auto wait = retries_left == kRetries ? timing_.first_backoff : timing_.later_backoff;
    spdlog::warn("[ai] 补全请求瞬时失败, {}s 后原地重发 attempt={}/{} req_id={} run_id={} history_msgs={} error={}",
                 std::chrono::duration_cast<std::chrono::seconds>(wait).count(), attempt, kRetries, ctx->req_id,
                 ctx->run_id, copy.size(), error.what());
    ProvideFactory::reset_http_client();
    {
        asio::steady_timer timer(co_await asio::this_coro::executor, wait);
        // Whichever comes first ends the wait, so a cancel does not sit out the back-off. The run
        // then ends with empty text.
        co_await (timer.async_wait(asio::use_awaitable) || ctx->cancel.wait());
        if (ctx->cancel.is_cancelled()) co_return std::string();
    }
    auto next = std::make_shared<AiRunContext>(co_await ctx->with_rebuilt_agent());
    if (next->flags.push_status) emit_retry_status(*next, attempt, kRetries);
    // The loop resends only with at least one left, so this subtraction cannot wrap below zero.
    co_return co_await run_completion(next, std::move(copy), std::move(prompt), retries_left - 1, role);
}

awaitable<std::optional<GeneratedImage>> AiStreamRunner::handle_stream_image(const AiRunContext& ctx,
                                                                             const nlohmann::json& part) const {
    auto source = generated_image::image_url_of(part);
    // A payload without an image is no failure and is passed over without a log line.
    if (!source) co_return std::nullopt;
    std::filesystem::path folder;
    std::optional<std::string> failure;
    try {
        folder = co_await files_->ensure_dir_for_req(ctx.req_id, "images");
    } catch (const std::exception& e) {
        failure = loggable(e);
    }
    // A failure to save costs the image, not the run: it is logged and the loop reads on. The same
    // goes for decoding and writing below.
    if (failure) {
        spdlog::warn("[ai] 解析对话图片目录失败 req_id={} run_id={} error={}", ctx.req_id, ctx.run_id, *failure);
        co_return std::nullopt;
    }
    // Under the image models' address policy: the chat model's own endpoint is
    // the only local address it may reach. A named value: a temporary inside
    // the co_await expression is not safe under GCC 12.
    std::string endpoint = ctx.agent.config.model ? ctx.agent.config.model->endpoint : std::string();
    std::optional<GeneratedImage> saved;
    try {
        auto bytes = co_await generated_image::decode_image_source(*source, std::move(endpoint));
        saved = co_await generated_image::save_image_bytes(folder, std::move(bytes.bytes), bytes.media_type);
    } catch (const std::exception& e) {
        failure = loggable(e);
    }
    if (failure) {
        spdlog::warn("[ai] 保存模型生成的图片失败 req_id={} run_id={} error={}", ctx.req_id, ctx.run_id, *failure);
        co_return std::nullopt;
    }
    spdlog::info("[ai] 模型生成图片已保存 req_id={} run_id={} path={} media_type={}", ctx.req_id, ctx.run_id,
                 saved->path, saved->media_type);
    // Pushed only once the file is written, so the chat is not told of an image that failed to
    // save. The loop collects the returned value and notes it with the final response.
    images_->push(ctx, *saved);
    co_return saved;
}

// No timing is set here, so the defaults hold: 120 s of silence, then back-offs of 2 s and 5 s.
VELMORA_COMPONENT(AiStreamRunner, 300, [](AppRegistry& app) {
    auto agents = app.require<AgentService>();
    return std::make_shared<AiStreamRunner>(std::move(agents), app.require<ChatSessionCacheManager>(),
                                            app.require<ToolCallDonePush>(), app.require<MemoryCompactor>(),
                                            app.require<ToolActivationStore>(), app.require<ChatFileStore>(),
                                            app.require<GeneratedImagePush>());
});

}  // namespace velmora
