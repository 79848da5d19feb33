#include "ai/tools/script/script_prepare.hpp"
#include "core/race.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ai/tools/install/tool_installer.hpp"
#include "base/keyed_lock.hpp"
#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "core/ai_tool_error.hpp"
#include "core/file_io.hpp"
#include "core/folder_at.hpp"
#include "core/id_factory.hpp"
#include "core/utf8_util.hpp"
#include "platform/module/shell/child_process.hpp"
#include "sandbox/sandbox.hpp"

namespace velmora::script_prepare {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using namespace velmora::race_ops;

namespace {

[[noreturn]] void fail(std::string text) { throw AiToolError::execution(std::move(text)); }

// Installs into one shared folder run one at a time in the process.
const KeyedLocks& install_locks() {
    static const KeyedLocks locks;
    return locks;
}

// Specs are argument entries of npm and pip, never their options.
void check_specs(const std::vector<std::string>& specs) {
    for (const auto& s : specs) {
        if (s.starts_with('-')) fail(fmt::format("invalid package spec: {}", s));
    }
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& s : items) {
        if (!out.empty()) out += ' ';
        out += s;
    }
    return out;
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// A folder below the data directory that a sandbox may write, opened with no
// link followed below the data directory and made when missing; "create
// {folder}: {reason}" as AiToolError on failure.
struct Folder {
    int fd = -1;
    explicit Folder(const fs::path& folder) {
        fd = folder_at::open_below(ToolInstaller::data_dir(), folder, true);
        if (fd < 0) fail(fmt::format("create {}: {}", folder.string(), errno_text(-fd)));
    }
    ~Folder() { ::close(fd); }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
};

// `bytes` as the file `name` of the folder, made beside it and renamed onto
// it: a link of that name is replaced, never followed. The reason, or none.
std::optional<std::string> write_in(const Folder& folder, const std::string& name, std::string_view bytes) {
    const auto tmp = temp_beside(name);
    const auto failed = replace_through_at(folder.fd, name.c_str(), tmp.c_str(), bytes, 0644);
    if (failed) return errno_text(failed->err);
    return std::nullopt;
}

}  // namespace

ExecCommand base_command(const fs::path& program) {
    ExecCommand cmd;
    cmd.program = program.string();
    cmd.env.emplace_back("NO_COLOR", "1");
    return cmd;
}

fs::path venv_python(const fs::path& venv) { return venv / "bin" / "python"; }

std::string package_dir_name(std::string_view spec) {
    spec = utf8_util::trim(spec);
    if (spec.starts_with('@')) {
        auto at = spec.find('@', 1);
        return std::string(at == std::string_view::npos ? spec : spec.substr(0, at));
    }
    return std::string(spec.substr(0, spec.find('@')));
}

bool managed_deno_installed() {
    try {
        std::error_code ec;
        return fs::is_regular_file(ToolInstaller::install_path(ExternalTool::Deno), ec);
    } catch (const std::exception&) {
        return false;
    }
}

std::string_view extension(ScriptRuntime runtime) {
    switch (runtime) {
        case ScriptRuntime::Deno: return "ts";
        case ScriptRuntime::Node: return "mjs";
        case ScriptRuntime::Python: return "py";
        case ScriptRuntime::Js: return "js";
    }
    return "js";
}

bool inside(const fs::path& folder, const fs::path& path) {
    const fs::path a = folder.lexically_normal();
    const fs::path b = path.lexically_normal();
    auto ia = a.begin(), ib = b.begin();
    for (; ia != a.end(); ++ia, ++ib) {
        if (ia->empty() && std::next(ia) == a.end()) break;  // a trailing separator
        if (ib == b.end() || *ia != *ib) return false;
    }
    return true;
}

std::string no_proxy_with_loopback(std::string_view value) {
    value = utf8_util::trim(value);
    if (value.empty()) return "127.0.0.1,localhost";
    return fmt::format("{},127.0.0.1,localhost", value);
}

awaitable<fs::path> write_script(fs::path folder, ScriptRuntime runtime, std::string text) {
    const std::string name = fmt::format("{}.{}", id_factory::uuid(), extension(runtime));
    fs::path path = folder / name;
    auto failure = co_await runtime::blocking([&]() -> std::optional<std::string> {
        const Folder dir(folder);
        if (auto why = write_in(dir, name, text)) return fmt::format("failed to write script file {}: {}", path.string(), *why);
        return std::nullopt;
    });
    if (failure) fail(std::move(*failure));
    co_return path;
}

awaitable<void> pump(asio::posix::stream_descriptor& stream, const ChunkCallback& sink) {
    std::string buffer(8192, '\0');
    for (;;) {
        boost::system::error_code ec;
        auto n = co_await stream.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof) co_return;
        if (ec) {
            spdlog::warn("[ai] 读取脚本输出失败: {}", ec.message());
            co_return;
        }
        if (n == 0) continue;
        co_await sink(buffer.substr(0, n));
    }
}

