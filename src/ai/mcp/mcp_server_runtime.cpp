/*
 * Makes the live link to an MCP server out of its row. start calls connect, which races
 * connect_inner against a timer; connect_inner opens a stdio or HTTP session, shakes hands, lists
 * the tools and prompts, and moves the session into the runtime it returns. judged has to see a
 * row before it is connected: it may clear user_saved_at, and connect_inner picks the child's
 * sandbox by whether that field is set. connect and probe let a failure out as an exception, while
 * start turns it into a disconnected runtime.
 */
#include "ai/mcp/mcp_server_runtime.hpp"
#include "core/race.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/entity/config_ops.hpp"
#include "core/error.hpp"
#include "core/utf8_util.hpp"
#include "platform/module/shell/child_process.hpp"
#include "platform/module/shell/exec_command.hpp"
#include "sandbox/sandbox.hpp"

namespace velmora {

namespace asio = boost::asio;
using namespace velmora::race_ops;
using Json = nlohmann::json;
using entity::ai_mcp_server::McpPromptArgument;
using entity::ai_mcp_server::McpPromptSnapshot;
using entity::ai_mcp_server::McpToolSnapshot;

namespace {

// The trimmed text read as JSON; none when absent or blank.
std::optional<Json> read_json(const std::optional<std::string>& text, std::string_view refusal) {
    // None is kept apart from JSON null: the text "null" parses to a value, which the array and
    // object readers then refuse.
    if (!text || entity::config::is_blank(*text)) return std::nullopt;
    try {
        return Json::parse(utf8_util::trim(*text));
    } catch (const Json::exception& e) {
        throw Error(fmt::format("{}: {}", refusal, e.what()));
    }
}

// A key that is absent or holds another type reads as empty, so a server that lists a numeric name
// does not make the listing throw.
std::string text_of(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A snapshot's row and listed names; false when the item is no object.
template <class Snapshot>
bool named(Snapshot& s, const McpServerRuntime::Model& row, const Json& item) {
    // Set before the object check, so even the snapshot of a malformed item tells which server it
    // came from.
    s.server_id = row.id;
    s.server_name = row.name;
    if (!item.is_object()) return false;
    s.name = text_of(item, "name");
    s.description = text_of(item, "description");
    return true;
}

McpToolSnapshot tool_snapshot(const McpServerRuntime::Model& row, const Json& tool) {
    McpToolSnapshot s;
    if (!named(s, row, tool)) return s;
    auto schema = tool.find("inputSchema");
    // A missing or non-object schema becomes {}, so a snapshot of a listed object carries an
    // object here.
    s.schema = schema != tool.end() && schema->is_object() ? *schema : Json::object();
    return s;
}

// Every page of a listing; a failure under `failed`.
asio::awaitable<std::vector<Json>> listing(const mcp::McpClient& peer, const char* method, const char* key,
                                           const char* failed) {
    std::optional<std::string> failure;
    std::vector<Json> items;
    try {
        items = co_await peer.list_all(method, key);
    } catch (const std::exception& e) {
        // The label tells which of the listings failed, as in "list tools failed: ...".
        failure = std::string(failed) + ": " + detailed(e);
    }
    if (failure) throw Error(*failure);
    co_return items;
}

}  // namespace

std::chrono::seconds tool_timeout(const std::optional<std::int32_t>& timeout_secs) {
    if (timeout_secs && *timeout_secs > 0) return std::chrono::seconds(*timeout_secs);
    return McpServerRuntime::kDefaultToolTimeout;
}

std::string require_non_empty(const std::optional<std::string>& text, std::string_view message) {
    if (!text || entity::config::is_blank(*text)) throw Error(std::string(message));
    return std::string(utf8_util::trim(*text));
}

// One element of another type refuses the whole list, and nothing is converted: ["--port", "8080"]
// passes, ["--port", 8080] throws.
std::vector<std::string> parse_args_json(const std::optional<std::string>& text) {
    auto value = read_json(text, "args must be a JSON array");
    if (!value) return {};
    if (!value->is_array()) throw Error("args must be a JSON array");
    std::vector<std::string> out;
    for (const auto& item : *value) {
        if (!item.is_string()) throw Error("args array elements must be strings");
        out.push_back(item.get<std::string>());
    }
    return out;
}

// `field` only words the errors. Values are not converted: {"DEBUG": "1"} passes, {"DEBUG": 1}
// throws "env values must be strings".
std::map<std::string, std::string> parse_string_map_json(const std::optional<std::string>& text, std::string_view field) {
    auto value = read_json(text, fmt::format("{} must be a JSON object", field));
    if (!value) return {};
    if (!value->is_object()) throw Error(fmt::format("{} must be a JSON object", field));
    std::map<std::string, std::string> out;
    for (const auto& [key, item] : value->items()) {
        if (!item.is_string()) throw Error(fmt::format("{} values must be strings", field));
        out.insert_or_assign(key, item.get<std::string>());
    }
    return out;
}

std::map<std::string, std::string> parse_headers_json(const std::optional<std::string>& text) {
    return parse_string_map_json(text, "headers");
}

namespace {

// Serves both the start and changed_since_saved, so the files that are judged come from the same
// program and arguments that are run.
ExecCommand stdio_command(const entity::ai_mcp_server::Model& row) {
    ExecCommand cmd;
    cmd.program = require_non_empty(row.command, "stdio transport requires command");
    cmd.args = parse_args_json(row.args);
    // Empty names and names with a NUL are refused too: the environment is made of C strings of
    // the form name=value, and a NUL would end the entry early.
    for (auto& [name, value] : parse_string_map_json(row.env, "env")) {
        // A name with "=" would set another variable than the one written.
        if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) {
            throw Error("env contains an invalid variable name: " + name);
        }
        cmd.env.emplace_back(name, std::move(value));
    }
    return cmd;
}

// The change time is used, not the modification time: it also moves on a rename or a change of
// mode, and a program cannot set it back as it can the other. 7 s and 250,000,000 ns give 7250.
std::int64_t ms_of(const struct stat& s) {
    return static_cast<std::int64_t>(s.st_ctim.tv_sec) * 1000 + s.st_ctim.tv_nsec / 1'000'000;
}

// What the interpreter writes beside the files it runs: its byte-code cache.
bool interpreters_own(std::string_view entry) { return entry == "__pycache__" || entry.ends_with(".pyc"); }

// Milliseconds of the latest change time among the files of the folder
// `dir` (its entries, not followed), what the interpreter writes there
// itself left out: the folder's own time moves with those.
std::optional<std::int64_t> files_changed_at(int dir) {
    // Takes over `dir`: closedir closes it, and the failed fdopendir branch does so by hand, so
    // the caller must not. A folder with nothing to count gives none.
    std::optional<std::int64_t> at;
    DIR* list = ::fdopendir(dir);
    if (!list) {
        ::close(dir);
        return at;
    }
    while (const auto* e = ::readdir(list)) {
        const std::string_view entry(e->d_name);
        if (entry == "." || entry == ".." || interpreters_own(entry)) continue;
        struct stat st{};
        // Goes one level deep: a subfolder or a link counts by its own change time. An entry that
        // is gone by now is passed over.
        if (::fstatat(::dirfd(list), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) at = std::max(at.value_or(0), ms_of(st));
    }
    ::closedir(list);
    return at;
}

// Milliseconds of the file's change time, the later of the name itself
// and what it leads to (a folder by its files); none when it names no file.
std::optional<std::int64_t> changed_at(const std::string& name) {
    struct stat st{};
    std::optional<std::int64_t> at;
    if (::lstat(name.c_str(), &st) != 0) return at;
    const bool link = S_ISLNK(st.st_mode);
    // A link's own time counts, so pointing it at another, older file is noticed: a link changed
    // at 9000 to a file changed at 4000 gives 9000. A folder's own time is left out, since it
    // moves when the interpreter adds its cache.
    if (!S_ISDIR(st.st_mode)) at = ms_of(st);
    // A link that leads nowhere still gives its own time. On success `st` now describes the
    // target, which the folder test below relies on.
    if (link && ::stat(name.c_str(), &st) != 0) return at;
    if (S_ISDIR(st.st_mode)) {
        // Close-on-exec keeps the descriptor out of a child that is started meanwhile.
        // files_changed_at closes it.
        const int dir = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return at;
        if (auto files = files_changed_at(dir)) at = std::max(at.value_or(0), *files);
    } else if (link) {
        at = std::max(at.value_or(0), ms_of(st));
    }
    return at;
}

// The first file the start runs or names that changed after the user's
// save: the program as the exec finds it, and each argument (or the value
// of an `--option=`) that names a file.
std::optional<std::string> changed_since_saved(const entity::ai_mcp_server::Model& row) {
    // Needs `user_saved_at` to be set, as it is read below without a check; judged makes sure of
    // that.
    ExecCommand cmd;
    try {
        cmd = stdio_command(row);
    } catch (const std::exception&) {
        return std::nullopt;  // the start itself fails with the reason
    }
    // The environment is built as the assistant's child would get it, so the PATH searched below
    // is the child's and not simply this process's.
    cmd.inherit = ExecCommand::Inherit::Assistant;
    std::string path;
    for (const auto& e : cmd.environment()) {
        if (e.starts_with("PATH=")) path = e.substr(5);
    }
    std::vector<std::string> names;
    if (auto file = find_program(cmd.program, path)) names.push_back(*file);
    for (const auto& arg : cmd.args) {
        // Both forms are tried: "--config=/srv/a.json" adds itself and "/srv/a.json". Text that
        // names no file gets no time from changed_at and so drops out.
        names.push_back(arg);
        if (auto eq = arg.find('='); eq != std::string::npos) names.push_back(arg.substr(eq + 1));
    }
    for (const auto& name : names) {
        if (name.empty()) continue;
        // Both times are in milliseconds and the test is strict: a file changed in the very
        // millisecond of the save counts as unchanged.
        if (auto at = changed_at(name); at && *at > *row.user_saved_at) return name;
    }
    return std::nullopt;
}

}  // namespace

entity::ai_mcp_server::Model judged(entity::ai_mcp_server::Model row, McpStarter by) {
    // Only stdio rows have a child to confine. A row without a save time has nothing to lose, and
    // changed_since_saved could not compare against it.
    if (row.transport != 0 || !row.user_saved_at) return row;
    // A start for the model loses the save time whatever the state of the files, so they are not
    // looked at. Only this copy of the row is changed.
    if (by == McpStarter::Model) {
        spdlog::info("[mcp] MCP server [{}] runs without Unix sockets: the assistant started it", row.id);
        row.user_saved_at.reset();
    } else if (auto changed = changed_since_saved(row)) {
        spdlog::warn("[mcp] MCP server [{}] runs without Unix sockets: {} changed after the user saved it", row.id,
                     *changed);
        row.user_saved_at.reset();
    }
    return row;
}

std::unique_ptr<mcp::McpSession> build_stdio_transport(const entity::ai_mcp_server::Model& row, bool users) {
    // Read outside the try, so an Error about the row's settings keeps its own wording and only a
    // failed spawn gets the prefix below.
    const ExecCommand cmd = stdio_command(row);
    try {
        return mcp::McpSession::open_stdio(cmd, users ? SandboxKind::Server : SandboxKind::Command);
    } catch (const std::exception& e) {
        throw Error("failed to spawn stdio process: " + cmd.program + ": " + detailed(e));
    }
}

asio::awaitable<McpServerRuntime> McpServerRuntime::connect_inner(const Model& row) {
    const mcp::ClientIdentity identity;
    std::unique_ptr<mcp::McpSession> session;
    const char* kind = "stdio";
    if (row.transport == 0) {
        // The save time alone decides the sandbox here, so the row must already have been through
        // judged.
        session = build_stdio_transport(row, row.user_saved_at.has_value());
    } else if (row.transport == 1) {
        kind = "http";
        auto url = require_non_empty(row.url, "http transport requires url");
        std::map<std::string, std::string> headers;
        if (row.headers && !entity::config::is_blank(*row.headers)) headers = parse_headers_json(row.headers);
        session = mcp::McpSession::open_http(std::move(url), std::move(headers));
    } else {
        throw Error(fmt::format("unsupported MCP transport: {}", row.transport));
    }

    std::optional<std::string> failure;
    try {
        // Must come before the listings: list_prompts reads the capabilities that the server
        // states in this exchange.
        co_await session->handshake(identity);
    } catch (const std::exception& e) {
        failure = fmt::format("{} MCP connect failed: {}", kind, detailed(e));
    }
    if (failure) throw Error(*failure);

    auto peer = session->client();
    auto tools = co_await listing(peer, "tools/list", "tools", "list tools failed");

    McpServerRuntime rt;
    rt.server_id = row.id;
    const auto timeout = tool_timeout(row.timeout_secs);
    for (auto& tool : tools) {
        // The snapshot is taken first because the next line moves the JSON out of `tool`.
        rt.tool_snapshots.push_back(tool_snapshot(row, tool));
        // `schema` is not given, so its default initialiser runs. It reads the `tool` member,
        // which is filled by then, as members are initialised in the order they are declared.
        rt.peer_tools.push_back(std::make_shared<const McpPeerTool>(McpPeerTool{std::move(tool), timeout, peer}));
    }
    for (auto& prompt : co_await list_prompts(peer)) rt.prompt_snapshots.push_back(prompt_snapshot(row, std::move(prompt)));
    // Handed over only once the listings are done; a throw before this point destroys the session
    // along with this coroutine.
    rt.session = std::move(session);
    rt.sort = row.sort;
    rt.call_timeout = timeout;
    rt.connected = true;
    co_return rt;
}

namespace {

// The connect's outcome as a value: `||` waits for the first to succeed, so
// a failure must not be an exception there.
struct Attempt {
    // A null `error` means that `runtime` holds the connected server; otherwise `runtime` is only
    // the default one.
    McpServerRuntime runtime;
    std::exception_ptr error;
};

asio::awaitable<Attempt> attempt(const McpServerRuntime::Model& row) {
    Attempt out;
    try {
        out.runtime = co_await McpServerRuntime::connect_inner(row);
    } catch (...) {
        // Kept as a pointer, not as text, so connect can throw the same exception with its type
        // intact.
        out.error = std::current_exception();
    }
    co_return out;
}

}  // namespace

asio::awaitable<McpServerRuntime> McpServerRuntime::connect(const Model& row) {
    asio::steady_timer timer(co_await asio::this_coro::executor, kConnectTimeout);
    // The loser is cancelled and unwound: a child it started is ended with its session.
    auto done = co_await (attempt(row) || timer.async_wait(asio::use_awaitable));
    // Index 1 is the timer's branch: it ran out before the attempt had produced an outcome.
    if (done.index() == 1) throw Error(fmt::format("MCP connect timed out ({}s)", kConnectTimeout.count()));
    auto& outcome = std::get<0>(done);
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return std::move(outcome.runtime);
}

// The row is taken by value so that it lives in this frame, as connect holds a reference to it
// across its suspensions.
asio::awaitable<McpServerRuntime> McpServerRuntime::start(Model row) {
    std::string error;
    try {
        co_return co_await connect(row);
    } catch (const std::exception& e) {
        error = detailed(e);
    }
    spdlog::warn("[mcp] MCP server [{}] connect failed: {}", row.id, error);
    // The failure becomes a value: the caller gets a runtime that keeps the server's id, its place
    // in the order and the reason.
    co_return disconnected(row, std::move(error));
}

asio::awaitable<std::vector<McpToolSnapshot>> McpServerRuntime::probe(const Model& row) {
    auto rt = co_await connect(row);
    // The snapshots are plain data and outlive the session, which is ended on the next line
    // instead of whenever the frame goes.
    auto tools = std::move(rt.tool_snapshots);
    rt.session.reset();
    co_return tools;
}

// `connected` stays false and `session` null by default, so peer() on the result gives none.
McpServerRuntime McpServerRuntime::disconnected(const Model& row, std::string error) {
    McpServerRuntime rt;
    rt.server_id = row.id;
    rt.last_error = std::move(error);
    rt.sort = row.sort;
    return rt;
}

std::optional<mcp::McpClient> McpServerRuntime::peer() const {
    if (!session) return std::nullopt;
    return session->client();
}

asio::awaitable<std::vector<Json>> McpServerRuntime::list_prompts(const mcp::McpClient& peer) {
    // A server that does not offer prompts is not asked, since its refusal would come out of
    // listing as an Error and fail the whole connect. Capabilities of {"tools": {}} give an empty
    // list at once; {"prompts": {}} sends the request.
    auto init = peer.initialize_result();
    auto caps = init.is_object() ? init.find("capabilities") : init.end();
    // The order matters: contains is tested before the [] lookup, which would insert a null entry
    // under a missing key, and both need `caps` to be an object.
    if (!init.is_object() || caps == init.end() || !caps->is_object() || !caps->contains("prompts") ||
        (*caps)["prompts"].is_null()) {
        co_return std::vector<Json>{};
    }
    co_return co_await listing(peer, "prompts/list", "prompts", "list prompts failed");
}

McpPromptSnapshot McpServerRuntime::prompt_snapshot(const Model& row, Json prompt) {
    McpPromptSnapshot s;
    if (!named(s, row, prompt)) return s;
    if (auto args = prompt.find("arguments"); args != prompt.end() && args->is_array()) {
        // `prompt` is this function's own copy, so its arguments can be moved out.
        for (auto& a : *args) s.arguments.push_back(prompt_argument(std::move(a)));
    }
    return s;
}

McpPromptArgument McpServerRuntime::prompt_argument(Json argument) {
    McpPromptArgument a;
    if (!argument.is_object()) return a;
    a.name = text_of(argument, "name");
    a.description = text_of(argument, "description");
    auto required = argument.find("required");
    // Only a JSON true counts: "required": "yes" or 1 reads as false.
    a.required = required != argument.end() && required->is_boolean() && required->get<bool>();
    return a;
}

}  // namespace velmora
