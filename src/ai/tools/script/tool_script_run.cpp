#include "ai/tools/script/tool_script_run.hpp"
#include "core/race.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ai/approval/tool_conflict_manager.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/runtime/tool_bridge.hpp"
#include "ai/runtime/tool_call_chunk_push.hpp"
#include "ai/runtime/tool_call_done_push.hpp"
#include "ai/shared/path_guard.hpp"
#include "ai/session/chat_file_store.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/tools/install/tool_installer.hpp"
#include "ai/tools/script/bridge_prelude.hpp"
#include "ai/tools/script/js_runtime.hpp"
#include "ai/tools/script/script_prepare.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"
#include "platform/module/shell/child_process.hpp"
#include "sandbox/sandbox.hpp"

namespace velmora {
VELMORA_JSON(ToolScriptRunArgs, (tools, code, cwd, title, args, deps, script_path, runtime, internal_call_id))
VELMORA_JSON_OPTIONS(ToolScriptRunArgs, o) { o.rename("internal_call_id", "__internal_call_id").defaults({"tools"}); }
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolScriptRunArgs);

namespace velmora {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using njson = nlohmann::json;
using namespace velmora::race_ops;

namespace {

[[noreturn]] void fail(std::string text) { throw AiToolError::execution(std::move(text)); }

template <class T>
njson opt(const std::optional<T>& v) {
    return v ? njson(*v) : njson(nullptr);
}

std::string failure_text(const std::exception& e) {
    if (const auto* t = dynamic_cast<const AiToolError*>(&e)) return t->text();
    return e.what();
}

// The answer of an earlier start is used while the programs are unchanged:
// running them (npm above all) costs more than a start should.
awaitable<RuntimeProbe> detect_or_kept() {
    std::optional<fs::path> file;
    try {
        file = ToolInstaller::data_dir() / "tools" / "runtime-probe.json";
    } catch (const std::exception& e) {
        spdlog::warn("[ai] 本机运行时探测结果无处保存: {}", e.what());
    }
    if (!file) co_return co_await RuntimeProbe::detect();
    co_return co_await RuntimeProbe::detect_kept(*file);
}

// The start-up detection, a coroutine of its own: it outlives `start`.
awaitable<void> detect_into(std::shared_ptr<ProbeCell> cell) {
    try {
        cell->store(co_await detect_or_kept());
    } catch (const std::exception& e) {
        spdlog::warn("[ai] 本机运行时探测失败: {}", e.what());
    }
}

}  // namespace

RuntimeProbe ProbeCell::copy() const {
    std::shared_lock lock(mu);
    return probe.value_or(RuntimeProbe{});
}

void ProbeCell::store(RuntimeProbe p) {
    std::unique_lock lock(mu);
    probe = std::move(p);
}

ToolScriptRun::ToolScriptRun(Parts parts, std::chrono::milliseconds limit)
    : p_(std::move(parts)), cell_(std::make_shared<ProbeCell>()), limit_(limit) {}

std::string ToolScriptRun::runtime_sentence(const RuntimeProbe& probe, bool managed_deno) {
    const auto list = RuntimeProbe::available(probe, managed_deno);
    std::string names;
    for (auto r : list) {
        if (!names.empty()) names += " / ";
        names += script_runtime_name(r);
    }
    return fmt::format("本机可用运行时：{}；不传 runtime 默认用 {}", names, script_runtime_name(list.front()));
}

bool ToolScriptRun::managed_deno_seen() const {
    // The description is made for every catalogue and model turn: the file
    // is not looked at for each. A call still looks before it picks a runtime.
    constexpr std::chrono::steady_clock::duration kFresh = std::chrono::seconds(1);
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::int64_t at = cell_->deno_looked_at.load(std::memory_order_acquire);
    if (at != 0 && now - at < kFresh.count()) return cell_->deno_seen.load(std::memory_order_relaxed);
    const bool seen = script_prepare::managed_deno_installed();
    cell_->deno_seen.store(seen, std::memory_order_relaxed);
    cell_->deno_looked_at.store(now, std::memory_order_release);
    return seen;
}

std::string ToolScriptRun::description() const {
    const std::string sentence = runtime_sentence(cell_->copy(), managed_deno_seen());
    return fmt::format(
        "在本应用所在宿主机执行一段脚本，用于生成排版复杂的 Word、带公式/样式/多表/图表的 Excel、PPT、任意 PDF，以及数据处理、格式转换等一次性任务。"
        "生成文档或表格时必须做出正式版式（字体、标题、表头底色、边距、图表），不要默认空白样式交差。\n"
        "{}。\n"
        "各运行时写法：\n"
        "- deno：TypeScript 或 JavaScript；npm 包用 \"npm:\" 前缀直接 import，自动下载并缓存，不需要 deps；命令行参数在 Deno.args。\n"
        "- node：ES module 写法的 JavaScript；需要的 npm 包名写进 deps，工具会先装进共享目录（已装的跳过）；命令行参数在 process.argv。\n"
        "- python：Python 3；需要的 pip 包名写进 deps，工具会先装进专用虚拟环境（已装的跳过）；命令行参数在 sys.argv。\n"
        "- js：应用内置的 JavaScript 引擎，不需要任何外部运行时，在 iOS / Android 上只有它可用，可直接写顶层 await，"
        "命令行参数在 args 数组里，不支持 deps 安装也不支持 tools=true。\n"
        "js 运行时保存文档：Word 用全局 docx 对象构建后 await saveDocx(\"文件名.docx\", doc)；PPT 用 new PptxGenJS() 构建后 "
        "await savePptx(\"文件名.pptx\", pptx)，这是该运行时写文档的唯一方式；Packer.toBuffer、Packer.toBlob、pptx.writeFile 不可用"
        "（会报 nodebuffer is not supported）。其他文件用 workspace.write(路径, Uint8Array) 或 workspace.writeBase64(路径, base64) 写，"
        "相对路径相对 cwd 解析。\n"
        "输出文件写绝对路径，写完打印路径；stdout/stderr 实时回显并在结束后连同退出码一起返回。脚本必须能自行结束，不要起常驻服务。执行前会请求用户确认。\n"
        "脚本文件跑完会保留并在结果里返回 script_path；要修正就用 search_replace 改这个文件出错的几行、再把该路径传回 script_path 重跑，不必重发整段 code。\n"
        "tools=true 时脚本里可以调用其他工具：JavaScript 写 await tools.ssh_shell_exec_batch({{...}})，Python 写 "
        "tools.ssh_shell_exec_batch({{...}})，参数就是该工具自己的参数对象，返回值是该工具的结果文本；适合“对多台设备循环取数 → 汇总 → 写表”"
        "这类编排任务。每个嵌套调用照常受审批约束。",
        sentence);
}

kiln_agent::Value ToolScriptRun::parameters() const {
    return kiln_agent::Value(njson{
        {"type", "object"},
        {"properties",
         {{"title", {{"type", "string"}, {"description", "这段脚本在做什么的短标题，语言遵循 [输出语言]，界面上用它标识这一条"}}},
          {"runtime",
           {{"type", "string"},
            {"enum", {"deno", "node", "python", "js"}},
            {"description", "用哪个运行时执行，只能选工具描述里列为可用的；不传用默认"}}},
          {"code", {{"type", "string"}, {"description", "完整脚本源码，语言与 runtime 匹配；首次运行传这个，按 script_path 重跑时不要传"}}},
          {"script_path",
           {{"type", "string"},
            {"description",
             "已生成脚本的绝对路径（上次 script_run 返回的 script_path）；先用 search_replace 改这个文件出错的几行，再传它按路径重跑，"
             "不必重发整段 code。与 code 二选一，runtime 传与该文件一致的值"}}},
          {"deps",
           {{"type", "array"},
            {"items", {{"type", "string"}}},
            {"description", "node/python 需要先安装的包名（可带版本，如 exceljs@4、python-docx==1.1.2）；deno 不需要"}}},
          {"cwd", {{"type", "string"}, {"description", "可选工作目录，脚本里的相对路径相对它解析；不传则使用应用默认目录"}}},
          {"args", {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "可选命令行参数"}}},
          {"tools",
           {{"type", "boolean"},
            {"description", "为 true 时脚本内可通过 tools.<工具名>(参数对象) 调用其他工具编排流程；默认 false"}}}}},
        {"required", njson::array()},
    });
}

