// The inventory services with the default group in place, and helpers for
// the inventory tests.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "core/api/device_records.hpp"
#include "core/api/result_model.hpp"
#include "core/entity/term_base.hpp"
#include "service_fixture.hpp"

namespace velmora::test {

class InventoryTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        build_services();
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

    // A device with a profile of each kind; every secret ends in "-secret".
    static ReqDevice full_request(std::string name) {
        ReqDevice req;
        req.device = device(std::move(name), "10.0.0.5");
        req.config_ssh = entity::config_ssh::make_default();
        req.config_ssh->base = base(22, "root", "ssh-secret");
        req.config_ssh->passphrase = "phrase-secret";
        req.config_ssh->keyboard_interactive_answers = nlohmann::json::array({"answer-secret"});
        req.config_ssh->device_id = "someone-else";  // bound to the saved device
        req.config_telnet = entity::config_telnet::make_default();
        req.config_telnet->base = base(23, "admin", "telnet-secret");
        req.config_telnet->terminal_types = nlohmann::json::array({"vt100"});
        req.config_rdp = entity::config_rdp::make_default();
        req.config_rdp->base = base(3389, "Administrator", "rdp-secret");
        req.config_ftp = entity::config_ftp::make_default();
        req.config_ftp->base = base(21, "ftp", "ftp-secret");
        req.config_snmp = entity::config_snmp::make_default();
        req.config_snmp->community = "snmp-secret";
        return req;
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
