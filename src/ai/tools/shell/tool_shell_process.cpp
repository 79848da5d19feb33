/*
 * Lets the model list, read and kill the local command processes of its own chat. Each call first
 * resolves the chat from the run context; reading and killing then look the process id up under
 * that chat, so an id not registered there ends in an error. The output buffer is guarded by its
 * own mutex, which is held only while bytes are selected or copied and not across a co_await.
 * Results go through one publish step that also returns them. The supervisor's set wraps the same
 * objects, except that it takes a copy of the reading tool that refuses to wait.
 */
#include "ai/tools/shell/tool_shell_process.hpp"
#include "core/race.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "ai/dto/ai_run_context.hpp"
#include "ai/runtime/tool_call_chunk_push.hpp"
#include "ai/runtime/wake_bus.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/tools/shell/local_shell_registry.hpp"
#include "ai/tools/shell/local_shell_wake.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/system/app_registry.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"

namespace velmora {
VELMORA_JSON(ToolShellProcessListArgs, (internal_call_id))
VELMORA_JSON_OPTIONS(ToolShellProcessListArgs, o) { o.rename("internal_call_id", "__internal_call_id"); }
VELMORA_JSON(ToolShellProcessLogArgs, (process_id, since_seq, tail_lines, wait_seconds, internal_call_id))
VELMORA_JSON_OPTIONS(ToolShellProcessLogArgs, o) { o.rename("internal_call_id", "__internal_call_id"); }
VELMORA_JSON(ToolShellProcessKillArgs, (process_id, reason))
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolShellProcessListArgs);
VELMORA_JSON_IMPL(velmora::ToolShellProcessLogArgs);
VELMORA_JSON_IMPL(velmora::ToolShellProcessKillArgs);

