/*
 * Decides what a stdio row really launches. resolve takes the launcher's name out of the command
 * and looks it up on the PATH; on a miss it hands the row to one of two rewrites. A rewrite awaits
 * the installer for the executable, decodes the row's args and env from JSON text, builds the new
 * argument list and folder variables, and stores all of it through with_launch. A row with another
 * transport or another launcher comes back as it was given.
 */
#include "ai/mcp/mcp_command_resolver.hpp"

#include <spdlog/spdlog.h>

#include "ai/tools/install/script_runtime.hpp"
#include "ai/tools/install/tool_installer.hpp"
#include "base/system/app_registry.hpp"
#include "core/entity/config_ops.hpp"
#include "core/error.hpp"
#include "core/json/codec_impl.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

namespace asio = boost::asio;

namespace {

// An absent or blank column gives an empty T. For malformed text, `what` heads the parser's
// message, so the error tells which column is at fault.
template <class T>
T read_json(const std::optional<std::string>& text, const char* what) {
    if (!text || entity::config::is_blank(*text)) return {};
    try {
        return json::from_text<T>(utf8_util::trim(*text));
    } catch (const std::exception& e) {
        throw Error(std::string(what) + ": " + detailed(e));
    }
}

std::string folder(const std::filesystem::path& data, const char* package) { return (data / "tools" / package).string(); }

}  // namespace

std::vector<std::string> parse_args(const std::optional<std::string>& text) {
    return read_json<std::vector<std::string>>(text, "args must be a JSON array of strings");
}

std::map<std::string, std::string> parse_env(const std::optional<std::string>& text) {
    return read_json<std::map<std::string, std::string>>(text, "env must be a JSON object of strings");
}

std::string_view McpCommandResolver::launcher_name(std::string_view command) {
    // Both separators are cut on every system, so "/usr/bin/npx" and "C:\tools\npx.cmd" both end
    // up as "npx".
    auto cut = command.find_last_of("/\\");
    if (cut != std::string_view::npos) command.remove_prefix(cut + 1);
    // The match is case-sensitive: "npx.CMD" keeps its ending.
    if (command.size() >= 4 && (command.ends_with(".cmd") || command.ends_with(".exe"))) command.remove_suffix(4);
    return command;
}

std::optional<std::filesystem::path> McpCommandResolver::find_on_path(const std::vector<std::string_view>& names) {
    // The same names on every system: a launcher may be spelled either way.
    const std::vector<std::string> all(names.begin(), names.end());
    return RuntimeProbe::find(all, all);
}

McpCommandResolver::Model McpCommandResolver::with_launch(Model row, const std::filesystem::path& program,
                                                          const std::vector<std::string>& args,
                                                          const std::map<std::string, std::string>& env) {
    // Args and env go back as JSON text, the form in which the stdio start reads these columns;
    // the row's other fields pass through.
    row.command = program.string();
    row.args = json::to_text(args);
    row.env = json::to_text(env);
    return row;
}

asio::awaitable<McpCommandResolver::Model> McpCommandResolver::resolve(Model row) const {
    // Transport 0 is stdio, the one kind that has a command to launch.
    if (row.transport != 0) co_return row;
    // The command is held here: the name is a view into it.
    const std::string command = row.command.value_or("");
    // A row without a command gives an empty name here, which matches neither launcher.
    auto launcher = launcher_name(utf8_util::trim(command));
    if (launcher == "npx") {
        if (find_on_path({"npx.cmd", "npx"})) co_return row;
        co_return co_await rewrite_to_deno(std::move(row));
    }
    if (launcher == "uvx") {
        if (find_on_path({"uvx.exe", "uvx"})) co_return row;
        co_return co_await rewrite_to_uv(std::move(row));
    }
    co_return row;
}

asio::awaitable<McpCommandResolver::Model> McpCommandResolver::rewrite_to_deno(Model row) const {
    auto deno = co_await installer_->ensure(ManagedRuntime::Deno);
    auto given = parse_args(row.args);
    // These flags belong to npx itself. With them gone the first entry is the package: ["-y",
    // "pkg", "/data"] leaves "pkg" in front.
    std::erase_if(given, [](const std::string& a) { return a == "-y" || a == "--yes"; });
    if (given.empty()) throw Error("npx launch requires a package name in args");
    // Deno's own options must stand before the npm: specifier, as what follows it goes to the
    // program: ["pkg", "/data"] ends as ... "npm:pkg", "/data".
    std::vector<std::string> args{"run", "--allow-all", "--quiet", "--no-lock", "--node-modules-dir=none",
                                  "npm:" + given.front()};
    args.insert(args.end(), given.begin() + 1, given.end());
    auto data = installer_->data_dir();
    auto env = parse_env(row.env);
    // Set after the row's env is read, so these two replace entries of the same name; the user's
    // other variables stay.
    env["DENO_DIR"] = folder(data, package_dirs::kDenoCache);
    env["DENO_NO_UPDATE_CHECK"] = "1";
    // Logged before the return, which moves the row away and its name with it.
    spdlog::info("[mcp] server={} 本机无 npx, 改用托管 deno 运行 npm:{}", row.name, given.front());
    co_return with_launch(std::move(row), deno, args, env);
}

asio::awaitable<McpCommandResolver::Model> McpCommandResolver::rewrite_to_uv(Model row) const {
    auto uv = co_await installer_->ensure(ManagedRuntime::Uv);
    auto given = parse_args(row.args);
    if (given.empty()) throw Error("uvx launch requires a package name in args");
    // uvx is short for `uv tool run`, so the arguments follow unchanged: ["pkg", "--x"] becomes
    // tool run pkg --x.
    std::vector<std::string> args{"tool", "run"};
    args.insert(args.end(), given.begin(), given.end());
    auto data = installer_->data_dir();
    auto env = parse_env(row.env);
    // As with Deno, these replace the row's own values. Interpreters, cache and tools stay under
    // the data directory, and "managed" has uv prefer its own Pythons to the system's.
    env["UV_PYTHON_INSTALL_DIR"] = folder(data, package_dirs::kUvPython);
    env["UV_CACHE_DIR"] = folder(data, package_dirs::kUvCache);
    env["UV_TOOL_DIR"] = folder(data, package_dirs::kUvTools);
    env["UV_PYTHON_PREFERENCE"] = "managed";
    spdlog::info("[mcp] server={} 本机无 uvx, 改用托管 uv 运行", row.name);
    co_return with_launch(std::move(row), uv, args, env);
}

VELMORA_COMPONENT(McpCommandResolver, 200, [](AppRegistry& app) {
    return std::make_shared<McpCommandResolver>(app.require<RuntimeInstaller>());
});

}  // namespace velmora