awaitable<void> pump_until_drained(ChildProcess& child, const ChunkCallback& sink, awaitable<void> watch) {
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor out(ex, child.take_stdout());
    asio::posix::stream_descriptor err(ex, child.take_stderr());
    CancelToken drained;
    auto pumps = [&]() -> awaitable<void> {
        co_await (pump(out, sink) && pump(err, sink));
        drained.cancel();
    };
    auto supervise = [&]() -> awaitable<void> {
        co_await std::move(watch);
        if (drained.is_cancelled()) co_return;
        asio::steady_timer limit(ex, kDrainLimit);
        co_await (drained.wait() || limit.async_wait(asio::use_awaitable));
        // Whatever the child left behind holding its output goes with its group.
        if (!drained.is_cancelled()) child.kill_group();
    };
    co_await (pumps() && supervise());
}

ChildProcess start_hidden(const ExecCommand& command, const std::vector<fs::path>& also) {
    return ChildProcess::spawn_hidden(command, ToolInstaller::hiding_sandbox(SandboxKind::Command, also));
}

awaitable<void> run_install(ExecCommand command, std::string label, ChunkCallback sink,
                            std::chrono::milliseconds limit) {
    std::optional<ChildProcess> child;
    try {
        child.emplace(start_hidden(command));
    } catch (const std::exception& e) {
        fail(fmt::format("failed to start {}: {}", label, start_failure_cause(e)));
    }
    bool exited = false;
    auto watch = [&]() -> awaitable<void> {
        exited = co_await child->wait_exit_within(limit);
        if (!exited) child->kill_group();
    };
    co_await pump_until_drained(*child, sink, watch());
    if (!exited) fail(fmt::format("{} did not finish within {}s", label, std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    std::optional<std::int32_t> code;
    try {
        code = child->reap();
    } catch (const std::exception& e) {
        fail(fmt::format("{} failed: {}", label, e.what()));
    }
    if (!code || *code != 0) fail(fmt::format("{} exit code {}", label, code ? *code : -1));
}

awaitable<Prepared> prepare_deno(const ToolInstaller& installer, PrepareInput in) {
    fs::path program;
    if (in.probe.deno) program = *in.probe.deno;
    else program = co_await installer.ensure(ExternalTool::Deno);
    const fs::path cache = ToolInstaller::package_dir(package_dirs::kDenoCache);
    fs::path script;
    if (in.existing) script = *in.existing;
    else script = co_await write_script(in.script_dir, ScriptRuntime::Deno, std::move(in.text));
    ExecCommand cmd = base_command(program);
    cmd.args = {"run", "--allow-all", "--quiet", "--no-lock", "--node-modules-dir=none"};
    cmd.env.emplace_back("DENO_DIR", cache.string());
    cmd.env.emplace_back("DENO_NO_UPDATE_CHECK", "1");
    cmd.args.push_back(script.string());
    co_return Prepared{std::move(cmd), std::move(script)};
}

awaitable<Prepared> prepare_node(PrepareInput in) {
    if (!in.probe.node || !in.probe.npm) fail("no usable node/npm on this machine; use runtime=deno or python");
    check_specs(in.specs);
    const fs::path deps = ToolInstaller::package_dir(package_dirs::kNodeDeps);
    if (in.existing && !inside(deps, *in.existing)) {
        fail(fmt::format("runtime=node 只能重跑本工具生成的脚本(在 {} 下), 别处的脚本解析不到已安装的依赖: {}。"
                         "首次生成改用 code 参数让工具自己落盘, 需要的包写进 deps, 之后再用返回的 script_path 重跑; "
                         "不要自己 npm install",
                         (deps / "scripts").string(), in.existing->string()));
    }
    auto guard = co_await install_locks().lock(deps.string());
    auto missing = co_await runtime::blocking([&]() -> std::vector<std::string> {
        const Folder dir(deps);
        // A link of that name (made from inside a sandbox) is replaced by the file, not followed.
        struct stat st {};
        if (::fstatat(dir.fd, "package.json", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            if (auto why = write_in(dir, "package.json", kPackageJson)) {
                fail(fmt::format("failed to write {}: {}", (deps / "package.json").string(), *why));
            }
        }
        std::vector<std::string> out;
        for (const auto& spec : in.specs) {
            const int got = folder_at::open_in_below(dir.fd, "node_modules/" + package_dir_name(spec), O_PATH | O_DIRECTORY);
            if (got < 0) out.push_back(spec);
            else ::close(got);
        }
        return out;
    });
    if (!missing.empty()) {
        co_await in.sink(fmt::format("[deps] npm install {}\n", joined(missing)));
        ExecCommand npm = base_command(*in.probe.npm);
        npm.work_dir = deps.string();
        // The update notice ignores the log level and would reach the model's output.
        npm.args = {"install", "--no-audit", "--no-fund", "--no-update-notifier", "--loglevel=error", "--no-package-lock"};
        npm.args.insert(npm.args.end(), missing.begin(), missing.end());
        co_await run_install(std::move(npm), "npm install", in.sink);
    }
    guard.reset();
    fs::path script;
    if (in.existing) script = *in.existing;
    else script = co_await write_script(deps / "scripts", ScriptRuntime::Node, std::move(in.text));
    ExecCommand cmd = base_command(*in.probe.node);
    cmd.args.push_back(script.string());
    co_return Prepared{std::move(cmd), std::move(script)};
}

awaitable<Prepared> prepare_python(PrepareInput in) {
    if (!in.probe.python) fail("no usable Python 3 on this machine; use runtime=deno or node");
    check_specs(in.specs);
    const fs::path venv = ToolInstaller::package_dir(package_dirs::kPythonVenv);
    const fs::path python = venv_python(venv);
    auto guard = co_await install_locks().lock(venv.string());
    std::error_code ec;
    if (!fs::is_regular_file(python, ec)) {
        // Made out here: the installer sees only what already exists of the data directory.
        {
            const Folder made(venv);
        }
        co_await in.sink("[deps] python -m venv\n");
        ExecCommand make = base_command(*in.probe.python);
        make.args = {"-m", "venv", venv.string()};
        co_await run_install(std::move(make), "python -m venv", in.sink);
    }
    if (!in.specs.empty()) {
        co_await in.sink(fmt::format("[deps] pip install {}\n", joined(in.specs)));
        ExecCommand pip = base_command(python);
        pip.env.emplace_back("PIP_DISABLE_PIP_VERSION_CHECK", "1");
        pip.args = {"-m", "pip", "install", "--quiet"};
        pip.args.insert(pip.args.end(), in.specs.begin(), in.specs.end());
        co_await run_install(std::move(pip), "pip install", in.sink);
    }
    guard.reset();
    fs::path script;
    if (in.existing) script = *in.existing;
    else script = co_await write_script(in.script_dir, ScriptRuntime::Python, std::move(in.text));
    ExecCommand cmd = base_command(python);
    cmd.env.emplace_back("PYTHONIOENCODING", "utf-8");
    cmd.env.emplace_back("PYTHONUNBUFFERED", "1");
    cmd.args.push_back(script.string());
    co_return Prepared{std::move(cmd), std::move(script)};
}

}  // namespace velmora::script_prepare
