#include "ai/tools/install/helper_run.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <optional>

#include "ai/tools/install/tool_installer.hpp"
#include "core/error.hpp"
#include "core/held_dir.hpp"
#include "core/race.hpp"
#include "platform/module/shell/child_process.hpp"
#include "sandbox/sandbox.hpp"

namespace velmora::helper_run {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace velmora::race_ops;

namespace {

// Where `path` leads, links on the way resolved: the sandbox shows a folder by
// the kernel's name of it, reached with no link followed.
fs::path real(const fs::path& path) {
    std::error_code ec;
    const fs::path out = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : out;
}

// `path` lies strictly below `dir` (both lexically normal and absolute).
bool below(const fs::path& path, const fs::path& dir) {
    const fs::path rel = path.lexically_relative(dir);
    return !rel.empty() && rel != "." && *rel.begin() != "..";
}

SandboxSpec helper_sandbox(const std::vector<fs::path>& writable) {
    SandboxSpec spec = assistant_sandbox(SandboxKind::Command);
    for (const auto& folder : writable) {
        const fs::path at = real(folder);
        for (const auto& held : spec.held) {
            const auto now = held.dir->now();
            if (now && below(at, *now)) {
                spec.shown.push_back(at.string());
                break;
            }
        }
    }
    try {
        // The installed converters and their templates.
        const fs::path tools = real(ToolInstaller::data_dir() / "tools");
        std::error_code ec;
        if (fs::is_directory(tools, ec)) spec.shown_read_only.push_back(tools.string());
    } catch (const std::exception&) {
        // No data directory (a part tried alone): nothing of it to show.
    }
    return spec;
}

}  // namespace

asio::awaitable<process_util::ChildRun> run(fs::path program, std::vector<std::string> args,
                                            std::chrono::milliseconds deadline, process_util::ChildOptions options,
                                            std::vector<fs::path> writable) {
    ExecCommand cmd;
    cmd.program = program.string();
    cmd.args = std::move(args);
    cmd.env = std::move(options.env);
    if (options.work_dir) cmd.work_dir = options.work_dir->string();
    cmd.inherit = ExecCommand::Inherit::Assistant;
    std::optional<ChildProcess> child;
    std::optional<std::string> failure;
    bool no_sandbox = false;
    try {
        child.emplace(ChildProcess::spawn_hidden(cmd, helper_sandbox(writable)));
    } catch (const SandboxUnavailable& e) {
        failure = start_failure_cause(e);
        no_sandbox = true;
    } catch (const std::exception& e) {
        failure = start_failure_cause(e);
    }
    if (failure) {
        std::string text = fmt::format("cannot start {}: {}", cmd.program, *failure);
        if (no_sandbox) throw SandboxUnavailable(text);
        throw Error(text);
    }

    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor out(ex, child->take_stdout());
    asio::posix::stream_descriptor err(ex, child->take_stderr());
    process_util::Captured out_text{{}, options.max_output};
    process_util::Captured err_text{{}, options.max_output};
    bool exited = false;
    auto watch = [&]() -> asio::awaitable<void> {
        exited = co_await child->wait_exit_within(deadline);
        // What it left running goes with it, and with that the last holder of its output.
        child->kill_group();
    };
    // A cancelled caller leaves here; the child's group dies with `child`.
    co_await (process_util::drain(out, out_text) && process_util::drain(err, err_text) && watch());

    process_util::ChildRun ran;
    ran.timed_out = !exited;
    ran.exit_code = child->reap().value_or(-1);
    ran.truncated = out_text.cut || err_text.cut;
    ran.out = std::move(out_text.text);
    ran.err = std::move(err_text.text);
    co_return ran;
}

}  // namespace velmora::helper_run
