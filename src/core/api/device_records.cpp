/*
 * Removes stored secrets from a device record and supplies the JSON codec definitions for the
 * inventory records. The redaction works on its own by-value copy, so a caller that passes an
 * lvalue keeps the secrets in its record.
 */
#include "core/api/device_records.hpp"

#include "core/entity/json_form.hpp"
#include "core/entity/term_base.hpp"
#include "core/json/codec_impl.hpp"

namespace velmora {

namespace {

// A base whose password cannot be removed is not passed on at all.
template <class M>
void redact_base(std::optional<M>& row) {
    if (!row) return;
    try {
        auto base = entity::get_base(*row);
        base.password.reset();
        entity::set_base(*row, base);
    } catch (const std::exception&) {
        // Reached when the base cannot be read or written back; the profile itself stays present,
        // only its base becomes null.
        row->base = nullptr;
    }
}

}  // namespace

RespDevice RespDevice::redact(RespDevice resp) {
    redact_base(resp.config_ssh);
    // These two secrets sit on the SSH row itself, outside the base, so redact_base does not reach
    // them.
    if (resp.config_ssh) {
        resp.config_ssh->passphrase.reset();
        resp.config_ssh->keyboard_interactive_answers.reset();
    }
    redact_base(resp.config_telnet);
    redact_base(resp.config_rdp);
    redact_base(resp.config_ftp);
    if (resp.config_snmp) resp.config_snmp->community.clear();
    return resp;
}

}  // namespace velmora

VELMORA_JSON_IMPL(velmora::RespDevice);
VELMORA_JSON_IMPL(velmora::ReqDevice);
VELMORA_JSON_IMPL(velmora::ReqGroupSet);
VELMORA_JSON_IMPL(velmora::RespTree);
VELMORA_JSON_IMPL(velmora::DeviceImportItem);
VELMORA_JSON_IMPL(velmora::ReqDeviceImportPreview);
VELMORA_JSON_IMPL(velmora::ReqDeviceImportApply);
VELMORA_JSON_IMPL(velmora::RespDeviceImportApply);
VELMORA_JSON_IMPL(velmora::RespAiDevicesInfo);
VELMORA_JSON_IMPL(velmora::RespAiGroupInfo);
VELMORA_JSON_IMPL(velmora::RespAiSshBatchItem);
