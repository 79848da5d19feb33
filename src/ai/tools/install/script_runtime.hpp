// Script runtimes found on this machine outside the program: Deno, Node with
// npm and Python 3, each proven by running it once; and the list of runtimes
// a script may use, the in-process JavaScript engine always among them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"

namespace velmora {

enum class ScriptRuntime : std::uint8_t { Deno, Node, Python, Js };
VELMORA_JSON_ENUM(ScriptRuntime, Deno, Node, Python, Js)
VELMORA_JSON_ENUM_OPTIONS(ScriptRuntime, o) { o.as_string(json::NameStyle::Lower); }

// "deno", "node", "python", "js".
std::string_view script_runtime_name(ScriptRuntime runtime);

struct RuntimeProbe {
    std::optional<std::filesystem::path> deno;
    std::optional<std::filesystem::path> node;
    std::optional<std::filesystem::path> npm;
    std::optional<std::filesystem::path> python;

    // How long a version check may take before the program is killed.
    static constexpr std::chrono::seconds kCheckLimit{5};

    // Finds and checks each runtime in turn, then logs
    // "[ai] 本机运行时探测 deno={} node={} npm={} python={}" ("-" for absent).
    static boost::asio::awaitable<RuntimeProbe> detect();
    // The first regular file among PATH's folders (in order), trying the
    // names in order in each folder; the Windows names only on Windows. The
    // joined path is returned as it is (a relative folder gives a relative path).
    static std::optional<std::filesystem::path> find(const std::vector<std::string>& windows_names,
                                                     const std::vector<std::string>& names);
    // The path when the program, run with `args` (standard input empty) in a
    // command's sandbox as `helper_run::run` runs it, exits with code 0
    // within `limit` and, when `prefix` is given, its standard output after
    // leading white space starts with it. A program still running at the
    // limit is killed. Throws `SandboxUnavailable` when the sandbox cannot be
    // made: nothing is settled, and `detect` and `detect_kept` throw it on,
    // keeping nothing.
    static boost::asio::awaitable<std::optional<std::filesystem::path>> verified(
        std::optional<std::filesystem::path> path, std::vector<std::string> args, std::optional<std::string> prefix,
        std::chrono::milliseconds limit = kCheckLimit);
    // The programs `detect` would run, as found on PATH now: each candidate's
    // path with the size and change times of the file it leads to (JSON text).
    static std::string fingerprint();
    // The probe kept in `file` when the programs' fingerprint is unchanged,
    // with nothing run; otherwise `detect`, kept in `file` for the next start
    // (a file that cannot be written is only logged). Blocks on the file.
    static boost::asio::awaitable<RuntimeProbe> detect_kept(std::filesystem::path file);
    // Deno (managed one installed, or found), Node (node and npm), Python,
    // then Js always, in that order.
    static std::vector<ScriptRuntime> available(const RuntimeProbe& probe, bool managed_deno);
};

}  // namespace velmora
