// The file manager's outbound events: one record each, the outbound type
// fixed by the variant, the payload written with sorted keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/api/sftp_records.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/model/ws/open_step.hpp"
#include "core/model/ws/req_payload.hpp"

namespace velmora {

struct RespSftpBase {
    std::string path;
    std::string client_transfer_id;
    std::optional<std::string> resp_id;
};
VELMORA_JSON(RespSftpBase, (path, client_transfer_id, resp_id))
VELMORA_JSON_OPTIONS(RespSftpBase, o) { o.camel_case().omit_none({"resp_id"}); }

struct RespSftpEntry {
    FileEntry entry;
    std::string client_transfer_id;
};
VELMORA_JSON(RespSftpEntry, (entry, client_transfer_id))
VELMORA_JSON_OPTIONS(RespSftpEntry, o) { o.camel_case(); }

struct RespSftpError {
    std::string message;
    std::string client_transfer_id;
};
VELMORA_JSON(RespSftpError, (message, client_transfer_id))
VELMORA_JSON_OPTIONS(RespSftpError, o) { o.camel_case(); }

struct RespSftpEntries {
    bool has_parent = false;
    std::vector<FileEntry> entries;
    std::string client_transfer_id;
    std::optional<std::string> parent_path;
};
VELMORA_JSON(RespSftpEntries, (has_parent, entries, client_transfer_id, parent_path))
VELMORA_JSON_OPTIONS(RespSftpEntries, o) { o.camel_case(); }

struct RespSftpExported {
    std::vector<std::string> paths;
    std::string client_transfer_id;
};
VELMORA_JSON(RespSftpExported, (paths, client_transfer_id))
VELMORA_JSON_OPTIONS(RespSftpExported, o) { o.camel_case(); }

struct RespSftpOpenStep {
    OpenSshStep step;
    std::string client_transfer_id;
};
VELMORA_JSON(RespSftpOpenStep, (step, client_transfer_id))
VELMORA_JSON_OPTIONS(RespSftpOpenStep, o) { o.camel_case(); }

struct RespSftpFileOpened {
    std::string path;
    std::optional<std::string> edit_id;
    std::string client_transfer_id;
};
VELMORA_JSON(RespSftpFileOpened, (path, edit_id, client_transfer_id))
VELMORA_JSON_OPTIONS(RespSftpFileOpened, o) { o.camel_case(); }

// Counting phase of a transfer (55) or a delete (56): status 0 started, 1 done.
struct RespSftpTransferCount {
    std::int16_t status = 0;
    std::uint32_t total = 0;
    std::string client_transfer_id;
};
VELMORA_JSON(RespSftpTransferCount, (status, total, client_transfer_id))
VELMORA_JSON_OPTIONS(RespSftpTransferCount, o) { o.camel_case(); }
using RespSftpDeleteCount = RespSftpTransferCount;

struct RespSftpDeleteProgress {
    std::string file;
    bool finish = false;
    float percent = 0;
    std::string resp_id;
    std::uint32_t files_done = 0;
    std::uint32_t files_total = 0;
    std::string client_transfer_id;
};
VELMORA_JSON(RespSftpDeleteProgress, (file, finish, percent, resp_id, files_done, files_total, client_transfer_id))
VELMORA_JSON_OPTIONS(RespSftpDeleteProgress, o) { o.camel_case(); }

struct RespSftpStatProperties {
    std::string client_transfer_id;
    FileStatProperties properties;
};
VELMORA_JSON(RespSftpStatProperties, (client_transfer_id, properties))
VELMORA_JSON_OPTIONS(RespSftpStatProperties, o) { o.camel_case(); }

struct RespSftpTransferConflict {
    std::string path;
    std::string request_id;
    std::string client_transfer_id;
};
VELMORA_JSON(RespSftpTransferConflict, (path, request_id, client_transfer_id))
VELMORA_JSON_OPTIONS(RespSftpTransferConflict, o) { o.camel_case(); }

struct RespEventSftp {
    // Members in this order; each one's outbound type is in `code()`.
    struct Opened { RespSftpBase base; };           // 40
    struct Closed { RespSftpBase base; };           // 41
    struct Failed { RespSftpError error; };         // 51
    struct OpenStep { RespSftpOpenStep step; };     // 24
    struct HomeDir { RespSftpBase base; };          // 42
    struct Listed { RespSftpBase base; };           // 53
    struct Entries { RespSftpEntries entries; };    // 43
    struct Entry { RespSftpEntry entry; };          // 44
    struct Renamed { RespSftpBase base; };          // 45
    struct Chmodded { RespSftpBase base; };         // 46
    struct Created { RespSftpBase base; };          // 47
    struct Deleted { RespSftpBase base; };          // 48
    struct Transferred { RespSftpBase base; };      // 49
    struct DeleteProgress { RespSftpDeleteProgress progress; };   // 50
    struct StatProperties { RespSftpStatProperties properties; }; // 52
    struct Conflict { RespSftpTransferConflict conflict; };       // 54
    struct TransferCount { RespSftpTransferCount count; };        // 55
    struct DeleteCount { RespSftpDeleteCount count; };            // 56
    struct TfProgress { RespSftpTfProgress progress; };           // 57
    struct FileOpened { RespSftpFileOpened opened; };             // 58
    struct Exported { RespSftpExported exported; };               // 59

    std::variant<Opened, Closed, Failed, OpenStep, HomeDir, Listed, Entries, Entry, Renamed, Chmodded, Created,
                 Deleted, Transferred, DeleteProgress, StatProperties, Conflict, TransferCount, DeleteCount,
                 TfProgress, FileOpened, Exported>
        kind;

    std::int16_t code() const;
    // The carried record as a JSON object (keys sorted).
    json::Value to_payload() const;
    // The same payload's JSON text, written without the tree (a listing of
    // many entries goes out without building one node per value).
    std::string payload_text() const;

    // For the SSH open's progress handle: steps go out as 24, the end of the
    // connection as 41; banners are not shown in the file manager.
    static RespEventSftp on_open_step(OpenSshStep s) { return {OpenStep{{std::move(s), {}}}}; }
    static std::optional<RespEventSftp> on_auth_banner(const std::string&) { return std::nullopt; }
    static std::optional<RespEventSftp> on_session_closed() { return RespEventSftp{Closed{}}; }
};

// The event with `clientTransferId` set to `id` for the closed, error and
// open-step members; the others pass unchanged.
RespEventSftp inject_client_transfer_id(RespEventSftp ev, const std::string& id);

}  // namespace velmora
