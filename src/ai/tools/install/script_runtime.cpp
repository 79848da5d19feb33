#include "ai/tools/install/script_runtime.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "core/error.hpp"
#include "core/json/codec_impl.hpp"
#include "core/process_util.hpp"
#include "core/utf8_util.hpp"

VELMORA_JSON_IMPL(velmora::ScriptRuntime);

namespace velmora {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::string_view script_runtime_name(ScriptRuntime runtime) {
    switch (runtime) {
    case ScriptRuntime::Deno: return "deno";
    case ScriptRuntime::Node: return "node";
    case ScriptRuntime::Python: return "python";
    case ScriptRuntime::Js: return "js";
    }
    return "js";
}

std::optional<fs::path> RuntimeProbe::find(const std::vector<std::string>& windows_names,
                                           const std::vector<std::string>& names) {
#ifdef _WIN32
    const auto& candidates = windows_names;
    constexpr char kSeparator = ';';
#else
    const auto& candidates = names;
    constexpr char kSeparator = ':';
#endif
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest(path);
    for (;;) {
        const auto end = rest.find(kSeparator);
        const fs::path dir(rest.substr(0, end));
        for (const auto& name : candidates) {
            auto full = dir / name;
            std::error_code ec;
            if (fs::is_regular_file(full, ec)) return full;
        }
        if (end == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(end + 1);
    }
}

asio::awaitable<std::optional<fs::path>> RuntimeProbe::verified(std::optional<fs::path> path,
                                                                std::vector<std::string> args,
                                                                std::optional<std::string> prefix,
                                                                std::chrono::milliseconds limit) {
    if (!path) co_return std::nullopt;
    process_util::ChildRun run;
    bool failed = false;
    try {
        run = co_await process_util::run_child(*path, std::move(args), limit);
    } catch (const Error&) {
        failed = true;  // it cannot be started
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;  // the caller went away
        failed = true;
    }
    if (failed) co_return std::nullopt;
    if (run.timed_out || run.exit_code != 0) co_return std::nullopt;
    if (prefix) {
        const std::string text = utf8_util::to_lossy(run.out);
        std::string_view rest(text);
        while (!rest.empty()) {
            const auto step = utf8_util::decode_at(rest, 0);
            if (!utf8_util::is_white_space(step.cp)) break;
            rest.remove_prefix(step.len);
        }
        if (!rest.starts_with(*prefix)) co_return std::nullopt;
    }
    co_return path;
}

namespace {

std::string shown(const std::optional<fs::path>& path) { return path ? utf8_util::to_lossy(path->string()) : "-"; }

// The candidates are built outside the coroutine below: braced lists of
// texts inside a coroutine miscompile with GCC 12.
enum class Wanted { Deno, Node, Npm, Python };

std::optional<fs::path> candidate(Wanted wanted) {
    switch (wanted) {
    case Wanted::Deno: return RuntimeProbe::find({"deno.exe"}, {"deno"});
    case Wanted::Node: return RuntimeProbe::find({"node.exe"}, {"node"});
    case Wanted::Npm: return RuntimeProbe::find({"npm.cmd"}, {"npm"});
    case Wanted::Python: return RuntimeProbe::find({"python3.exe", "python.exe"}, {"python3", "python"});
    }
    return std::nullopt;
}

std::vector<std::string> version_args() { return std::vector<std::string>(1, "--version"); }

}  // namespace

asio::awaitable<RuntimeProbe> RuntimeProbe::detect() {
    RuntimeProbe probe;
    probe.deno = co_await verified(candidate(Wanted::Deno), version_args(), std::nullopt);
    probe.node = co_await verified(candidate(Wanted::Node), version_args(), std::nullopt);
    if (probe.node) probe.npm = co_await verified(candidate(Wanted::Npm), version_args(), std::nullopt);
    probe.python = co_await verified(candidate(Wanted::Python), version_args(), std::string("Python 3"));
    spdlog::info("[ai] 本机运行时探测 deno={} node={} npm={} python={}", shown(probe.deno), shown(probe.node),
                 shown(probe.npm), shown(probe.python));
    co_return probe;
}

std::vector<ScriptRuntime> RuntimeProbe::available(const RuntimeProbe& probe, bool managed_deno) {
    std::vector<ScriptRuntime> out;
    if (managed_deno || probe.deno) out.push_back(ScriptRuntime::Deno);
    if (probe.node && probe.npm) out.push_back(ScriptRuntime::Node);
    if (probe.python) out.push_back(ScriptRuntime::Python);
    out.push_back(ScriptRuntime::Js);
    return out;
}

}  // namespace velmora
