#include "ai/agent/ai_tool_id.hpp"

#include <array>

namespace velmora {
namespace {

// Indexed by id - 6; empty slots are not members.
constexpr std::array<std::string_view, 75> kNames = {
    "shell_exec", "", "", "", "", "", "", "",  // 6..13
    "select_all_device", "select_all_group", "file_read", "search_replace", "web_fetch", "sftp_file_read",
    "sftp_search_replace", "ssh_shell_exec_batch", "",  // 14..22
    "web_search", "code_map", "code_search", "code_symbol", "chat_history", "job_indicator_draft",
    "select_all_skill", "shell_process_list", "shell_process_log", "shell_process_kill", "job_indicator_list",
    "job_indicator_create", "job_indicator_update", "pdf_read", "xlsx_read", "xlsx_write", "docx_read",
    "docx_write", "todo_write", "task", "skill_create", "skill_update", "snmp_probe", "device_profile_update",
    "ask_user", "image_read", "desktop_snapshot", "desktop_action", "code_semantic", "task_list", "task_log",
    "task_kill", "task_wait", "shell_readonly", "derived_list", "telnet_shell_exec_batch", "sftp_transfer_batch",
    "pdf_write", "image_generate", "script_run", "shell_process_write", "tool_search", "mail_send", "entity_list",
    "entity_describe", "entity_call", "loop_start", "loop_stop", "output_read", "entity_notify",
    "ftp_transfer_batch", "sftp_fs", "ftp_fs", "select_all_mcp", "mcp_create", "mcp_update", "mcp_delete",
    "select_all_log",  // 23..80
};

}  // namespace

std::string_view AiToolId::as_str(std::int16_t id) noexcept {
    if (id < 6 || id > 80) return {};
    return kNames[static_cast<std::size_t>(id - 6)];
}

std::int16_t AiToolId::from_name(std::string_view name) noexcept {
    if (name.empty()) return kNotBuiltIn;
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (kNames[i].size() == name.size() && kNames[i] == name) return static_cast<std::int16_t>(i + 6);
    }
    return kNotBuiltIn;
}

}  // namespace velmora
