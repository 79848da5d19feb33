// Records of the assistant's chats: the request of one chat round, and the
// bodies of the chat routes.
#pragma once

#include <cstdint>
#include <optional>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.hpp"
#include "core/model/ws/req_payload.hpp"

namespace velmora {

// The request of one chat round, shared read-only by everything the round runs.
struct ReqChatContext {
    std::string message;
    std::string ai_chat_id;
    std::string ai_provide_id;
    std::vector<ReqChatImage> images;
    std::optional<std::string> thinking_level;  // trimmed, never empty
    std::int16_t origin = 0;                    // 0 typed in the interface
    ConfirmMode confirm_mode = ConfirmMode::Manual;

    // A blank thinking level gives none; a mode code other than 0..2 gives Manual.
    static ReqChatContext from_payload(ReqChatContextPayload payload);
};

// The kind of a reference token "@[key:id]" in a chat message.
enum class ReqRefKind : std::uint8_t { Device, Group, LocalPath, Skill, McpPrompt, McpTool, McpServer };
// The kind of exactly this key (case-sensitive, whole key); none for any other text.
std::optional<ReqRefKind> ref_kind_from_key(std::string_view key) noexcept;

// One reference token found in a message; never serialised.
struct ReqRefToken {
    ReqRefKind kind = ReqRefKind::Device;
    std::string id;        // trimmed, never empty
    std::size_t end = 0;   // byte offset just past the closing "]"
    bool operator==(const ReqRefToken&) const = default;
};

// The referenced targets as the model reads them, compact JSON, keys in
// field order; the lists and "profile" are left out when empty or absent.
struct ReqRefDevice {
    std::string device_id;
    std::string name;
    std::string host;
    std::int16_t os_type = 0;
    std::optional<std::string> profile;
};
VELMORA_JSON(ReqRefDevice, (device_id, name, host, os_type, profile))
VELMORA_JSON_OPTIONS(ReqRefDevice, o) { o.omit_none({"profile"}); }

struct ReqRefGroup {
    std::string group_id;
    std::string name;
    std::vector<std::string> device_ids;
};
VELMORA_JSON(ReqRefGroup, (group_id, name, device_ids))

struct ReqRefPath {
    std::string path;
    std::string name;
    std::int16_t entry_kind = 0;  // 0 file, 1 directory
};
VELMORA_JSON(ReqRefPath, (path, name, entry_kind))

struct ReqRefMcpServer {
    std::string server_id;
    std::string name;
    std::vector<std::string> tools;
};
VELMORA_JSON(ReqRefMcpServer, (server_id, name, tools))

struct ReqRefTargets {
    std::vector<ReqRefGroup> groups;
    std::vector<ReqRefDevice> devices;
    std::vector<ReqRefPath> local_paths;
};
VELMORA_JSON(ReqRefTargets, (groups, devices, local_paths))
VELMORA_JSON_OPTIONS(ReqRefTargets, o) { o.omit_empty({"groups", "devices", "local_paths"}); }

struct ReqAiChatRename {
    std::string id;
    std::string title;
};
VELMORA_JSON(ReqAiChatRename, (id, title))

struct ReqAiChatRevert {
    std::string chat_id;
    std::string item_id;
};
VELMORA_JSON(ReqAiChatRevert, (chat_id, item_id))
VELMORA_JSON_OPTIONS(ReqAiChatRevert, o) { o.camel_case(); }

}  // namespace velmora