namespace velmora {

namespace asio = boost::asio;
using asio::awaitable;
using njson = nlohmann::json;

namespace {

// Throws and never returns, so callers such as entry_of may dereference right after their check.
[[noreturn]] void fail(std::string text) { throw AiToolError::execution(std::move(text)); }

// The "required" key is left out when no name is required, instead of being written as an empty
// array.
njson object_schema(njson properties, std::vector<std::string> required) {
    njson schema = {{"type", "object"}, {"properties", std::move(properties)}};
    if (!required.empty()) schema["required"] = std::move(required);
    return schema;
}

}  // namespace

// ---- common steps

std::string ShellProcessToolBase::chat_of(const AiRunContext& run) const {
    // A loop or wake calling after its round ended finds the chat through the run.
    auto chat = sessions_->chat_id(run.req_id);
    if (!chat) chat = run.chat_id;
    if (!chat) fail(fmt::format("unknown req_id: {}", run.req_id));
    return *chat;
}

// The entry is returned by value, so a caller can keep it across a co_await without holding
// anything inside the registry.
ShellProcessEntry ShellProcessToolBase::entry_of(const std::string& chat_id, const std::string& process_id) const {
    auto entry = registry_->get(chat_id, process_id);
    if (!entry) fail(fmt::format("process_id={} is not among this chat's local command processes", process_id));
    return std::move(*entry);
}

// The same text goes out twice, as one item in the tool context and as the return value, so it
// must not be moved into the item.
std::string ShellProcessToolBase::publish(kiln_agent::ToolContext& ctx, std::string text) {
    publish_items(ctx, {WrapItem::wrap_item(std::nullopt, text)});
    return text;
}

// ---- list

std::string ToolShellProcessList::description() const {
    return "列出当前对话由 shell_exec 启动、仍由本应用持有的本地进程：正在执行的、本轮转异步的，以及挂载在后台的（含之前轮次留下的）。"
           "无参数。每行给出 process_id、状态（running / exited=N / killed / signal）、pid、已运行秒数、距最后一行输出的静默秒数、"
           "输出行数、是否常驻、cwd 和命令原文。只在需要确认某个常驻服务还活着、或怀疑后台有遗留进程时才调。"
           "这些进程绑定当前对话、用户可在界面手动停止、应用退出时统一关闭；本工具不是系统进程管理器，"
           "要查系统里的其它进程仍用 shell_exec 跑 ps / tasklist。";
}

// The properties must be an explicit empty object; a default njson value would be written as null,
// which is no valid schema here.
kiln_agent::Value ToolShellProcessList::parameters() const {
    return kiln_agent::Value(njson{{"type", "object"}, {"properties", njson::object()}});
}

// Entries are joined by line feeds with none at the end. An empty list gets a sentence, so the
// model does not receive an empty result.
awaitable<std::string> ToolShellProcessList::call(Args, kiln_agent::ToolContext& ctx) const {
    const std::string chat = chat_of(require_run_context(ctx));
    const auto entries = registry_->list(chat);
    if (entries.empty()) co_return publish(ctx, "this chat has no local command processes");
    std::string text;
    for (const auto& e : entries) {
        if (!text.empty()) text += '\n';
        text += e.summary_text();
    }
    co_return publish(ctx, std::move(text));
}

kiln_agent::DynamicTool ToolShellProcessList::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

// The manager gets a copy of this object that shares the registry and sessions through their
// pointers. A member changed here after start would not reach the registered tool.
awaitable<void> ToolShellProcessList::start() {
    manager_->register_tool(std::make_shared<ToolShellProcessList>(*this));
    co_return;
}

// ---- log

std::string ToolShellProcessLog::description() const {
    std::string text =
        "读取某个本地命令进程的回显，process_id 来自 shell_process_list 或 shell_exec 转异步/挂载时返回的那个 id。"
        "返回开头一行是该进程的状态汇总，之后是回显正文。进程转到后台之后，它新增的输出只能用本工具读到。";
    // The waiting text, the wait_seconds property in parameters() and the check in call() all
    // depend on supervisor_ and must stay in step, or the model is told of an argument that is
    // then refused.
    if (!supervisor_) {
        text += "传 wait_seconds 时先挂起等它结束（最多该秒数，上限 600，等待期间不耗轮次），进程退出或超时后再返回："
                "这是拿转异步命令结果的方式，等价于 sleep 后读结果，不要用 shell sleep 或反复轮询代替；"
                "状态汇总里状态仍是 running 就是超时未结束，可以再等一次。";
    }
    text += "静默秒数看状态汇总：长时间不前进，说明进程停在原地。";
    return text;
}

kiln_agent::Value ToolShellProcessLog::parameters() const {
    njson props = {
        {"process_id", {{"type", "string"}, {"description", "要读取的进程 id"}}},
        {"since_seq", {{"type", "integer"}, {"description", "只要该偏移之后的输出；不传则取最近的行"}}},
        {"tail_lines", {{"type", "integer"}, {"description", "最多返回多少行，默认 200，取最新的那些"}}},
    };
    if (!supervisor_) {
        props["wait_seconds"] = {{"type", "integer"},
                                 {"description", "先挂起等进程结束再读，最多等这么多秒（上限 600）；不传立即读当前回显"}};
    }
    return kiln_agent::Value(object_schema(std::move(props), {"process_id"}));
}

// Works in two stages: whole lines are picked by byte offset and line count under the buffer's
// lock, then the copied text is cut to its last kMaxChars characters without the lock.
std::string ToolShellProcessLog::render(const ShellProcessEntry& entry, std::optional<std::uint64_t> since_seq,
                                        std::optional<std::uint64_t> tail_lines) {
    // Zero is raised to one, because the line count below starts at 1 and would never equal 0,
    // which would select everything.
    const std::size_t n = std::max<std::uint64_t>(1, tail_lines.value_or(kDefaultTail));
    std::string text;
    bool whole = false;         // the selection's first line is shown
    std::uint64_t dropped = 0;  // bytes cut before the kept window, when the selection starts there
    {
        // The views below borrow the buffer's bytes, so the lock has to last until the chosen
        // lines are copied into text.
        std::lock_guard lock(entry.output_buf->mu);
        const auto& buf = *entry.output_buf;
        const std::uint64_t from = since_seq.value_or(0);
        // An offset at or past the end selects nothing and leads to "(no matching output)". The
        // check also keeps view.front() from reading an empty view.
        if (from < buf.end()) {
            const std::string_view view = buf.since(from);
            // UTF-8 continuation bytes have the top bits 10, so an offset on one would split a
            // character. In "é", bytes C3 A9, an offset on A9 is refused since A9 & C0 is 80.
            // Offsets at or before the kept start are not checked, because there the buffer's
            // window decides the first byte, not the caller.
            if (from > buf.kept_start() && (static_cast<unsigned char>(view.front()) & 0xC0) == 0x80) {
                fail(fmt::format("since_seq={} is not a valid offset", from));
            }
            // Offsets count from the first byte ever written, so the kept start is also the number
            // of bytes already dropped, and 0 when none were.
            if (from <= buf.kept_start()) dropped = buf.kept_start();
            // The last n lines, found from the end; a final line feed ends the last line.
            std::string_view body = view;
            // The final line feed is taken off so that it does not count as an extra empty line:
            // the last line of "a\nb\n" is "b". The flag remembers it for the carriage return
            // check below.
            const bool closed = body.ends_with('\n');
            if (closed) body.remove_suffix(1);
            std::size_t start = body.size();
            for (std::size_t lines = 1;; ++lines) {
                // At start 0 the subtraction would wrap around and the search would begin again
                // from the end; this happens with an empty body or one that begins with a line
                // feed.
                const std::size_t nl = start == 0 ? std::string_view::npos : body.rfind('\n', start - 1);
                if (nl == std::string_view::npos) {
                    start = 0;
                    whole = true;
                    break;
                }
                if (lines == n) {
                    start = nl + 1;
                    break;
                }
                start = nl;
            }
            // Each line without the carriage return before its line feed.
            for (std::string_view rest = body.substr(start);;) {
                const std::size_t nl = rest.find('\n');
                std::string_view line = rest.substr(0, nl);
                // A carriage return goes only when a line feed followed it, including the one
                // removed above. An unfinished last line keeps its own: "ok\r\nrun\r" becomes
                // "ok\nrun\r".
                if ((nl != std::string_view::npos || closed) && line.ends_with('\r')) line.remove_suffix(1);
                text += line;
                if (nl == std::string_view::npos) break;
                text += '\n';
                rest.remove_prefix(nl + 1);
            }
        }
    }
    // Built after the lines were copied, so the state it shows can be newer than the output under
    // it.
    const std::string summary = entry.summary_text();
    // A selection of one empty line also ends here, since it adds nothing to text.
    if (text.empty()) return fmt::format("{}\n(no matching output)", summary);
    // The last kMaxChars characters.
    std::size_t at = text.size();
    // Counts characters from the end by their lead bytes, so the cut falls on a character
    // boundary. With 8001 ASCII characters, at stops at 1 and the first is erased; 8000 two-byte
    // characters stay whole. The summary line is not counted.
    std::size_t seen = 0;
    while (at > 0 && seen < kMaxChars) {
        --at;
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) ++seen;
    }
    // The note on dropped bytes is added only if neither the line limit nor the character limit
    // cut the front, because only then does the text begin at the kept window.
    if (at > 0) text.erase(0, at);
    else if (whole && dropped > 0) text = fmt::format("[… {} earlier bytes dropped]\n{}", dropped, text);
    return fmt::format("{}\n{}", summary, text);
}

