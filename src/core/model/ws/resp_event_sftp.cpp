/*
 * Gives an SFTP event its outbound type, its payload as a JSON tree and the same payload as text.
 * The type comes from a table indexed by variant position, while both payload forms visit the held
 * member and unwrap its single record. A new variant member therefore needs a table entry, but no
 * new visiting code.
 */
#include "core/model/ws/resp_event_sftp.hpp"

#include <nlohmann/json.hpp>

#include "core/json/codec_impl.hpp"

VELMORA_JSON_IMPL(velmora::RespSftpBase);
VELMORA_JSON_IMPL(velmora::RespSftpEntry);
VELMORA_JSON_IMPL(velmora::RespSftpError);
VELMORA_JSON_IMPL(velmora::RespSftpEntries);
VELMORA_JSON_IMPL(velmora::RespSftpExported);
VELMORA_JSON_IMPL(velmora::RespSftpOpenStep);
VELMORA_JSON_IMPL(velmora::RespSftpFileOpened);
VELMORA_JSON_IMPL(velmora::RespSftpTransferCount);
VELMORA_JSON_IMPL(velmora::RespSftpDeleteProgress);
VELMORA_JSON_IMPL(velmora::RespSftpStatProperties);
VELMORA_JSON_IMPL(velmora::RespSftpTransferConflict);

namespace velmora {

std::int16_t RespEventSftp::code() const {
    // The order must match the variant's declaration: Failed stands third, so index 2 yields 51.
    static constexpr std::int16_t codes[] = {40, 41, 51, 24, 42, 53, 43, 44, 45, 46, 47,
                                             48, 49, 50, 52, 54, 55, 56, 57, 58, 59};
    return codes[kind.index()];
}

json::Value RespEventSftp::to_payload() const {
    return std::visit([](const auto& member) -> json::Value {
        // Every member holds exactly one record.
        const auto& [record] = member;
        return json::to_value(record);
    }, kind);
}

std::string RespEventSftp::payload_text() const {
    return std::visit([](const auto& member) {
        const auto& [record] = member;
        return json::to_sorted_text(record);
    }, kind);
}

// Works on its own by-value copy; at most one of the three lookups can match, since a variant
// holds one member.
RespEventSftp inject_client_transfer_id(RespEventSftp ev, const std::string& id) {
    if (auto* c = std::get_if<RespEventSftp::Closed>(&ev.kind)) c->base.client_transfer_id = id;
    if (auto* f = std::get_if<RespEventSftp::Failed>(&ev.kind)) f->error.client_transfer_id = id;
    if (auto* s = std::get_if<RespEventSftp::OpenStep>(&ev.kind)) s->step.client_transfer_id = id;
    return ev;
}

}  // namespace velmora
