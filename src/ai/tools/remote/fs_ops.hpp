// The engine of the assistant's remote file-system tools: checks one call's
// arguments and runs one of "list", "rename", "delete", "create" and "chmod"
// on one side of a file-manager session. Stateless; every failure is an
// AiToolError of kind Execution.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/json/record.hpp"
#include "core/model/ws/req_payload.hpp"

namespace velmora {

struct SessionClient;

struct ToolFsArgs {
    std::string op;
    std::string device_id;
    std::optional<std::string> path;
    std::optional<std::string> name;
    std::optional<std::vector<std::string>> names;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<std::string> kind;
    std::optional<std::uint32_t> mode;
    std::optional<std::string> internal_call_id;
};
VELMORA_JSON(ToolFsArgs, (op, device_id, path, name, names, from, to, kind, mode, internal_call_id))
VELMORA_JSON_OPTIONS(ToolFsArgs, o) {
    o.rename("internal_call_id", "__internal_call_id");
}

namespace fs_ops {

struct DeleteSpec {
    std::string parent;
    std::vector<std::string> names;
};

std::string require_abs(std::string_view field, const std::optional<std::string>& value);
std::vector<std::string> require_names(const std::vector<std::string>& names);
std::vector<std::string> chmod_paths(const std::optional<std::string>& path,
                                     const std::optional<std::vector<std::string>>& names);
std::string create_path(const std::optional<std::string>& path, const std::optional<std::string>& name);
DeleteSpec delete_spec(const std::optional<std::string>& path, const std::optional<std::vector<std::string>>& names);
FileKind parse_kind(const std::optional<std::string>& kind);

// `op` trimmed by the caller; `allow_chmod` false for FTP.
void validate(std::string_view op, const ToolFsArgs& args, bool allow_chmod);
// The result object (keys sorted). Client failures carry their top-level text only.
boost::asio::awaitable<nlohmann::json> execute(std::string op, const SessionClient& client, ToolFsArgs args);

}  // namespace fs_ops
}  // namespace velmora
