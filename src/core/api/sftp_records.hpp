// File-manager records filled by the shared utilities.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"

namespace velmora {

// Progress of a transfer (JSON keys in camel case, in this order).
struct RespSftpTfProgress {
    std::uint64_t speed = 0;  // bytes per second
    bool finish = false;
    std::string file;
    float percent = 0;
    std::uint32_t files_done = 0;
    std::uint32_t files_total = 0;
    std::string resp_id;
    std::uint64_t transfer_total = 0;
    std::uint64_t transfer_done = 0;
    std::string client_transfer_id;

    bool operator==(const RespSftpTfProgress&) const = default;
};
VELMORA_JSON(RespSftpTfProgress, (speed, finish, file, percent, files_done, files_total, resp_id, transfer_total,
                                  transfer_done, client_transfer_id))
VELMORA_JSON_OPTIONS(RespSftpTfProgress, o) { o.camel_case(); }

// The file manager's copy of entries to the clipboard.
struct RespSftpFileCopy {
    std::int8_t source_kind = 0;  // 0 the local disk, 1 a remote session
    std::vector<std::string> names;
    std::string source_path;
    std::optional<std::string> side_session_id;
    std::string source_client_transfer_id;

    bool operator==(const RespSftpFileCopy&) const = default;
};
VELMORA_JSON(RespSftpFileCopy, (source_kind, names, source_path, side_session_id, source_client_transfer_id))
VELMORA_JSON_OPTIONS(RespSftpFileCopy, o) { o.camel_case().defaults({"source_kind"}); }

// Pasting the current copy into a directory.
struct RespSftpFilePaste {
    std::int8_t source_kind = 0;  // 0 the local disk, 1 a remote session
    std::string target_path;
    std::optional<std::string> side_session_id;
    std::string target_client_transfer_id;

    bool operator==(const RespSftpFilePaste&) const = default;
};
VELMORA_JSON(RespSftpFilePaste, (source_kind, target_path, side_session_id, target_client_transfer_id))
VELMORA_JSON_OPTIONS(RespSftpFilePaste, o) { o.camel_case().defaults({"source_kind"}); }

}  // namespace velmora
