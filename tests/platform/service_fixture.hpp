// The entity services over a real app.db, built and started the way
// start-up builds them.
#pragma once

#include <nlohmann/json.hpp>

#include "ai/service/service_ai_chat.hpp"
#include "ai/service/service_ai_chat_2_project.hpp"
#include "ai/service/service_ai_chat_item.hpp"
#include "ai/service/service_ai_chat_memory.hpp"
#include "ai/service/service_ai_chat_memory_snapshot.hpp"
#include "ai/service/service_ai_file_change.hpp"
#include "ai/service/service_ai_mcp_server.hpp"
#include "ai/service/service_ai_plan_run.hpp"
#include "ai/service/service_ai_plan_task.hpp"
#include "ai/service/service_ai_project.hpp"
#include "ai/service/service_ai_provide.hpp"
#include "ai/service/service_ai_skill.hpp"
#include "ai/service/service_job_discover.hpp"
#include "collect/service/service_job_device.hpp"
#include "collect/service/service_job_device_2_indicator.hpp"
#include "collect/service/service_job_indicator.hpp"
#include "base/db_fixture.hpp"
#include "core/json/codec.hpp"
#include "platform/desktop/linux_shell.hpp"
#include "platform/service/service_account_token.hpp"
#include "platform/service/service_command_allow.hpp"
#include "platform/service/service_command_rule.hpp"
#include "platform/service/service_config.hpp"
#include "platform/service/service_config_ftp.hpp"
#include "platform/service/service_config_key_pair.hpp"
#include "platform/service/service_config_rdp.hpp"
#include "platform/service/service_config_serial.hpp"
#include "platform/service/service_config_snmp.hpp"
#include "platform/service/service_config_ssh.hpp"
#include "platform/service/service_config_telnet.hpp"
#include "platform/service/service_device.hpp"
#include "platform/service/service_group.hpp"
#include "platform/service/service_group_2_device.hpp"
#include "platform/service/service_job_indicator_alert.hpp"
#include "platform/service/service_known_host.hpp"
#include "platform/service/service_port_forward.hpp"
#include "platform/service/service_snippet.hpp"

namespace velmora::test {

class ServiceTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        // The account component holds the desktop shell: on this platform a log of its requests.
        app.add<DesktopShell>(std::make_shared<LinuxShell>(LinuxShell::Context{"velmora-test", "velmora", "0.1.0"},
                                                           std::vector<std::string>{"velmora"}));
        start_database();
        start_daos<AccountTokenDao, CommandAllowDao, CommandRuleDao, ConfigFtpDao, ConfigKeyPairDao, ConfigRdpDao,
                   ConfigSerialDao, ConfigSnmpDao, ConfigSshDao, ConfigTelnetDao, DeviceDao, GroupDao, Group2DeviceDao,
                   KnownHostDao, PortForwardDao, SnippetDao>();
        start_daos<AiProvideDao, AiChat2ProjectDao, AiChatItemDao, AiChatMemoryDao, AiChatMemorySnapshotDao, AiChatDao, AiFileChangeDao, AiPlanRunDao, AiPlanTaskDao, AiProjectDao, AiSkillDao, JobDiscoverDao, AiMcpServerDao, JobDevice2IndicatorDao, JobDeviceDao, JobIndicatorDao, JobIndicatorAlertDao>();
    }

    template <class... Dao>
    void start_daos() {
        (started<Dao>(), ...);
    }

    // Builds every entity service, as start-up does before wiring the registries.
    void build_services() {
        (void)(app.require<AccountTokenService>(), app.require<CommandAllowService>(), app.require<CommandRuleService>(), app.require<ConfigService>(),
               app.require<ConfigFtpService>(), app.require<ConfigKeyPairService>(), app.require<ConfigRdpService>(),
               app.require<ConfigSerialService>(), app.require<ConfigSnmpService>(), app.require<ConfigSshService>(),
               app.require<ConfigTelnetService>(), app.require<DeviceService>(), app.require<GroupService>(),
               app.require<Group2DeviceService>(), app.require<KnownHostService>(), app.require<PortForwardService>(),
               app.require<SnippetService>());
        (void)(app.require<AiProvideService>(), app.require<AiChat2ProjectService>(), app.require<AiChatItemService>(), app.require<AiChatMemoryService>(), app.require<AiChatMemorySnapshotService>(), app.require<AiChatService>(), app.require<AiFileChangeService>(), app.require<AiPlanRunService>(), app.require<AiPlanTaskService>(), app.require<AiProjectService>(), app.require<AiSkillService>(), app.require<JobDiscoverService>(), app.require<AiMcpServerService>(), app.require<JobDevice2IndicatorService>(), app.require<JobDeviceService>(), app.require<JobIndicatorService>(), app.require<JobIndicatorAlertService>());
    }

    // A row's JSON form as a tree.
    template <class M>
    static nlohmann::json form(const M& row) {
        return std::move(::velmora::json::to_value(row).raw());
    }
};

inline entity::snippet::Model snippet(std::string id, std::string name, std::string command = "uptime") {
    entity::snippet::Model s{};
    s.id = std::move(id);
    s.name = std::move(name);
    s.command = std::move(command);
    return s;
}

}  // namespace velmora::test
