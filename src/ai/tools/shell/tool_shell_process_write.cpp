/*
 * Types text or a control key into a chat's interactive terminal and answers with its screen. The
 * arguments become raw bytes, nothing, or an error before anything is sent. Bytes must pass the
 * approval gate, are recorded as the assistant's input, then written, and after a settling time
 * the screen is captured. With nothing to send, the call goes straight to the capture. A terminal
 * that has ended answers with its last screen before the input arguments are looked at.
 */
#include "ai/tools/shell/tool_shell_process_write.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "ai/approval/tool_conflict_manager.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/tools/shell/local_shell_registry.hpp"
#include "ai/tools/shell/local_shell_tty.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/system/app_registry.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/time_util.hpp"
#include "core/utf8_util.hpp"

namespace velmora {
// What the approval gate is shown, in this order.
struct ShellWriteConfirm {
    std::string process_id;
    // The readable form from describe(), not the raw bytes that are written.
    std::string command;
};
VELMORA_JSON(ShellWriteConfirm, (process_id, command))
VELMORA_JSON(ToolShellProcessWriteArgs, (process_id, chars, enter, ctrl, wait_ms, internal_call_id))
VELMORA_JSON_OPTIONS(ToolShellProcessWriteArgs, o) {
    // A call may leave out chars; it is then empty, which without enter and ctrl asks only for a
    // fresh screen.
    o.rename("internal_call_id", "__internal_call_id").defaults({"chars"});
}
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ShellWriteConfirm);
VELMORA_JSON_IMPL(velmora::ToolShellProcessWriteArgs);

