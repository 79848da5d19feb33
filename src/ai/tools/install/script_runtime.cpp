/*
 * Finds Deno, Node, npm and Python on PATH, proves each candidate by running it with --version in
 * the command sandbox, and turns the result into the list of runtimes a script may use. detect
 * runs the programs on each call; detect_kept first compares a fingerprint of the candidates with
 * the one stored in a JSON file and runs them only when the two differ. A SandboxUnavailable or a
 * cancelled call passes up through both, so a probe that settled nothing is not stored.
 */
#include "core/data_dir.hpp"
#include "ai/tools/install/script_runtime.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "ai/tools/install/helper_run.hpp"
#include "core/error.hpp"
#include "core/file_io.hpp"
#include "core/json/codec_impl.hpp"
#include "core/process_util.hpp"
#include "core/utf8_util.hpp"
#include "sandbox/sandbox.hpp"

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
    // Reached only by a value that is none of the four enumerators.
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
        // With no separator left, end is npos and substr takes all of the rest, so the last folder
        // is searched before the loop returns. "/a:/b" gives "/a", then "/b". An empty piece makes
        // the joined path the bare name, looked up from the working folder.
        const auto end = rest.find(kSeparator);
        const fs::path dir(rest.substr(0, end));
        for (const auto& name : candidates) {
            auto full = dir / name;
            // The error code keeps an unreadable or missing folder from throwing; it counts as a
            // miss and the search goes on.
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
    // The two rethrown cases say nothing about the program. Turned into nullopt, they would let
    // detect_kept store it as absent, and an unchanged fingerprint would keep it absent on later
    // starts.
    try {
        // Found on PATH, where the model may have written a program of that
        // name: run in a command's sandbox, as the model's own commands are.
        run = co_await helper_run::run(*path, std::move(args), limit);
    } catch (const SandboxUnavailable&) {
        throw;  // nothing was proven either way
    } catch (const Error&) {
        failed = true;  // it cannot be started
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;  // the caller went away
        failed = true;
    }
    if (failed) co_return std::nullopt;
    // helper_run::run reports -1 when the child gave no exit code, so that case fails here as
    // well.
    if (run.timed_out || run.exit_code != 0) co_return std::nullopt;
    if (prefix) {
        // Only standard output is looked at. White space is dropped one code point at a time, by
        // its length in bytes. With the prefix "Python 3", a line break followed by "Python 3.x"
        // passes and "Python 2.x" is refused.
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
    // Folder order comes before name order: a python in an earlier folder wins over a python3 in a
    // later one.
    case Wanted::Python: return RuntimeProbe::find({"python3.exe", "python.exe"}, {"python3", "python"});
    }
    return std::nullopt;
}

std::vector<std::string> version_args() { return std::vector<std::string>(1, "--version"); }

void log_probe(const RuntimeProbe& probe) {
    spdlog::info("[ai] 本机运行时探测 deno={} node={} npm={} python={}", shown(probe.deno), shown(probe.node),
                 shown(probe.npm), shown(probe.python));
}

// Widened before the multiplication. 2 s and 5 ns give 2000000005.
std::int64_t nanoseconds(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

nlohmann::json path_json(const std::optional<fs::path>& path) {
    return path ? nlohmann::json(path->string()) : nlohmann::json(nullptr);
}

// Reads back what path_json wrote: null, a missing key and a value that is not text all mean
// absent.
std::optional<fs::path> path_of(const nlohmann::json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return fs::path(it->get<std::string>());
}

// The probe kept in `file` for these programs; nothing when none is, or it was kept for others.
std::optional<RuntimeProbe> read_kept(const fs::path& file, const std::string& programs) {
    std::string text;
    try {
        text = read_whole_file(file);
    } catch (const std::exception&) {
        return std::nullopt;  // none kept yet, or unreadable: probe afresh
    }
    // With exceptions off, malformed text comes back as a discarded value, which is not an object,
    // so a damaged file is treated like a missing one. A missing "programs" key reads as empty
    // text, which equals no fingerprint.
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object() || j.value("programs", std::string()) != programs) return std::nullopt;
    RuntimeProbe kept;
    kept.deno = path_of(j, "deno");
    kept.node = path_of(j, "node");
    kept.npm = path_of(j, "npm");
    kept.python = path_of(j, "python");
    return kept;
}