// Returns nothing about why the wait ended: exit, cancel, timeout and a failed race all lead the
// caller to render what is there. The reference parameters must outlive the coroutine, which holds
// as call() awaits it at once.
awaitable<void> ToolShellProcessLog::wait_for_end(const AiRunContext& run, const ShellProcessEntry& entry,
                                                  const std::string& call_id, std::uint64_t wait_seconds) const {
    std::uint64_t cursor = 0;
    {
        // The cursor begins at the current end, so only output that arrives during the wait is
        // pushed; older output is left to render.
        std::lock_guard lock(entry.output_buf->mu);
        cursor = entry.output_buf->end();
    }
    // The wait is kept within 1 to kMaxWaitSeconds: 0 becomes 1 second and 900 becomes 600.
    const auto wait = std::chrono::seconds(wait_seconds == 0 ? 1 : std::min(wait_seconds, kMaxWaitSeconds));
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The piece is copied and the cursor moved under one lock, so no output can slip in between
    // and be skipped. The push itself runs unlocked. If it throws, the wait goes on and that piece
    // is not sent again.
    auto push = [&] {
        std::string piece;
        {
            std::lock_guard lock(entry.output_buf->mu);
            piece = std::string(entry.output_buf->since(cursor));
            cursor = entry.output_buf->end();
        }
        if (piece.empty()) return;
        try {
            chunks_->push_for_device(run, call_id, std::string(kName), std::nullopt, std::move(piece));
        } catch (const std::exception& e) {
            spdlog::warn("[ai] 推送等待回显失败 call_id={} error={}", call_id, e.what());
        }
    };
    // The race takes two cancel tokens; this one is local and not cancelled here, so run.cancel is
    // the one that counts.
    const CancelToken never;
    for (;;) {
        push();
        const auto now = std::chrono::steady_clock::now();
        // Tested after the push, so output that has already arrived is sent before any of these
        // returns.
        if (!entry.running() || run.cancel.is_cancelled() || now >= deadline) co_return;
        // The wait is cut into slices of at most 500 ms so new output is pushed regularly. The
        // last slice shrinks to what is left, such as 200 ms.
        const auto pause = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                                    std::chrono::milliseconds(500));
        // A coroutine lambda reads its captures from the lambda object, not from the coroutine
        // frame. The closure therefore needs a name and must live until the race is over; calling
        // a temporary would leave pause dangling.
        auto sleep = [pause]() -> awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, pause);
            co_await timer.async_wait(asio::use_awaitable);
        };
        auto work = sleep();
        local_shell_wake::RaceEnd end;
        try {
            end = co_await local_shell_wake::race(never, run.cancel, entry.process, std::move(work));
        } catch (const std::exception&) {
            co_return;  // the end state cannot be read: nothing more to wait for
        }
        if (end.winner == local_shell_wake::RaceWinner::RunCancelled) co_return;
        if (end.winner == local_shell_wake::RaceWinner::Exited) {
            // Sends what was written between the last push and the exit, since the loop does not
            // come round again. A finished timer falls through to the next pass instead.
            push();
            co_return;
        }
    }
}

