// JSON forms of the inventory and settings rows, and the typed views of
// their JSON columns.
#include "core/entity/json_form.hpp"

#include "core/entity/account_token.hpp"
#include "core/entity/cloud_sync_state.hpp"
#include "core/entity/command_allow.hpp"
#include "core/entity/command_rule.hpp"
#include "core/entity/config.hpp"
#include "core/entity/config_ftp.hpp"
#include "core/entity/config_key_pair.hpp"
#include "core/entity/config_rdp.hpp"
#include "core/entity/config_serial.hpp"
#include "core/entity/config_snmp.hpp"
#include "core/entity/config_ssh.hpp"
#include "core/entity/config_telnet.hpp"
#include "core/entity/device.hpp"
#include "core/entity/group.hpp"
#include "core/entity/group_2_device.hpp"
#include "core/entity/known_host.hpp"
#include "core/entity/port_forward.hpp"
#include "core/entity/session_record.hpp"
#include "core/entity/snippet.hpp"
#include "core/entity/term_base.hpp"
#include "core/json/codec_impl.hpp"

namespace velmora::json {

void write_json_column(Writer& w, const nlohmann::json& v) { w.value(Value(v)); }

void json_read(Reader& r, nlohmann::json& v) {
    Value tree;
    r.read_value(tree);
    v = tree.is_null() ? nlohmann::json() : std::move(tree.raw());
}

}  // namespace velmora::json

namespace velmora::entity {

ConfigTermBase decode_term_base(const nlohmann::json& base) { return json::from_value<ConfigTermBase>(json::Value(base)); }

nlohmann::json encode_term_base(const ConfigTermBase& base) { return std::move(json::to_value(base).raw()); }

void hide_base_password(nlohmann::json& base) {
    if (base.is_null()) return;
    try {
        auto typed = decode_term_base(base);
        typed.password.reset();
        base = encode_term_base(typed);
    } catch (const json::DecodeError&) {
        // Not a terminal base: keep nothing that could be its password.
        if (base.is_object()) base["password"] = nullptr;
        else base = nullptr;
    }
}

namespace {
template <class T, class J>
std::optional<T> typed_column(const std::optional<J>& column) {
    if (!column) return std::nullopt;
    return json::from_value<T>(json::Value(*column));
}
template <class T>
std::optional<nlohmann::json> column_of(const std::optional<T>& value) {
    if (!value) return std::nullopt;
    return std::move(json::to_value(*value).raw());
}
}  // namespace

std::optional<std::vector<std::string>> config_ssh::get_keyboard_interactive_answers(const Model& row) {
    return typed_column<std::vector<std::string>>(row.keyboard_interactive_answers);
}

std::optional<std::map<std::string, std::string>> config_telnet::get_environment(const Model& row) {
    return typed_column<std::map<std::string, std::string>>(row.environment);
}
void config_telnet::set_environment(Model& row, const std::optional<std::map<std::string, std::string>>& env) {
    row.environment = column_of(env);
}
std::optional<std::vector<std::string>> config_telnet::get_terminal_types(const Model& row) {
    return typed_column<std::vector<std::string>>(row.terminal_types);
}
void config_telnet::set_terminal_types(Model& row, const std::optional<std::vector<std::string>>& types) {
    row.terminal_types = column_of(types);
}

}  // namespace velmora::entity

VELMORA_JSON_IMPL(velmora::entity::ConfigTermBase);
VELMORA_JSON_IMPL(velmora::entity::account_token::Model);
VELMORA_JSON_IMPL(velmora::entity::cloud_sync_state::Model);
VELMORA_JSON_IMPL(velmora::entity::command_allow::Model);
VELMORA_JSON_IMPL(velmora::entity::command_rule::Model);
VELMORA_JSON_IMPL(velmora::entity::config::Model);
VELMORA_JSON_IMPL(velmora::entity::config_ftp::Model);
VELMORA_JSON_IMPL(velmora::entity::config_key_pair::Model);
VELMORA_JSON_IMPL(velmora::entity::config_rdp::Model);
VELMORA_JSON_IMPL(velmora::entity::config_serial::Model);
VELMORA_JSON_IMPL(velmora::entity::config_snmp::Model);
VELMORA_JSON_IMPL(velmora::entity::config_ssh::Model);
VELMORA_JSON_IMPL(velmora::entity::config_telnet::Model);
VELMORA_JSON_IMPL(velmora::entity::device::Model);
VELMORA_JSON_IMPL(velmora::entity::group::Model);
VELMORA_JSON_IMPL(velmora::entity::group_2_device::Model);
VELMORA_JSON_IMPL(velmora::entity::known_host::Model);
VELMORA_JSON_IMPL(velmora::entity::port_forward::Model);
VELMORA_JSON_IMPL(velmora::entity::session_record::Model);
VELMORA_JSON_IMPL(velmora::entity::snippet::Model);

// Other files reach a row's JSON rules through its header's declaration alone.
template void velmora::entity::json_options<velmora::entity::account_token::Model, velmora::json::Options>(velmora::json::Options&);
template void velmora::entity::json_options<velmora::entity::cloud_sync_state::Model, velmora::json::Options>(velmora::json::Options&);
template void velmora::entity::json_options<velmora::entity::command_allow::Model, velmora::json::Options>(velmora::json::Options&);
template void velmora::entity::json_options<velmora::entity::command_rule::Model, velmora::json::Options>(velmora::json::Options&);
template void velmora::entity::json_options<velmora::entity::config::Model, velmora::json::Options>(velmora::json::Options&);
template void velmora::entity::json_options<velmora::entity::config_ftp::Model, velmora::json::Options>(velmora::json::Options&);
template void velmora::entity::json_options<velmora::entity::config_key_pair::Model, velmora::json::Options>(velmora::json::Options&);
template void velmora::entity::json_options<velmora::entity::config_rdp::Model, velmora::json::Options>(velmora::json::Options&);
template void velmora::entity::json_options<velmora::entity::config_serial::Model, velmora::json::Options>(velmora::json::Options&);
template void velmora::entity::json_options<velmora::entity::config_snmp::Model, velmora::json::Options>(velmora::json::Options&);
template void velmora::entity::json_options<velmora::entity::config_ssh::Model, velmora::json::Options>(velmora::json::Options&);
template void velmora::entity::json_options<velmora::entity::config_telnet::Model, velmora::json::Options>(velmora::json::Options&);
template void velmora::entity::json_options<velmora::entity::device::Model, velmora::json::Options>(velmora::json::Options&);
template void velmora::entity::json_options<velmora::entity::group::Model, velmora::json::Options>(velmora::json::Options&);
template void velmora::entity::json_options<velmora::entity::group_2_device::Model, velmora::json::Options>(velmora::json::Options&);
template void velmora::entity::json_options<velmora::entity::known_host::Model, velmora::json::Options>(velmora::json::Options&);
template void velmora::entity::json_options<velmora::entity::port_forward::Model, velmora::json::Options>(velmora::json::Options&);
template void velmora::entity::json_options<velmora::entity::session_record::Model, velmora::json::Options>(velmora::json::Options&);
template void velmora::entity::json_options<velmora::entity::snippet::Model, velmora::json::Options>(velmora::json::Options&);