std::string ToolScriptRun::compose_result(std::string_view output, std::string_view line, const fs::path& script_path) {
    std::string body = output.empty() ? std::string(line) : fmt::format("{}\n{}", output, line);
    return fmt::format("{}\nscript_path={}", body, script_path.string());
}

awaitable<RuntimeProbe> ToolScriptRun::probe_now() const {
    {
        std::shared_lock lock(cell_->mu);
        if (cell_->probe) co_return *cell_->probe;
    }
    RuntimeProbe found;
    try {
        found = co_await detect_or_kept();
    } catch (const SandboxUnavailable& e) {
        // Its checks could not run: nothing is stored, the next call probes again.
        fail(e.what());
    }
    cell_->store(found);
    co_return found;
}

awaitable<std::string> ToolScriptRun::call(Args args, kiln_agent::ToolContext& ctx) const {
    require_run_context(ctx);
    const RunContextRef run = *ctx.values.get<RunContextRef>();
    if (!args.internal_call_id) fail("internal_call_id of the tool call is missing");
    const std::string call_id = *args.internal_call_id;

    const std::string code(utf8_util::trim(args.code ? std::string_view(*args.code) : std::string_view()));
    const std::string path_text(utf8_util::trim(args.script_path ? std::string_view(*args.script_path) : std::string_view()));
    std::string source;
    std::optional<fs::path> stored;
    if (path_text.empty() && !code.empty()) {
        source = *args.code;
    } else if (path_text.empty()) {
        fail("code or script_path is required");
    } else if (!code.empty()) {
        fail("pass either code or script_path, not both");
    } else {
        stored = fs::path(path_text);
        // Judged by the file it opened, as the file tools read: never the key store or the database.
        auto error = co_await runtime::blocking([&]() -> std::string {
            std::error_code ec;
            if (fs::is_directory(*stored, ec)) return std::error_code(EISDIR, std::generic_category()).message();
            std::string why;
            auto text = GuardedFile::read_all(*stored, why);
            if (!text) return why;
            source = std::move(*text);
            return {};
        });
        if (!error.empty()) fail(fmt::format("failed to read script {}: {}", stored->string(), error));
    }

    if (args.cwd) {
        // A working folder the model names meets the file tools' guard first.
        if (auto cwd = utf8_util::trim(*args.cwd); !cwd.empty()) PathGuard::ensure_readable(std::string(cwd));
    }

    const CancelToken run_token = run->cancel;
    auto call_token = p_.sessions->get_tool_cancel(run->req_id, run->run_id, call_id);
    // The run may file the call's token just after the call has started.
    for (int i = 0; !call_token && i < 25; ++i) {
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        co_await pause.async_wait(asio::use_awaitable);
        call_token = p_.sessions->get_tool_cancel(run->req_id, run->run_id, call_id);
    }
    if (!call_token) {
        fail(fmt::format("tool cancel not found: req_id={} run_id={} call_id={}", run->req_id, run->run_id, call_id));
    }

    const RuntimeProbe probe = co_await probe_now();
    ScriptRuntime runtime = ScriptRuntime::Js;
    if (args.runtime) runtime = *args.runtime;
    else runtime = RuntimeProbe::available(probe, script_prepare::managed_deno_installed()).front();

    const njson confirm = {{"tools", args.tools},   {"code", source},       {"cwd", opt(args.cwd)},
                           {"title", opt(args.title)}, {"args", opt(args.args)}, {"deps", opt(args.deps)},
                           {"script_path", opt(args.script_path)},
                           {"runtime", std::string(script_runtime_name(runtime))}};
    co_await p_.conflicts->confirm_before_execute(*run, call_id, std::string(kName), json::Value(confirm));

    auto buffer = std::make_shared<OutputBuffer>(kOutputCap);
    const ChunkCallback sink = p_.chunks->build_shell_chunk_callback(run, call_id, std::string(kName), buffer);

    fs::path script_dir;
    try {
        script_dir = co_await p_.files->ensure_dir_for_req(run->req_id, std::string(ChatFileStore::kScripts));
    } catch (const std::exception& e) {
        fail(failure_text(e));
    }

    fs::path script_path;
    std::string line;
    if (runtime == ScriptRuntime::Js) {
        if (args.tools) fail("runtime=js does not support tools=true");
        if (stored) script_path = *stored;
        else script_path = co_await script_prepare::write_script(script_dir, ScriptRuntime::Js, source);
        line = co_await js_runtime::execute(source, args.cwd, args.args, sink, *call_token, run_token, limit_);
    } else {
        line = co_await run_child(args, runtime, run, call_id, source, stored, script_dir, sink, *call_token,
                                  script_path);
    }

    std::string output;
    {
        std::lock_guard lock(buffer->mu);
        output = std::string(buffer->kept());
    }
    std::string result = compose_result(output, line, script_path);
    p_.done->push_tool_call_done_event(*run, call_id, result);
    publish_items(ctx, {WrapItem::wrap_item(std::nullopt, result)});
    co_return result;
}