// Chat and entry are resolved before the wait, and the same entry is rendered after it, so the
// result includes output that arrived meanwhile.
awaitable<std::string> ToolShellProcessLog::call(Args args, kiln_agent::ToolContext& ctx) const {
    const AiRunContext& run = require_run_context(ctx);
    const std::string chat = chat_of(run);
    const ShellProcessEntry entry = entry_of(chat, args.process_id);
    if (args.wait_seconds) {
        if (supervisor_) {
            fail("wait_seconds is not available to the supervisor: decide from the current output instead of waiting "
                 "for the process");
        }
        // Only waiting needs the call id, because the pushed pieces are labelled with it; a plain
        // read works without one.
        if (!args.internal_call_id) fail("internal_call_id of the tool call is missing");
        co_await wait_for_end(run, entry, *args.internal_call_id, *args.wait_seconds);
    }
    co_return publish(ctx, render(entry, args.since_seq, args.tail_lines));
}

// The flag is set on a copy, so the registered tool, which the set shares as const, keeps its
// waiting form.
ToolShellProcessLog ToolShellProcessLog::supervisor_copy() const {
    ToolShellProcessLog copy(*this);
    copy.supervisor_ = true;
    return copy;
}

kiln_agent::DynamicTool ToolShellProcessLog::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

kiln_agent::DynamicTool ToolShellProcessLog::as_gated_tool() const {
    return supervisor_copy().as_kiln_tool(nullptr);
}

awaitable<void> ToolShellProcessLog::start() {
    manager_->register_tool(std::make_shared<ToolShellProcessLog>(*this));
    co_return;
}

// ---- kill

std::string ToolShellProcessKill::description() const {
    return "终止某个本地命令进程及其子进程，process_id 来自 shell_process_list 或 shell_exec 转异步/挂载时返回的那个 id。"
           "用于提前结束不再需要的异步命令、关掉已经用不上的常驻服务（比如测试做完了要放掉端口）、停掉目标已达成的后台监控，"
           "或清掉僵死的遗留进程。它若是唤醒源，终止时一并注销，之后不会再叫醒你。"
           "这些进程绑定当前对话、随应用退出统一关闭，挂载的用户也可在界面手动停止。";
}

