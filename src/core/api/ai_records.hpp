// Bodies and answers of the assistant's data routes: projects and chat
// links, plan runs, file changes, chat images, the code index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/entity/ai_mcp_server.hpp"
#include "core/json/record.hpp"

namespace velmora {

struct ReqAiProjectCreate {
    std::string name;
};
VELMORA_JSON(ReqAiProjectCreate, (name))

struct ReqAiProjectRename {
    std::string id;
    std::string name;
};
VELMORA_JSON(ReqAiProjectRename, (id, name))

struct ReqAiChat2ProjectSet {
    std::string chat_id;
    std::string project_id;
};
VELMORA_JSON(ReqAiChat2ProjectSet, (chat_id, project_id))
VELMORA_JSON_OPTIONS(ReqAiChat2ProjectSet, o) { o.camel_case(); }

// One file of a chat: absent or null `deviceId` is a local file.
struct ReqAiFileChangeAction {
    std::string chat_id;
    std::string path;
    std::optional<std::string> device_id;
};
VELMORA_JSON(ReqAiFileChangeAction, (chat_id, path, device_id))
VELMORA_JSON_OPTIONS(ReqAiFileChangeAction, o) { o.camel_case(); }

// The review of one changed file: its pending edits, or all of them once none is pending.
struct RespAiFileChangeView {
    std::int16_t state = 0;
    std::string path;
    std::int64_t timestamp = 0;
    std::string chat_id;
    std::uint64_t edit_count = 0;
    std::optional<std::string> device_id;
    std::optional<std::string> current_text;
    std::optional<std::string> baseline_text;
};
VELMORA_JSON(RespAiFileChangeView, (state, path, timestamp, chat_id, edit_count, device_id, current_text, baseline_text))
VELMORA_JSON_OPTIONS(RespAiFileChangeView, o) { o.camel_case(); }

// The live state of one MCP server beside its row.
struct RespAiMcpServerRuntime {
    entity::ai_mcp_server::Model server;
    bool connected = false;
    std::int32_t tool_count = 0;
    std::optional<std::string> last_error;
};
VELMORA_JSON(RespAiMcpServerRuntime, (server, connected, tool_count, last_error))

struct RespAiMcpServerTools {
    std::vector<entity::ai_mcp_server::McpToolSnapshot> tools;
};
VELMORA_JSON(RespAiMcpServerTools, (tools))

struct ReqAgentImageRead {
    std::string path;
};
VELMORA_JSON(ReqAgentImageRead, (path))

struct ReqAgentImageSave {
    std::string path;
    std::string target;
};
VELMORA_JSON(ReqAgentImageSave, (path, target))

// A stop of one background process or loop monitor of a chat.
struct ReqShellDaemonStop {
    std::string chat_id;
    std::string process_id;
};
VELMORA_JSON(ReqShellDaemonStop, (chat_id, process_id))
VELMORA_JSON_OPTIONS(ReqShellDaemonStop, o) { o.camel_case(); }

// A terminal's request for completions of the line being typed.
struct ReqCommandSuggest {
    bool alt_screen = false;
    std::string device_id;
    std::uint16_t suggest_count = 0;
    std::string terminal_kind;
    std::string current_line;
    std::string recent_output;
    std::vector<std::string> history;
    std::optional<std::string> instruction;
    std::optional<std::string> shell_kind;
};
VELMORA_JSON(ReqCommandSuggest, (alt_screen, device_id, suggest_count, terminal_kind, current_line, recent_output,
                                 history, instruction, shell_kind))
VELMORA_JSON_OPTIONS(ReqCommandSuggest, o) {
    o.camel_case().defaults({"alt_screen", "current_line", "recent_output", "history"});
}

struct ReqCancelGenerateSkill {
    std::string task_id;
};
VELMORA_JSON(ReqCancelGenerateSkill, (task_id))
VELMORA_JSON_OPTIONS(ReqCancelGenerateSkill, o) { o.camel_case(); }

// Standard base64 with padding.
struct RespAgentImageData {
    std::string data;
    std::string media_type;
};
VELMORA_JSON(RespAgentImageData, (data, media_type))
VELMORA_JSON_OPTIONS(RespAgentImageData, o) { o.camel_case(); }

// A plan run as the run lists give it: the run row and its task's name
// ("" once the task is gone).
struct RespPlanRun {
    std::string id;
    std::string task_id;
    std::string chat_id;
    std::int16_t status = 0;
    std::int64_t started_at = 0;
    std::int64_t ended_at = 0;
    std::optional<std::string> summary;
    std::optional<std::string> error;
    std::string task_name;
};
VELMORA_JSON(RespPlanRun, (id, task_id, chat_id, status, started_at, ended_at, summary, error, task_name))

// "/code_index/save_dirs": the whole new list; left out, an empty one.
struct ReqSaveIndexDirs {
    std::vector<std::string> dirs;
};
VELMORA_JSON(ReqSaveIndexDirs, (dirs))
VELMORA_JSON_OPTIONS(ReqSaveIndexDirs, o) { o.camel_case().defaults({"dirs"}); }

// "/code_index/rebuild"
struct ReqRebuildIndexDir {
    std::string dir;
};
VELMORA_JSON(ReqRebuildIndexDir, (dir))
VELMORA_JSON_OPTIONS(ReqRebuildIndexDir, o) { o.camel_case(); }

// One configured index folder: its state code, its index's size and time, and
// the running build's stage or the last failure.
struct IndexDirStatus {
    std::string dir;
    std::int16_t state = 0;
    std::uint64_t chunk_count = 0;
    std::int64_t built_at = 0;
    std::optional<std::string> stage;
    std::optional<std::string> error;
    bool operator==(const IndexDirStatus&) const = default;
};
VELMORA_JSON(IndexDirStatus, (dir, state, chunk_count, built_at, stage, error))
VELMORA_JSON_OPTIONS(IndexDirStatus, o) { o.camel_case(); }

}  // namespace velmora
