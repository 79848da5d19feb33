// Bodies of the HTTP routes of exec shells, recordings, serial settings and the
// file manager's desktop drags, and the exec answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json/record.hpp"

namespace velmora {

struct ReqSshShellOpen {
    std::string session_id;
    std::string device_id;
};
VELMORA_JSON(ReqSshShellOpen, (session_id, device_id))
VELMORA_JSON_OPTIONS(ReqSshShellOpen, o) { o.camel_case(); }

struct ReqSshShellExec {
    std::string session_id;
    std::string command;
    std::uint64_t exec_timeout_seconds = 0;
};
VELMORA_JSON(ReqSshShellExec, (session_id, command, exec_timeout_seconds))
VELMORA_JSON_OPTIONS(ReqSshShellExec, o) { o.camel_case(); }

struct ReqSshShellClose {
    std::string session_id;
};
VELMORA_JSON(ReqSshShellClose, (session_id))
VELMORA_JSON_OPTIONS(ReqSshShellClose, o) { o.camel_case(); }

struct RespSshShellExec {
    std::int32_t exit_code = 0;
    std::string output;
};
VELMORA_JSON(RespSshShellExec, (exit_code, output))
VELMORA_JSON_OPTIONS(RespSshShellExec, o) { o.camel_case(); }

struct ReqSessionRecordDeleteBatch {
    std::vector<std::string> ids;
};
VELMORA_JSON(ReqSessionRecordDeleteBatch, (ids))

struct ReqSessionRecordDeleteBefore {
    std::int64_t started_before_millis = 0;
};
VELMORA_JSON(ReqSessionRecordDeleteBefore, (started_before_millis))
VELMORA_JSON_OPTIONS(ReqSessionRecordDeleteBefore, o) { o.camel_case(); }

// The one snake-case body of these routes.
struct ReqSerialConfig {
    std::string port_name;
};
VELMORA_JSON(ReqSerialConfig, (port_name))

struct ReqSftpStartDrag {
    std::vector<std::string> paths;
};
VELMORA_JSON(ReqSftpStartDrag, (paths))

struct ReqSftpStartRemoteDrag {
    double screen_x = 0;
    double screen_y = 0;
    std::vector<std::string> names;
    std::string session_id;
    std::string source_path;
    std::string client_transfer_id;
};
VELMORA_JSON(ReqSftpStartRemoteDrag, (screen_x, screen_y, names, session_id, source_path, client_transfer_id))
VELMORA_JSON_OPTIONS(ReqSftpStartRemoteDrag, o) { o.camel_case(); }

}  // namespace velmora