kiln_agent::Value ToolShellProcessKill::parameters() const {
    return kiln_agent::Value(object_schema({{"process_id", {{"type", "string"}, {"description", "要终止的进程 id"}}},
                                            {"reason", {{"type", "string"}, {"description", "终止原因，一句话"}}}},
                                           {"process_id", "reason"}));
}

awaitable<std::string> ToolShellProcessKill::call(Args args, kiln_agent::ToolContext& ctx) const {
    const std::string chat = chat_of(require_run_context(ctx));
    const ShellProcessEntry entry = entry_of(chat, args.process_id);
    // A process that has ended is reported as a normal result with its state, not as an error.
    if (!entry.running()) {
        co_return publish(ctx, fmt::format("process_id={} has already exited, state={}", args.process_id,
                                           entry.state_text()));
    }
    // The wake source first, so a stopped process never wakes the chat.
    if (wake_) wake_->stop(chat, args.process_id);
    // The answer is sent without waiting for running() to turn false.
    entry.process.kill();
    spdlog::warn("[ai] 终止本地进程 chat_id={} process_id={} reason={}", chat, args.process_id, args.reason);
    co_return publish(ctx, fmt::format("已终止 process_id={}（原因：{}）", args.process_id, args.reason));
}

kiln_agent::DynamicTool ToolShellProcessKill::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolShellProcessKill::start() {
    manager_->register_tool(std::make_shared<ToolShellProcessKill>(*this));
    co_return;
}

// ---- the supervisor's set

std::vector<kiln_agent::DynamicTool> ShellProcessToolSet::build_tools() const {
    // The pointers are dereferenced without a check, so all three tools must be set when the set
    // is built.
    constexpr std::uint64_t kBudget = 10000;
    std::vector<kiln_agent::DynamicTool> out;
    out.push_back(ToolBaseOutWrap::wrap(*list_, kBudget, nullptr, false));
    out.push_back(ToolBaseOutWrap::wrap(log_->supervisor_copy(), kBudget, nullptr, false));
    out.push_back(ToolBaseOutWrap::wrap(*kill_, kBudget, nullptr, false));
    return out;
}

VELMORA_COMPONENT(ToolShellProcessList, 200, [](AppRegistry& app) {
    auto manager = app.require<ToolManager>();
    auto registry = app.require<LocalShellRegistry>();
    return std::make_shared<ToolShellProcessList>(std::move(manager), std::move(registry),
                                                  app.require<ChatSessionCacheManager>());
});
// The constructor's supervisor flag is left at its default of false, so the registered tool can
// wait.
VELMORA_COMPONENT(ToolShellProcessLog, 200, [](AppRegistry& app) {
    auto manager = app.require<ToolManager>();
    auto chunks = app.require<ToolCallChunkPush>();
    auto registry = app.require<LocalShellRegistry>();
    return std::make_shared<ToolShellProcessLog>(std::move(manager), std::move(chunks), std::move(registry),
                                                 app.require<ChatSessionCacheManager>());
});
VELMORA_COMPONENT(ToolShellProcessKill, 200, [](AppRegistry& app) {
    auto wake = app.require<WakeBus>();
    auto manager = app.require<ToolManager>();
    auto registry = app.require<LocalShellRegistry>();
    return std::make_shared<ToolShellProcessKill>(std::move(wake), std::move(manager), std::move(registry),
                                                  app.require<ChatSessionCacheManager>());
});
// Built from the same three registered components, so the supervisor and the model work on the
// same registry.
VELMORA_COMPONENT(AgentSupervise, 200, [](AppRegistry& app) {
    auto list = app.require<ToolShellProcessList>();
    auto log = app.require<ToolShellProcessLog>();
    auto kill = app.require<ToolShellProcessKill>();
    return std::make_shared<AgentSupervise>(
        std::make_shared<ShellProcessToolSet>(std::move(list), std::move(log), std::move(kill)));
});

}  // namespace velmora
