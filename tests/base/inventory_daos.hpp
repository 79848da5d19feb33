// A test fixture's inventory: the DAOs behind the device and group services
// started on its database, and the default group made.
#pragma once

#include "base/dao/dao_command_allow.hpp"
#include "base/dao/dao_config_ftp.hpp"
#include "base/dao/dao_config_rdp.hpp"
#include "base/dao/dao_config_snmp.hpp"
#include "base/dao/dao_config_ssh.hpp"
#include "base/dao/dao_config_telnet.hpp"
#include "base/dao/dao_device.hpp"
#include "base/dao/dao_group.hpp"
#include "base/dao/dao_group_2_device.hpp"
#include "base/dao/dao_port_forward.hpp"
#include "base/db_fixture.hpp"
#include "platform/service/service_group.hpp"

namespace velmora::test {

// Adds inventory start-up to a fixture `Base` that provides `started<Dao>()` and the registry
// `app`, as `DbTest` does. `Base` is a template parameter, so inherited members need `this->`, and
// their template calls the `template` keyword.
template <class Base>
class WithInventory : public Base {
protected:
    void start_inventory() {
        this->template started<DeviceDao>();
        this->template started<GroupDao>();
        this->template started<Group2DeviceDao>();
        this->template started<ConfigSshDao>();
        this->template started<ConfigTelnetDao>();
        this->template started<ConfigRdpDao>();
        this->template started<ConfigFtpDao>();
        this->template started<ConfigSnmpDao>();
        this->template started<PortForwardDao>();
        this->template started<CommandAllowDao>();
        // Comes last, when the start of every DAO above has run to its end. An error in one of
        // those starts is rethrown by `run`, and the service is then not started.
        run(this->app.template require<GroupService>()->start());
    }
};

}  // namespace velmora::test
