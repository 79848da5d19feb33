// The inventory services over a real app.db in a temporary data directory,
// built and started the way start-up builds them.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "base/dao/dao_command_allow.hpp"
#include "base/dao/dao_config_ftp.hpp"
#include "base/dao/dao_config_key_pair.hpp"
#include "base/dao/dao_config_rdp.hpp"
#include "base/dao/dao_config_serial.hpp"
#include "base/dao/dao_config_snmp.hpp"
#include "base/dao/dao_config_ssh.hpp"
#include "base/dao/dao_config_telnet.hpp"
#include "base/dao/dao_device.hpp"
#include "base/dao/dao_group.hpp"
#include "base/dao/dao_group_2_device.hpp"
#include "base/dao/dao_known_host.hpp"
#include "base/dao/dao_port_forward.hpp"
#include "base/db_fixture.hpp"
#include "core/api/result_model.hpp"
#include "core/entity/term_base.hpp"
#include "platform/service/service_command_allow.hpp"
#include "platform/service/service_config_ftp.hpp"
#include "platform/service/service_config_rdp.hpp"
#include "platform/service/service_config_snmp.hpp"
#include "platform/service/service_config_ssh.hpp"
#include "platform/service/service_config_telnet.hpp"
#include "platform/service/service_device.hpp"
#include "platform/service/service_group.hpp"
#include "platform/service/service_group_2_device.hpp"
#include "platform/service/service_known_host.hpp"
#include "platform/service/service_port_forward.hpp"

namespace velmora::test {

class InventoryTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        start_database();
        started<DeviceDao>();
        started<GroupDao>();
        started<Group2DeviceDao>();
        started<ConfigSshDao>();
        started<ConfigTelnetDao>();
        started<ConfigRdpDao>();
        started<ConfigFtpDao>();
        started<ConfigSnmpDao>();
        started<PortForwardDao>();
        started<CommandAllowDao>();
        started<KnownHostDao>();
        devices = app.require<DeviceService>();
        groups = app.require<GroupService>();
        links = app.require<Group2DeviceService>();
        run(groups->start());
    }

    // The code of the business error that `fn` throws, or 0.
    template <class F>
    static std::int32_t biz_code(F&& fn, std::string* message = nullptr) {
        try {
            fn();
        } catch (const std::exception& e) {
            if (auto* biz = find_biz_error(e)) {
                if (message) *message = biz->message;
                return biz->code;
            }
            throw;
        }
        return 0;
    }

    static entity::device::Model device(std::string name, std::string host) {
        entity::device::Model d;
        d.name = std::move(name);
        d.host = std::move(host);
        d.type = 1;
        return d;
    }

    static nlohmann::json base(std::uint16_t port, std::string user, std::optional<std::string> password) {
        entity::ConfigTermBase b;
        b.port = port;
        b.username = std::move(user);
        b.password = std::move(password);
        b.keepalive_interval_seconds = 30;
        return entity::encode_term_base(b);
    }

    std::string group(std::string name) {
        entity::group::Model g;
        g.name = std::move(name);
        return run(groups->insert(std::move(g))).read()->id;
    }

    std::string count(const std::string& table, const std::string& where = "1") {
        RawDb raw(file);
        return raw.one("SELECT count(*) FROM \"" + table + "\" WHERE " + where);
    }

    std::shared_ptr<DeviceService> devices;
    std::shared_ptr<GroupService> groups;
    std::shared_ptr<Group2DeviceService> links;
};

}  // namespace velmora::test