awaitable<std::string> ToolScriptRun::run_child(const Args& args, ScriptRuntime runtime, const RunContextRef& run,
                                                const std::string& call_id, const std::string& source,
                                                const std::optional<fs::path>& stored, const fs::path& script_dir,
                                                const ChunkCallback& sink, const CancelToken& call_token,
                                                fs::path& script_path) const {
    std::vector<std::string> specs;
    if (runtime != ScriptRuntime::Deno) {
        for (const auto& d : args.deps.value_or(std::vector<std::string>{})) {
            auto t = utf8_util::trim(d);
            if (!t.empty()) specs.emplace_back(t);
        }
    }
    // The token is revoked on every way out of the run.
    struct Revoke {
        const ToolBridge& bridge;
        std::optional<std::string> token;
        ~Revoke() {
            if (token) bridge.revoke(*token);
        }
    } bridge_token{*p_.bridge, std::nullopt};
    std::string text = source;
    if (args.tools) {
        bridge_token.token = p_.bridge->issue(run, sink);
        text = BridgePrelude::wrap(runtime, source);
    }

    script_prepare::PrepareInput in{RuntimeProbe{}, std::move(text), stored, script_dir, std::move(specs), sink};
    {
        std::shared_lock lock(cell_->mu);
        if (cell_->probe) in.probe = *cell_->probe;
    }
    std::optional<script_prepare::Prepared> prepared;
    if (runtime == ScriptRuntime::Deno) prepared = co_await script_prepare::prepare_deno(*p_.installer, std::move(in));
    else if (runtime == ScriptRuntime::Node) prepared = co_await script_prepare::prepare_node(std::move(in));
    else prepared = co_await script_prepare::prepare_python(std::move(in));
    script_path = prepared->script_path;
    ExecCommand cmd = std::move(prepared->command);

    if (bridge_token.token) {
        std::string url;
        try {
            url = p_.bridge->endpoint();
        } catch (const std::exception&) {
            fail("tool bridge endpoint is not configured");
        }
        cmd.env.emplace_back("VELMORA_TOOL_BRIDGE_URL", std::move(url));
        cmd.env.emplace_back("VELMORA_TOOL_BRIDGE_TOKEN", *bridge_token.token);
    }
    if (runtime != ScriptRuntime::Python) {
        // Deno's and Node's fetch must reach the loopback bridge directly.
        for (const char* name : {"NO_PROXY", "no_proxy"}) {
            const char* v = std::getenv(name);
            cmd.env.emplace_back(name, script_prepare::no_proxy_with_loopback(v ? v : ""));
        }
    }
    for (const auto& a : args.args.value_or(std::vector<std::string>{})) cmd.args.push_back(a);
    if (args.cwd) {
        if (auto cwd = utf8_util::trim(*args.cwd); !cwd.empty()) cmd.work_dir = std::string(*args.cwd);
    }
    spdlog::info("[ai] 启动脚本 req_id={} call_id={} runtime={} tools={} script={}", run->req_id, call_id,
                 script_runtime_name(runtime), args.tools, script_path.string());

    std::optional<ChildProcess> child;
    try {
        // The chat's own script folder, which holds the scripts of its earlier
        // requests too; a folder named by the model's path is never shown.
        child.emplace(script_prepare::start_hidden(cmd, {script_dir}));
    } catch (const std::exception& e) {
        fail(fmt::format("failed to start {}: {}", script_runtime_name(runtime), start_failure_cause(e)));
    }

    enum class End { Exited, Cancelled, Killed };
    End end = End::Exited;
    const CancelToken run_token = run->cancel;
    const auto limit = limit_;
    auto watch = [&]() -> awaitable<void> {
        if (!call_token.is_cancelled() && !run_token.is_cancelled()) {
            co_await (call_token.wait() || run_token.wait() || child->wait_exit_within(limit));
        }
        if (call_token.is_cancelled() || run_token.is_cancelled()) end = End::Cancelled;
        else if (!co_await child->wait_exit_within(std::chrono::milliseconds(0))) end = End::Killed;
        if (end != End::Exited) {
            child->kill_group();
            co_await child->async_wait_exit(co_await asio::this_coro::executor);
        }
    };
    co_await script_prepare::pump_until_drained(*child, sink, watch());

    if (end == End::Cancelled) co_return "exit_code=cancelled";
    if (end == End::Killed) {
        co_return fmt::format("exit_code=killed\nthe script did not finish within {}s and was terminated",
                              std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    }
    std::optional<std::int32_t> code;
    try {
        code = child->reap();
    } catch (const std::exception& e) {
        co_return fmt::format("exit_code=error\nfailed while waiting for the script to exit: {}", e.what());
    }
    if (!code) co_return fmt::format("exit_code=signal runtime={}", script_runtime_name(runtime));
    co_return fmt::format("exit_code={} runtime={}", *code, script_runtime_name(runtime));
}

kiln_agent::DynamicTool ToolScriptRun::as_kiln_tool(DonePushRef done) const {
    return ToolBaseOutWrap::wrap(*this, schema_once([this] { return parameters(); }), kBudget, std::move(done),
                                 long_running());
}

awaitable<void> ToolScriptRun::start() {
    p_.manager->register_tool(std::make_shared<ToolScriptRun>(*this));
    // On a strand of its own: the search of the path and the version runs
    // would otherwise hold the start-up's thread between their waits.
    asio::co_spawn(asio::make_strand(runtime::io()), detect_into(cell_), asio::detached);
    co_return;
}

VELMORA_COMPONENT(ToolScriptRun, 200, [](AppRegistry& app) {
    ToolScriptRun::Parts p;
    p.bridge = app.require<ToolBridge>();
    p.manager = app.require<ToolManager>();
    p.installer = app.require<ToolInstaller>();
    p.files = app.require<ChatFileStore>();
    p.done = app.require<ToolCallDonePush>();
    p.chunks = app.require<ToolCallChunkPush>();
    p.conflicts = app.require<ToolConflictManager>();
    p.sessions = app.require<ChatSessionCacheManager>();
    return std::make_shared<ToolScriptRun>(std::move(p));
});

}  // namespace velmora
