// Fresh rows of the entities that have one.
#include <chrono>

#include "core/entity/config_ftp.hpp"
#include "core/entity/config_rdp.hpp"
#include "core/entity/config_snmp.hpp"
#include "core/entity/config_ssh.hpp"
#include "core/entity/config_telnet.hpp"
#include "core/entity/device.hpp"
#include "core/id_factory.hpp"
#include "core/entity/term_base.hpp"

namespace velmora::entity {

device::Model device::new_local() {
    Model m;
    m.id = std::string(kLocalId);
    m.name = "Local";
    m.host = "local";
    m.type = 0;
    m.os_type = 201;
    m.updated_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    return m;
}

device::Model device::make_default() {
    Model m;
    m.id = id_factory::uuid();
    m.type = 1;
    return m;
}

config_ssh::Model config_ssh::make_default() {
    Model m;
    m.base = fresh_term_base(22);
    return m;
}

config_ftp::Model config_ftp::make_default() {
    Model m;
    m.base = fresh_term_base(21);
    return m;
}

config_telnet::Model config_telnet::make_default() {
    Model m;
    m.base = fresh_term_base(23);
    return m;
}

std::int16_t config_telnet::resolve_cmd_verify_timeout_seconds(const Model& row) {
    std::int16_t v = row.cmd_verify_timeout_seconds.value_or(10);
    if (v <= 0) return 10;
    return v > 120 ? std::int16_t(120) : v;
}

config_rdp::Model config_rdp::make_default() {
    Model m;
    m.base = fresh_term_base(3389);
    return m;
}

config_snmp::Model config_snmp::make_default() {
    Model m;
    m.version = 2;
    m.community = std::string(kDefaultCommunity);
    m.port = 161;
    m.retries = 1;
    m.timeout_seconds = 3;
    return m;
}

}  // namespace velmora::entity