namespace velmora {

namespace asio = boost::asio;
using asio::awaitable;
using njson = nlohmann::json;

namespace {

[[noreturn]] void fail(std::string text) { throw AiToolError::execution(std::move(text)); }

// The letter of a `ctrl` value, or none when it is not one letter a-z.
std::optional<char> ctrl_letter(std::string_view value) {
    // Spaces around the letter are accepted, and so are both cases, but "ctrl+c" is refused. The
    // size is in bytes, so a non-ASCII letter fails too.
    const auto t = utf8_util::trim(value);
    if (t.size() != 1) return std::nullopt;
    const char c = t[0];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return c;
    return std::nullopt;
}

}  // namespace

// A ctrl value wins over chars and enter. Otherwise "ls" alone gives the text plus Enter, "ls"
// with enter=false only the text, empty chars with enter=true a lone Enter, and empty chars
// without enter Nothing.
std::variant<std::string, ToolShellProcessWriteArgs::Nothing, ToolShellProcessWriteArgs::Bad>
ToolShellProcessWriteArgs::terminal_input() const {
    if (ctrl) {
        const auto letter = ctrl_letter(*ctrl);
        if (!letter) return Bad{fmt::format("ctrl must be a single letter a-z, got `{}`", *ctrl)};
        // The dereference relies on ctrl_letter having let through only a-z or A-Z.
        return std::string(1, *ctrl_key(*letter));
    }
    // Enter follows text by default but not empty chars, or a plain refresh would press it.
    const bool press = enter.value_or(!chars.empty());
    if (chars.empty() && !press) return Nothing{};
    std::string bytes = prepare_text_for_terminal(chars);
    // Added after the text was prepared, so the preparation step does not touch the Enter key.
    if (press) bytes.push_back(enter_key());
    return bytes;
}

// Tests ctrl first, as terminal_input does, so the approval names what is really sent: " c" shows
// as "Ctrl+C". Text is shown without saying whether Enter follows. "Enter" is right for empty
// chars only because call() asks after terminal_input has produced bytes.
std::string ToolShellProcessWriteArgs::describe() const {
    if (ctrl) {
        std::string key(utf8_util::trim(*ctrl));
        for (auto& c : key) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return "Ctrl+" + key;
    }
    return chars.empty() ? std::string("Enter") : chars;
}

std::string ToolShellProcessWrite::description() const {
    return "向 shell_exec 以 tty=true 启动的交互终端输入一行，然后返回终端当前屏幕的文字快照。process_id 必填，来自那次 "
           "shell_exec 的返回。chars 是要输入的文本，原样送入终端，不要写 \\n 之类的转义；输入后默认自动按 Enter，不想回车就传 "
           "enter=false。要发控制键用 ctrl（如 ctrl=\"c\" 是 Ctrl+C，ctrl=\"d\" 是 Ctrl+D），此时 chars 忽略。一次只输入一条，"
           "看到提示符回来再发下一条。chars 留空且不传 enter/ctrl 表示只刷新屏幕。返回里若标注「用户在终端里输入了…」，说明用户已在"
           "界面上亲自输入过（比如密码），不要重复替用户输；密码等敏感内容一律留给用户在终端里自己输。";
}

kiln_agent::Value ToolShellProcessWrite::parameters() const {
    return kiln_agent::Value(njson{
        {"type", "object"},
        {"properties",
         {{"process_id", {{"type", "string"}, {"description", "交互终端进程 id，必填"}}},
          {"chars",
           {{"type", "string"}, {"description", "要输入的文本，原样送入终端，不要包含 \\n 等转义；留空表示只刷新屏幕"}}},
          {"enter",
           {{"type", "boolean"}, {"description", "输入后是否按 Enter，默认 true；chars 为空时传 true 表示只按一次 Enter"}}},
          {"ctrl",
           {{"type", "string"},
            {"description",
             "发送控制键，单个字母：c=Ctrl+C 中断、d=Ctrl+D 结束输入、z=Ctrl+Z、l=Ctrl+L 清屏；传了 ctrl 就不会输入 chars"}}},
          {"wait_ms",
           {{"type", "integer"}, {"description", "输入后等多久再截取屏幕，默认 1500，上限 30000；进程退出会提前返回"}}}}},
        {"required", {"process_id"}},
    });
}

awaitable<std::string> ToolShellProcessWrite::call(Args args, kiln_agent::ToolContext& ctx) const {
    const AiRunContext& run = require_run_context(ctx);
    // Demanded up front, even for a refresh that will not reach the approval gate.
    if (!args.internal_call_id) fail("internal_call_id of the tool call is missing");
    const std::string chat = chat_of(run);
    const ShellProcessEntry entry = entry_of(chat, args.process_id);
    // The entry proves that the process belongs to this chat; the terminal record, looked up by
    // process id alone, proves that it is interactive. Both are needed.
    auto record = tty_->session(args.process_id);
    if (!record) {
        fail(fmt::format("process_id={} was not started with tty=true; only interactive terminals accept input",
                         args.process_id));
    }
    // Taken before the approval, so the span from here includes the time spent waiting for it.
    const std::int64_t started = time_util::now_millis();
    std::optional<ShellScreenSnapshot> snapshot;
    if (!record->is_running()) {
        // An ended terminal takes no input: its last screen is the answer.
        snapshot = record->snapshot();
        co_return publish(ctx, LocalShellTty::render(*record, entry, snapshot, started));
    }
    auto input = args.terminal_input();
    // A bad ctrl value fails here, before anyone is asked to approve it.
    if (auto* bad = std::get_if<Args::Bad>(&input)) fail(std::move(bad->text));
    if (auto* bytes = std::get_if<std::string>(&input)) {
        const ShellWriteConfirm confirm{args.process_id, args.describe()};
        // Must come before the recording and the write: if it throws, the terminal has received
        // nothing and no input is noted.
        co_await conflicts_->confirm_before_execute(run, *args.internal_call_id, std::string(kName), confirm);
        // Recorded ahead of the write, so the record holds the input even when the write then
        // fails.
        record->record_input(LocalShellTty::kAssistantInput, *bytes);
        // The message is copied out because e.what() does not outlive the handler; the tool error
        // is thrown after it.
        std::optional<std::string> failure;
        try {
            co_await record->client()->write(*bytes);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) fail(fmt::format("failed to write to terminal: {}", *failure));
    }
    // The default and the cap are also written into the schema text for wait_ms, so change them
    // together.
    const auto settle = std::chrono::milliseconds(std::min(args.wait_ms.value_or(kDefaultWaitMs), kMaxWaitMs));
    std::vector<CancelToken> tokens;
    // The run's cancel token goes into the capture along with the settling time.
    tokens.push_back(run.cancel);
    snapshot = co_await tty_->capture(record, settle, std::move(tokens));
    co_return publish(ctx, LocalShellTty::render(*record, entry, snapshot, started));
}

kiln_agent::DynamicTool ToolShellProcessWrite::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

// As with the other process tools, the manager holds a copy that shares the terminal, conflict and
// registry objects.
awaitable<void> ToolShellProcessWrite::start() {
    manager_->register_tool(std::make_shared<ToolShellProcessWrite>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolShellProcessWrite, 200, [](AppRegistry& app) {
    auto manager = app.require<ToolManager>();
    auto tty = app.require<LocalShellTty>();
    auto conflicts = app.require<ToolConflictManager>();
    auto registry = app.require<LocalShellRegistry>();
    return std::make_shared<ToolShellProcessWrite>(std::move(manager), std::move(tty), std::move(conflicts),
                                                   std::move(registry), app.require<ChatSessionCacheManager>());
});

}  // namespace velmora
