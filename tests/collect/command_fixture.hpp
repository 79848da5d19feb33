// The monitoring API with the inventory services the command collectors
// need (devices with SSH and Telnet profiles, key pairs, the trust store),
// the SSH and Telnet collectors with their pools, and indicator helpers.
#pragma once

#include "base/dao/dao_config_ftp.hpp"
#include "base/dao/dao_config_key_pair.hpp"
#include "base/dao/dao_config_rdp.hpp"
#include "base/dao/dao_config_snmp.hpp"
#include "base/dao/dao_config_ssh.hpp"
#include "base/dao/dao_config_telnet.hpp"
#include "base/dao/dao_command_allow.hpp"
#include "base/dao/dao_group.hpp"
#include "base/dao/dao_group_2_device.hpp"
#include "base/dao/dao_known_host.hpp"
#include "base/dao/dao_port_forward.hpp"
#include "collect/collector/collector_agent.hpp"
#include "collect/collector/impl/collector_ssh.hpp"
#include "collect/collector/impl/collector_telnet.hpp"
#include "collect/collector/pool/ssh_anchor_pool.hpp"
#include "collect/collector/pool/telnet_anchor_pool.hpp"
#include "core/entity/term_base.hpp"
#include "monitor_fixture.hpp"
#include "platform/service/service_config_key_pair.hpp"
#include "platform/service/service_config_ssh.hpp"
#include "platform/service/service_config_telnet.hpp"
#include "platform/service/service_group.hpp"
#include "platform/service/service_known_host.hpp"
#include "remote/ssh/client_session_factory.hpp"
#include "remote/sshd_fixture.hpp"

#ifndef REQUIRE_SSHD
#define REQUIRE_SSHD(s) \
    if (!(s).ok()) GTEST_SKIP() << "sshd cannot run here: " << (s).why()
#endif

namespace velmora::test {

class CommandApi : public MonitorApi {
protected:
    void SetUp() override {
        MonitorApi::SetUp();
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
        started<ConfigKeyPairDao>();
        run(app.require<GroupService>()->start());
    }
    void TearDown() override {
        if (collectors) {
            run_async(app.require<SshAnchorPool>()->on_exit());
            run_async(app.require<TelnetAnchorPool>()->on_exit());
        }
        MonitorApi::TearDown();
    }

    void start_collectors() {
        start_monitoring();
        run_async(app.require<SshAnchorPool>()->start());
        run_async(app.require<TelnetAnchorPool>()->start());
        run_async(app.require<CollectorSsh>()->start());
        run_async(app.require<CollectorTelnet>()->start());
        collectors = true;
    }
    // Writes settings columns straight to the row and reloads it.
    // Held under the settings write lock, so that a scheduler heartbeat's
    // read-modify-write of the row cannot put the old values back.
    void settings(const std::string& assignments) {
        run([](std::filesystem::path db, std::string sql, std::shared_ptr<ConfigDao> dao) -> boost::asio::awaitable<void> {
            auto guard = co_await ConfigService::write_lock().lock();
            RawDb(db).exec(sql);
            co_await dao->load();
        }(file, "UPDATE config SET " + assignments, app.require<ConfigDao>()));
    }

    struct Target {
        std::string job_device_id;
        std::string device_id;
    };
    Target monitored(const std::string& host = "127.0.0.1") {
        Target t;
        t.job_device_id = job_device(host);
        t.device_id = RawDb(file).one("SELECT device_id FROM job_device WHERE id = '" + t.job_device_id + "'");
        return t;
    }
    // An SSH profile for the device that logs in to `sshd` with its key, at
    // `port` when the way to it goes through a relay.
    void ssh_profile(const std::string& device_id, const Sshd& sshd, bool trusted = true,
                     std::optional<std::uint16_t> port = std::nullopt) {
        entity::config_key_pair::Model pair;
        pair.name = "collector key";
        pair.private_key = sshd.client_private_key();
        auto pair_id = run(app.require<ConfigKeyPairService>()->insert(std::move(pair))).read()->id;
        auto cfg = entity::config_ssh::make_default();
        entity::ConfigTermBase base;
        base.port = port.value_or(sshd.port());
        base.username = sshd.user();
        cfg.base = entity::encode_term_base(base);
        cfg.device_id = device_id;
        cfg.config_key_pair_id = pair_id;
        run(app.require<ConfigSshService>()->insert(std::move(cfg)));
        if (trusted) {
            run_async(app.require<KnownHostService>()->upsert_trusted("127.0.0.1", base.port, "ssh-ed25519",
                                                                       sshd.host_sha256()));
        }
    }
    // A Telnet profile for the test telnetd's user.
    void telnet_profile(const std::string& device_id, std::uint16_t port, std::int16_t max_sessions = 0,
                        const std::string& user = "tester") {
        auto cfg = entity::config_telnet::make_default();
        entity::ConfigTermBase base;
        base.port = port;
        base.username = user;
        base.password = "s3cret";
        entity::set_base(cfg, base);
        cfg.device_id = device_id;
        cfg.max_sessions = max_sessions;
        // nvt_eol stays off: telnetd's CR NUL is read as CR all the same.
        run(app.require<ConfigTelnetService>()->insert(std::move(cfg)));
    }

    // A command indicator: protocol 1 or 2, parser 1 exit code, 2 regex, 3 JSONPath.
    static json command_indicator(const std::string& name, std::int16_t protocol, const std::string& command,
                                  std::int16_t parser, const std::string& expr = "", const std::string& transform = "") {
        auto i = tcp_indicator(name, command, protocol);
        const std::string kind = protocol == 1 ? "ssh" : "telnet";
        i["arg"]["template"] = {{"id", kind + "-script"}, {"argType", 1},
                                {"labelI18n", "job.indicator.arg." + kind + ".script"}, {"protocol", protocol}};
        i["parser_type"] = parser;
        i["parse_expr"] = expr;
        i["transform_expr"] = transform;
        i["display_unit"] = 0;
        // Run only when a test asks: the scheduler skips disabled indicators,
        // so no scheduled run races the test's own view of the pools.
        i["enabled"] = false;
        return i;
    }
    json run_once(const json& link) {
        return envelope("POST", "/job_device_2_indicator/run_once/" + link["id"].get<std::string>());
    }
    // The one sample of a run-once that produced one.
    json sample_of(const json& link) {
        auto e = run_once(link);
        EXPECT_EQ(e["code"], 200) << e;
        if (!e["data"].is_array() || e["data"].size() != 1) {
            ADD_FAILURE() << "expected one sample: " << e;
            return json();
        }
        return e["data"][0];
    }

    bool collectors = false;
};

}  // namespace velmora::test