void keep(const fs::path& file, const std::string& programs, const RuntimeProbe& probe) {
    const nlohmann::json j = {{"programs", programs},          {"deno", path_json(probe.deno)},
                              {"node", path_json(probe.node)}, {"npm", path_json(probe.npm)},
                              {"python", path_json(probe.python)}};
    // Nothing thrown in here leaves keep: the probe is already in hand, and an unwritten file only
    // costs the next start a new run.
    try {
        // Taken when the start began: where the data directory is by now, never made again at its old path.
        const fs::path at = data_dir::reach(file);
        std::error_code ec;
        fs::create_directories(at.parent_path(), ec);
        write_file_replace(at, j.dump());
    } catch (const std::exception& e) {
        spdlog::warn("[ai] 本机运行时探测结果保存失败 path={} error={}", file.string(), e.what());
    }
}

asio::awaitable<RuntimeProbe> probe_programs() {
    RuntimeProbe probe;
    // The checks run one after another, so four programs that hang take about 20 seconds at the
    // default limit.
    probe.deno = co_await RuntimeProbe::verified(candidate(Wanted::Deno), version_args(), std::nullopt);
    probe.node = co_await RuntimeProbe::verified(candidate(Wanted::Node), version_args(), std::nullopt);
    // npm is not run unless Node passed, since available needs both.
    if (probe.node) probe.npm = co_await RuntimeProbe::verified(candidate(Wanted::Npm), version_args(), std::nullopt);
    // The name python may belong to version 2, so here the exit code alone is not enough.
    probe.python = co_await RuntimeProbe::verified(candidate(Wanted::Python), version_args(), std::string("Python 3"));
    co_return probe;
}

}  // namespace

asio::awaitable<RuntimeProbe> RuntimeProbe::detect() {
    RuntimeProbe probe = co_await probe_programs();
    log_probe(probe);
    co_return probe;
}

std::string RuntimeProbe::fingerprint() {
    nlohmann::json out = nlohmann::json::array();
    // The fixed order gives the same text for the same programs, which lets read_kept compare by
    // plain equality. An absent program is entered with a null path, so its later arrival changes
    // the text.
    for (Wanted wanted : {Wanted::Deno, Wanted::Node, Wanted::Npm, Wanted::Python}) {
        const auto path = candidate(wanted);
        nlohmann::json entry = {{"path", path_json(path)}};
        // npm is a link to a script: the file it leads to is the one that changes.
        struct stat st {};
        if (path && ::stat(path->c_str(), &st) == 0) {
            std::error_code ec;
            entry["target"] = fs::canonical(*path, ec).string();
            entry["size"] = static_cast<std::int64_t>(st.st_size);
            entry["mtime"] = nanoseconds(st.st_mtim);
            // ctime moves on when a file is changed even if its size and mtime are set back.
            entry["ctime"] = nanoseconds(st.st_ctim);
        }
        out.push_back(std::move(entry));
    }
    return out.dump();
}

asio::awaitable<RuntimeProbe> RuntimeProbe::detect_kept(fs::path file) {
    // Taken before the programs run: one replaced during the probe no longer matches the stored
    // text, and the next start probes again.
    const std::string programs = fingerprint();
    if (auto kept = read_kept(file, programs)) {
        log_probe(*kept);
        co_return *kept;
    }
    RuntimeProbe probe = co_await probe_programs();
    keep(file, programs, probe);
    log_probe(probe);
    co_return probe;
}

std::vector<ScriptRuntime> RuntimeProbe::available(const RuntimeProbe& probe, bool managed_deno) {
    std::vector<ScriptRuntime> out;
    if (managed_deno || probe.deno) out.push_back(ScriptRuntime::Deno);
    // npm is empty both when it was not found and when it failed its check; Node is then left out.
    if (probe.node && probe.npm) out.push_back(ScriptRuntime::Node);
    if (probe.python) out.push_back(ScriptRuntime::Python);
    out.push_back(ScriptRuntime::Js);
    return out;
}

}  // namespace velmora
