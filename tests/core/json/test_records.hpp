// Records shaped like the system's own, used by the codec tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"

namespace velmora::test {

// A settings-like row: required keys, defaults, a null-default id and an
// optional key without default (which an array may not leave out).
struct Model {
    std::string id;
    std::int16_t suggest_count = 0;
    bool suggest_enabled = false;
    std::optional<std::string> login_url;
    bool index_include_tests = false;
    bool vision_use_cloud = true;
    std::optional<std::string> local_shell_id;
    std::string danger_words;
    bool operator==(const Model&) const = default;
};
VELMORA_JSON(Model, (id, suggest_count, suggest_enabled, login_url, index_include_tests, vision_use_cloud,
                     local_shell_id, danger_words))
VELMORA_JSON_OPTIONS(Model, o) {
    o.null_default({"id"}).defaults({"login_url", "index_include_tests", "vision_use_cloud"});
}

struct ReqGroupSet {
    std::string group_id;
    std::string device_id;
    bool operator==(const ReqGroupSet&) const = default;
};
VELMORA_JSON(ReqGroupSet, (group_id, device_id))

struct Device {
    std::string id;
    std::string name;
    std::uint16_t port = 0;
    std::optional<std::int32_t> os;
    bool operator==(const Device&) const = default;
};
VELMORA_JSON(Device, (id, name, port, os))

struct ReqDevice {
    Device device;
    std::optional<Device> jump;
    std::vector<std::string> group_ids;
    bool operator==(const ReqDevice&) const = default;
};
VELMORA_JSON(ReqDevice, (device, jump, group_ids))
VELMORA_JSON_OPTIONS(ReqDevice, o) { o.defaults({"group_ids"}); }

// Flattened heads, camelCase keys, keys left out when absent.
struct RespAgentBase {
    std::string req_id;
    std::optional<std::string> parent_req_id;
    bool operator==(const RespAgentBase&) const = default;
};
VELMORA_JSON(RespAgentBase, (req_id, parent_req_id))
VELMORA_JSON_OPTIONS(RespAgentBase, o) { o.camel_case().omit_none({"parent_req_id"}); }

struct RespAgentRunBase {
    RespAgentBase base;
    std::string run_id;
    bool operator==(const RespAgentRunBase&) const = default;
};
VELMORA_JSON(RespAgentRunBase, (base, run_id))
VELMORA_JSON_OPTIONS(RespAgentRunBase, o) { o.camel_case().flatten("base"); }

struct RespAgentStatus {
    RespAgentBase head;
    std::string stage;
    std::optional<std::uint64_t> attempt;
    std::optional<std::uint64_t> max_attempts;
    bool operator==(const RespAgentStatus&) const = default;
};
VELMORA_JSON(RespAgentStatus, (head, stage, attempt, max_attempts))
VELMORA_JSON_OPTIONS(RespAgentStatus, o) { o.camel_case().flatten("head").omit_none({"attempt", "max_attempts"}); }

struct RespAgentQuestion {
    std::string call_id;
    std::string tool_id;
    json::Value questions;
    std::optional<std::string> state;
    std::optional<json::Value> answers;
    RespAgentRunBase head;
    bool operator==(const RespAgentQuestion&) const = default;
};
VELMORA_JSON(RespAgentQuestion, (call_id, tool_id, questions, state, answers, head))
VELMORA_JSON_OPTIONS(RespAgentQuestion, o) {
    o.camel_case().omit_none({"state", "answers"}).flatten("head");
}

// Renamed keys and lists left out when empty.
struct ReqRefs {
    std::vector<std::string> groups;
    std::vector<std::string> local_paths;
    std::string kind;
    bool operator==(const ReqRefs&) const = default;
};
VELMORA_JSON(ReqRefs, (groups, local_paths, kind))
VELMORA_JSON_OPTIONS(ReqRefs, o) {
    o.omit_empty({"groups", "local_paths"}).defaults({"groups", "local_paths"}).rename("kind", "type");
}

enum class ConfirmMode : std::int16_t { Manual = 0, Auto = 1, Silent = 2 };
VELMORA_JSON_ENUM(ConfirmMode, Manual, Auto, Silent)

enum class FileKind { File, Directory, Symlink, Parent, Other };
VELMORA_JSON_ENUM(FileKind, File, Directory, Symlink, Parent, Other)
VELMORA_JSON_ENUM_OPTIONS(FileKind, o) { o.as_string(json::NameStyle::Lower); }

enum class Stage { Routing, MemoryTrim };
VELMORA_JSON_ENUM(Stage, Routing, MemoryTrim)
VELMORA_JSON_ENUM_OPTIONS(Stage, o) { o.as_string(json::NameStyle::CamelCase); }

struct Entry {
    FileKind kind = FileKind::File;
    ConfirmMode mode = ConfirmMode::Manual;
    Stage stage = Stage::Routing;
    double ratio = 0;
    std::uint64_t size = 0;
    std::int64_t delta = 0;
    bool operator==(const Entry&) const = default;
};
VELMORA_JSON(Entry, (kind, mode, stage, ratio, size, delta))

}  // namespace velmora::test
