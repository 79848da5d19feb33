// Devices of the real program on a test's sshd, made over its routes.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/db/data_conn_factory.hpp"
#include "base/db_fixture.hpp"
#include "http_client.hpp"
#include "process_fixture.hpp"
#include "remote/sshd_fixture.hpp"

namespace velmora::test {

// A device on `sshd` that logs in as the sshd's user with `password` (at
// `port` in place of the sshd's, such as a relay's); its id.
inline std::string sshd_device(const Sshd& sshd, const std::string& name, const std::string& password,
                               std::optional<std::uint16_t> port = std::nullopt) {
    using nlohmann::json;
    using boost::beast::http::verb;
    json device{{"id", ""}, {"name", name}, {"host", "127.0.0.1"}, {"type", 1}, {"os_type", 0}, {"updated_at", 0}};
    auto saved = json::parse(http_call(verb::post, "/device/save_with_config", json{{"device", device}}.dump()).body);
    const std::string id = saved["data"]["device"]["id"];
    auto full = json::parse(http_call(verb::get, "/device/" + id + "/with_config").body)["data"];
    full["config_ssh"]["base"]["port"] = port.value_or(sshd.port());
    full["config_ssh"]["base"]["username"] = sshd.user();
    full["config_ssh"]["base"]["password"] = password;
    // A terminal would otherwise ask which of the server's methods to use.
    full["config_ssh"]["preferred_auth_method"] = 1;
    EXPECT_EQ(json::parse(http_call(verb::post, "/device/update_with_config", full.dump()).body)["code"], 200);
    return id;
}

// The sshd's host key trusted in the app.db under `data` (at `port` in place
// of the sshd's); the program must be down.
inline void trust_sshd_key(const std::filesystem::path& data, const Sshd& sshd,
                           std::optional<std::uint16_t> port = std::nullopt) {
    const auto at = std::to_string(port.value_or(sshd.port()));
    RawDb(DataConnFactory::db_file(data))
        .exec("INSERT INTO known_host (id, port, host, sha256, trusted_at, algorithm) VALUES ('kh" + at + "', " + at +
              ", '127.0.0.1', '" + sshd.host_sha256() + "', 1, 'ssh-ed25519')");
}

// Tests of the program on a test's sshd.
class SshdProcessTest : public ProcessTest {
protected:
    // The program, started once to make its data and again with `sshd`'s
    // host key trusted (also at the ports of `relays` in front of it).
    Proc& launch_trusting(const Sshd& sshd, const std::vector<std::uint16_t>& relays = {}) {
        auto* proc = &launch();
        EXPECT_TRUE(ready(*proc)) << proc->output();
        proc->signal(SIGTERM);
        EXPECT_TRUE(proc->wait(15s)) << proc->output();
        trust_sshd_key(data, sshd);
        for (auto port : relays) trust_sshd_key(data, sshd, port);
        proc = &launch();
        EXPECT_TRUE(ready(*proc)) << proc->output();
        return *proc;
    }
};

}  // namespace velmora::test
