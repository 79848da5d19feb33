#include "ai/tools/remote/fs_ops.hpp"

#include <nlohmann/json.hpp>

#include "ai/tools/remote/remote_file.hpp"
#include "ai/tools/remote/sftp_paths.hpp"
#include "core/ai_tool_error.hpp"
#include "core/error.hpp"
#include "core/json/codec_impl.hpp"
#include "core/path_util.hpp"
#include "core/utf8_util.hpp"
#include "remote/sftp/delete_plan.hpp"

namespace asio = boost::asio;

namespace velmora::fs_ops {

namespace {

using remote_file::client_call;
using remote_file::fail;
using remote_file::noop_delete_handler;

std::string trimmed(std::string_view s) { return std::string(utf8_util::trim(s)); }

}  // namespace

std::string require_abs(std::string_view field, const std::optional<std::string>& value) {
    if (!value) fail(std::string(field) + " is required");
    auto path = trimmed(*value);
    if (path.empty()) fail(std::string(field) + " is empty");
    if (path.front() != '/') fail(std::string(field) + " must be absolute: " + *value);
    return path;
}

std::vector<std::string> require_names(const std::vector<std::string>& names) {
    if (names.empty()) fail("names is empty");
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const auto& n : names) {
        auto t = trimmed(n);
        if (t.empty()) fail("name is empty");
        out.push_back(std::move(t));
    }
    return out;
}

std::vector<std::string> chmod_paths(const std::optional<std::string>& path,
                                     const std::optional<std::vector<std::string>>& names) {
    auto base = require_abs("path", path);
    if (!names) return {base};
    std::vector<std::string> out;
    for (const auto& n : require_names(*names)) out.push_back(path_util::join_frontend_path(base, n));
    return out;
}

std::string create_path(const std::optional<std::string>& path, const std::optional<std::string>& name) {
    auto base = require_abs("path", path);
    if (!name) return base;
    auto n = trimmed(*name);
    if (n.empty()) fail("name is empty");
    return path_util::join_frontend_path(base, n);
}

DeleteSpec delete_spec(const std::optional<std::string>& path, const std::optional<std::vector<std::string>>& names) {
    auto base = require_abs("path", path);
    if (names) return DeleteSpec{std::move(base), require_names(*names)};
    auto [parent, name] = sftp_paths::resolve_remote_source(base);
    return DeleteSpec{std::move(parent), {std::move(name)}};
}

FileKind parse_kind(const std::optional<std::string>& kind) {
    if (!kind) fail("kind is required");
    auto k = trimmed(*kind);
    if (k == "file") return FileKind::File;
    if (k == "directory") return FileKind::Directory;
    fail("kind must be file or directory, got " + k);
}

void validate(std::string_view op, const ToolFsArgs& args, bool allow_chmod) {
    if (utf8_util::trim(args.device_id).empty()) fail("device_id is empty");
    if (op == "list") {
        require_abs("path", args.path);
    } else if (op == "chmod") {
        if (!allow_chmod) fail("ftp does not support chmod");
        if (!args.mode) fail("mode is required");
        chmod_paths(args.path, args.names);
    } else if (op == "rename") {
        require_abs("from", args.from);
        require_abs("to", args.to);
    } else if (op == "delete") {
        delete_spec(args.path, args.names);
    } else if (op == "create") {
        create_path(args.path, args.name);
        parse_kind(args.kind);
    } else {
        fail("unknown op: " + std::string(op));
    }
}

asio::awaitable<nlohmann::json> execute(std::string op, const SessionClient& client, ToolFsArgs args) {
    using nlohmann::json;
    if (op == "list") {
        auto path = require_abs("path", args.path);
        auto listing = client_call(client->list_dir(path));
        auto entries = co_await std::move(listing);
        json out_entries = json::array();
        for (const auto& e : entries) out_entries.push_back(velmora::json::to_value(e).raw());
        co_return json{{"op", "list"}, {"path", path}, {"entries", std::move(out_entries)}};
    }
    if (op == "rename") {
        auto from = require_abs("from", args.from);
        auto to = require_abs("to", args.to);
        auto moved = client_call(client->rename(from, to));
        co_await std::move(moved);
        co_return json{{"op", "rename"}, {"from", from}, {"to", to}};
    }
    if (op == "delete") {
        auto target = delete_spec(args.path, args.names);
        std::optional<CancelNotify> none;
        auto find_roots = client_call(resolve_delete_roots(client, target.parent, target.names, none));
        auto roots = co_await std::move(find_roots);
        auto collect = client_call(collect_delete_plan(client, std::move(roots), none));
        auto plan = co_await std::move(collect);
        const auto count = plan.size();
        auto removed = client_call(client->remove(std::move(plan), none, noop_delete_handler()));
        co_await std::move(removed);
        co_return json{{"op", "delete"}, {"path", target.parent}, {"names", target.names}, {"count", count}};
    }
    if (op == "create") {
        auto path = create_path(args.path, args.name);
        auto kind = parse_kind(args.kind);
        auto made = client_call(client->create(path, kind, std::nullopt));
        co_await std::move(made);
        co_return json{{"op", "create"}, {"path", path}, {"kind", trimmed(*args.kind)}};
    }
    if (op == "chmod") {
        if (!args.mode) fail("mode is required");
        auto paths = chmod_paths(args.path, args.names);
        auto changed = client_call(client->chmod(paths, *args.mode & 07777u));
        co_await std::move(changed);
        co_return json{{"op", "chmod"}, {"mode", *args.mode}, {"paths", paths}};
    }
    fail("unknown op: " + op);
}

}  // namespace velmora::fs_ops

VELMORA_JSON_IMPL(velmora::ToolFsArgs);
