#include "ai/tools/tool_catalogue.hpp"

#include <algorithm>
#include <array>

namespace velmora {
namespace {

constexpr std::uint8_t kD012[] = {0, 1, 2};
constexpr std::uint8_t kD0123[] = {0, 1, 2, 3};
constexpr std::uint8_t kD0[] = {0};
constexpr std::uint8_t kD03[] = {0, 3};
constexpr std::uint8_t kD2[] = {2};
constexpr std::uint8_t kD3[] = {3};

constexpr std::uint8_t D = kDedupInRun, S = kSupersedesInRun, L = kLongRunning, R = kReadOnly, F = kDeferred;

constexpr ToolRow kRows[] = {
    {6, kD012, L},          // shell_exec
    {14, kD012, D},         // select_all_device
    {15, kD012, D},         // select_all_group
    {16, kD0123, 0},        // file_read
    {17, kD012, 0},         // search_replace
    {18, kD012, R},         // web_fetch
    {19, kD012, 0},         // sftp_file_read
    {20, kD012, 0},         // sftp_search_replace
    {21, kD012, L},         // ssh_shell_exec_batch
    {23, kD012, L | R},     // web_search
    {24, kD0123, F},        // code_map
    {25, kD0123, F},        // code_search
    {26, kD0123, F},        // code_symbol
    {27, kD012, D | F},     // chat_history
    {28, kD2, 0},           // job_indicator_draft
    {29, kD0123, D},        // select_all_skill
    {30, kD012, 0},         // shell_process_list
    {31, kD012, 0},         // shell_process_log
    {32, kD012, 0},         // shell_process_kill
    {33, kD012, 0},         // job_indicator_list
    {34, kD012, 0},         // job_indicator_create
    {35, kD012, 0},         // job_indicator_update
    {36, kD03, F},          // pdf_read
    {37, kD03, F},          // xlsx_read
    {38, kD0, F},           // xlsx_write
    {39, kD03, F},          // docx_read
    {40, kD0, F},           // docx_write
    {41, kD0, 0},           // todo_write
    {42, kD0, L},           // task
    {43, kD012, F},         // skill_create
    {44, kD012, F},         // skill_update
    {45, kD012, F},         // snmp_probe
    {46, kD012, 0},         // device_profile_update
    {47, kD0, 0},           // ask_user
    {48, kD0, F},           // image_read
    {49, kD0, S | L | F, 3000},  // desktop_snapshot
    {50, kD0, F},           // desktop_action
    {51, kD03, F},          // code_semantic
    {52, kD012, 0},         // task_list
    {53, kD012, 0},         // task_log
    {54, kD012, 0},         // task_kill
    {55, kD012, 0},         // task_wait
    {56, kD3, L},           // shell_readonly
    {57, kD0123, F},        // derived_list
    {58, kD012, L},         // telnet_shell_exec_batch
    {59, kD012, L},         // sftp_transfer_batch
    {60, kD0, F},           // pdf_write
    {61, kD0, L | F},       // image_generate
    {62, kD0, L | F},       // script_run
    {63, kD012, L},         // shell_process_write
    {64, kD0, R},           // tool_search
    {65, kD0, L},           // mail_send
    {66, kD012, D | R},     // entity_list
    {67, kD012, D | R},     // entity_describe
    {68, kD012, 0},         // entity_call
    {69, kD0, L},           // loop_start
    {70, kD0, 0},           // loop_stop
    {71, kD0123, R},        // output_read
    {72, kD012, 0},         // entity_notify
    {73, kD012, L},         // ftp_transfer_batch
    {74, kD012, L},         // sftp_fs
    {75, kD012, L},         // ftp_fs
    {76, kD0123, D},        // select_all_mcp
    {77, kD012, F},         // mcp_create
    {78, kD012, F},         // mcp_update
    {79, kD012, F},         // mcp_delete
    {80, kD0123, D | R},    // select_all_log
};

constexpr ToolRow kDefaultRow{0, kD012, 0};

}  // namespace

bool ToolRow::serves(std::uint8_t domain) const {
    return std::find(domains.begin(), domains.end(), domain) != domains.end();
}

std::span<const ToolRow> tool_rows() { return kRows; }

const ToolRow& tool_row(std::int16_t id) {
    auto it = std::lower_bound(std::begin(kRows), std::end(kRows), id,
                               [](const ToolRow& r, std::int16_t v) { return r.id < v; });
    return it != std::end(kRows) && it->id == id ? *it : kDefaultRow;
}

}  // namespace velmora
