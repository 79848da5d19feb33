// The steps of a "shell_exec" call: the batch one command after the other,
// each a pipe process streamed live to the chat and supervised until it ends,
// is killed, or is let go on asynchronously.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "ai/agent/role_output.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/flow/flow_shell_supervise.hpp"
#include "ai/runtime/shell_daemon_push.hpp"
#include "ai/runtime/tool_call_chunk_push.hpp"
#include "ai/runtime/tool_call_done_push.hpp"
#include "ai/session/chat_session_cache_entry.hpp"
#include "ai/tools/shell/local_shell_registry.hpp"
#include "ai/tools/shell/local_shell_wake.hpp"
#include "ai/tools/shell/tool_local_shell.hpp"
#include "ai/tools/shell/tool_local_shell_state.hpp"
#include "base/runtime.hpp"
#include "core/error.hpp"
#include "core/id_factory.hpp"
#include "core/time_util.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

namespace asio = boost::asio;
using asio::awaitable;
using local_shell_wake::RaceWinner;


namespace {

std::int64_t elapsed_seconds(const ShellProcessEntry& e) {
    const std::int64_t now = time_util::now_millis();
    return now > e.started_ms ? (now - e.started_ms) / 1000 : 0;
}

std::string_view action_name(ShellSuperviseAction a) {
    switch (a) {
        case ShellSuperviseAction::Wait: return "Wait";
        case ShellSuperviseAction::Kill: return "Kill";
        case ShellSuperviseAction::Detach: return "Detach";
    }
    return "Wait";
}

// One round's decision, filled by a task of its own: a round that loses its
// race leaves the model call to finish unheard.
struct DecideSlot {
    std::mutex mu;
    std::optional<ShellSuperviseDecision> decision;
    std::optional<std::string> failure;
    CancelToken done;
};

awaitable<void> decide_into(std::shared_ptr<const FlowShellSupervise> flow, RunContextRef run,
                            ShellProcessEntry entry, SuperviseRound round, std::shared_ptr<DecideSlot> slot) {
    std::optional<ShellSuperviseDecision> decision;
    std::optional<std::string> failure;
    try {
        decision = co_await flow->decide(run, entry, std::move(round));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    {
        std::lock_guard lock(slot->mu);
        slot->decision = std::move(decision);
        slot->failure = std::move(failure);
    }
    slot->done.cancel();
}

}  // namespace

std::string ToolLocalShell::first_line(std::string_view text) {
    for (std::string_view rest = text; !rest.empty();) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto trimmed = utf8_util::trim(line);
        if (!trimmed.empty()) return std::string(trimmed);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return {};
}

std::string ToolLocalShell::step_banner(const ShellCommandSpec& spec, std::size_t i, std::size_t n) {
    std::string label;
    if (spec.title) label = std::string(utf8_util::trim(*spec.title));
    if (label.empty()) label = first_line(spec.command);
    return fmt::format("===== {}/{} {} =====", i, n, truncate_chars(label, kLabelChars));
}

std::string ToolLocalShell::with_output(const ShellProcessEntry& entry, std::string_view status) {
    std::string output;
    {
        std::lock_guard lock(entry.output_buf->mu);
        const auto& buf = *entry.output_buf;
        if (buf.kept_start() > 0) output = fmt::format("[… {} earlier bytes dropped]\n", buf.kept_start());
        output += buf.kept();
    }
    if (output.empty()) return std::string(status);
    return fmt::format("{}\n{}", output, status);
}

std::string ToolLocalShell::finish_result(const ShellProcessEntry& entry, std::string_view status, bool remove) const {
    if (remove) p_.registry->remove(entry.chat_id, entry.process_id);
    return with_output(entry, status);
}

std::string ToolLocalShell::finish_text(const ShellProcessEntry& entry) {
    return with_output(entry,
                       fmt::format("进程已结束 状态={} 已运行={}s", entry.state_text(), elapsed_seconds(entry)));
}

ToolLocalShell::StepResult ToolLocalShell::finish_step_exit(const ShellProcessEntry& entry, ShellExit exit) const {
    std::string status;
    const bool killed = entry.process.kill_requested();
    if (killed) status = "exit_code=killed\nthe process was terminated by the supervise model";
    else if (!exit) status = fmt::format("exit_code=signal elapsed={}s", elapsed_seconds(entry));
    else status = fmt::format("exit_code={} elapsed={}s", *exit, elapsed_seconds(entry));
    const bool stop = killed || !exit || *exit != 0;
    return {finish_result(entry, status, true), stop};
}

ToolLocalShell::StepResult ToolLocalShell::finish_detached(const StepContext& step, const ShellCommandSpec& command,
                                                           const ShellProcessEntry& entry,
                                                           std::string_view reason) const {
    if (command.resident) return {finish_resident(entry, *step.session, std::nullopt, reason), false};
    const std::string status = fmt::format(
        "the command keeps running asynchronously: process_id={} pid={}, reason: {}. it is not a wake source and lives "
        "only until this turn ends, then it is killed. keep going with steps that do not depend on it; when you need its "
        "result, call {} with wait_seconds to sleep until it exits and read its output; stop it early with {}.",
        entry.process_id, entry.pid_text(), reason, "shell_process_log", "shell_process_kill");
    return {finish_result(entry, status, false), false};
}

awaitable<ToolLocalShell::StepResult> ToolLocalShell::run_step(const StepContext& step, const ShellCommandSpec& command,
                                                               std::uint64_t& round) const {
    std::optional<WakeRegex> pattern;
    if (command.wake_pattern) {
        auto compiled = WakeRegex::compile(*command.wake_pattern);
        if (auto* e = std::get_if<std::string>(&compiled)) {
            throw Error(fmt::format("wake_pattern is not a valid regex: {}", *e));
        }
        pattern = std::get<WakeRegex>(std::move(compiled));
    }
    const std::string process_id = id_factory::uuid();
    auto output = std::make_shared<OutputBuffer>(ShellProcessEntry::kOutputCap);
    auto last = std::make_shared<LastOutputTime>();
    auto resident = std::make_shared<std::atomic<bool>>(false);
    const std::string& chat_id = step.chat_id();

    auto live = p_.chunks->build_shell_chunk_callback(step.run, step.call_id, std::string(kName), output);
    auto stamped = local_shell_wake::wrap_chunk_callback(output, last, std::move(live));
    auto path = p_.daemon->wrap_chunk_callback(std::move(stamped), output, chat_id, process_id, resident);

    const std::int64_t started = time_util::now_millis();
    ShellProcess process = ClientShell::spawn_hidden(step.shell_context(command), command.command, std::move(path));
    ShellProcessEntry entry(std::move(process));
    entry.chat_id = chat_id;
    entry.call_id = step.call_id;
    entry.command = command.command;
    entry.shell_id = step.shell_id;
    entry.process_id = process_id;
    entry.cwd = command.cwd;
    entry.resident = resident;
    entry.output_buf = output;
    entry.last_output_ms = last;
    entry.started_ms = started;
    p_.registry->insert(entry);
    {
        std::lock_guard lock(state_->mu);
        state_->chats[step.run->req_id] = chat_id;
    }
    if (pattern) {
        const std::string reason = fmt::format(
            "wake_pattern={} declared, mounted as a background wake source without supervision", pattern->text());
        co_return StepResult{finish_resident(entry, *step.session, pattern, reason), false};
    }
    co_return co_await supervise(step, command, entry, round);
}

awaitable<ToolLocalShell::StepResult> ToolLocalShell::supervise(const StepContext& step, const ShellCommandSpec& command,
                                                                const ShellProcessEntry& entry,
                                                                std::uint64_t& round) const {
    const SuperviseTiming t = timing();
    auto cancelled = [&] {
        entry.process.kill();
        return StepResult{finish_result(entry, "exit_code=cancelled", true), true};
    };
    const std::string terminal = step.shell.description.empty() ? step.shell_id : step.shell.description;
    std::chrono::milliseconds wait = t.first_wait;
    std::vector<std::string> wake;
    std::uint64_t seen = 0;
    std::size_t fails = 0;
    for (;;) {
        auto waited = co_await local_shell_wake::foreground_wait(step.call_token, step.run_token, entry, wait, wake, seen);
        switch (waited.end.winner) {
            case RaceWinner::CallCancelled:
            case RaceWinner::RunCancelled: co_return cancelled();
            case RaceWinner::Exited: co_return finish_step_exit(entry, waited.end.exit);
            case RaceWinner::Work: break;
        }
        if (waited.wake_hit) {
            spdlog::info("[ai] 输出命中唤醒模式, 提前结束等待 process_id={} pattern={}", entry.process_id, *waited.wake_hit);
        }
        if (time_util::now_millis() - entry.started_ms >= t.detach_after.count()) {
            co_return finish_detached(step, command, entry, fmt::format("still running after {}s", elapsed_seconds(entry)));
        }
        ++round;

        auto slot = std::make_shared<DecideSlot>();
        SuperviseRound figures{round, terminal, seen};
        asio::co_spawn(runtime::io(), decide_into(p_.supervise, step.run, entry, std::move(figures), slot),
                       asio::detached);
        auto decided = slot->done.wait();
        const auto end = co_await local_shell_wake::race(step.call_token, step.run_token, entry.process,
                                                         std::move(decided));
        switch (end.winner) {
            case RaceWinner::CallCancelled:
            case RaceWinner::RunCancelled: co_return cancelled();
            case RaceWinner::Exited: co_return finish_step_exit(entry, end.exit);
            case RaceWinner::Work: break;
        }
        std::optional<ShellSuperviseDecision> decision;
        std::string failure;
        {
            std::lock_guard lock(slot->mu);
            decision = slot->decision;
            failure = slot->failure.value_or("");
        }
        if (!decision) {
            ++fails;
            if (fails >= kFailureRounds) {
                spdlog::warn("[ai] 监督模型连续不可用, 命令转后台 req_id={} process_id={} error={}", step.run->req_id,
                             entry.process_id, failure);
                co_return finish_detached(step, command, entry, fmt::format("supervise model unavailable for {} rounds", fails));
            }
            spdlog::warn("[ai] 监督模型不可用，命令继续执行稍后重试监督 req_id={} process_id={} round={} fails={} error={}",
                         step.run->req_id, entry.process_id, round, fails, failure);
            wait = t.retry_wait;
            continue;
        }
        fails = 0;
        {
            std::lock_guard lock(entry.output_buf->mu);
            seen = entry.output_buf->end();
        }
        spdlog::info("[ai] 监督判定 req_id={} process_id={} round={} action={} wait_seconds={} reason={}",
                     step.run->req_id, entry.process_id, round, action_name(decision->action), decision->wait_seconds,
                     decision->reason);
        p_.supervise_push->push_tool_supervise_event(*step.run, step.call_id, std::string(kName), round, *decision);
        switch (decision->action) {
            case ShellSuperviseAction::Wait:
                wait = t.wait_of(decision->wait_seconds);
                wake = decision->wake_patterns;
                continue;
            case ShellSuperviseAction::Kill: {
                entry.process.kill();
                try {
                    co_await entry.process.wait_exit();
                } catch (const std::exception&) {
                }
                co_return StepResult{
                    finish_result(entry, fmt::format("exit_code=killed\nthe command was terminated, reason: {}",
                                                     decision->reason),
                                  true),
                    true};
            }
            case ShellSuperviseAction::Detach: co_return finish_detached(step, command, entry, decision->reason);
        }
    }
}

awaitable<std::string> ToolLocalShell::run_batch(const StepContext& step, const std::vector<ShellCommandSpec>& commands,
                                                 kiln_agent::ToolContext& ctx) const {
    const std::size_t n = commands.size();
    std::uint64_t round = 0;
    WrapItems items;
    std::vector<std::string> texts;
    items.reserve(n + 1);
    texts.reserve(n + 1);
    for (std::size_t i = 1; i <= n; ++i) {
        const auto& command = commands[i - 1];
        std::optional<std::string> banner;
        if (n >= 2) {
            banner = step_banner(command, i, n);
            try {
                p_.chunks->push_for_device(*step.run, step.call_id, std::string(kName), std::nullopt,
                                           fmt::format("\n{}\n", *banner));
            } catch (const std::exception& e) {
                spdlog::warn("[ai] 推送批次分隔失败 call_id={} error={}", step.call_id, detailed(e));
            }
        }
        StepResult result;
        std::optional<std::string> failure;
        try {
            result = co_await run_step(step, command, round);
        } catch (const AiToolError&) {
            throw;
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) throw AiToolError::execution(std::move(*failure));
        texts.push_back(banner ? fmt::format("{}\n{}", *banner, result.text) : result.text);
        items.push_back(WrapItem::wrap_item(banner, std::move(result.text)));
        if (!result.stop) continue;
        if (i < n) {
            const std::string stop_line = fmt::format("===== {}/{} stopped =====", i, n);
            std::vector<std::string> rest;
            for (std::size_t j = i; j < n; ++j) rest.push_back(truncate_chars(first_line(commands[j].command), kLabelChars));
            std::string skipped = fmt::format(
                "command {}/{} did not succeed, so the batch stopped here and the remaining {} command(s) were not "
                "executed:\n{}",
                i, n, n - i, fmt::join(rest, "\n"));
            texts.push_back(fmt::format("{}\n{}", stop_line, skipped));
            items.push_back(WrapItem::wrap_item(stop_line, std::move(skipped)));
        }
        break;
    }
    p_.done->push_tool_call_done_event(*step.run, step.call_id, fmt::format("{}", fmt::join(texts, "\n")));
    publish_items(ctx, std::move(items));
    co_return std::string();
}

}  // namespace velmora
