// Connections the real program makes for a device, a collector or the model,
// aimed at its own listener in any spelling: each is refused before anything
// connects, where the program would have been its own peer and served what
// the device's protocol sends (a Telnet line is raw text) as its owner's.
#include <nlohmann/json.hpp>

#include <map>

#include "http_client.hpp"
#include "monitor_rows.hpp"
#include "process_fixture.hpp"
#include "rdp_device.hpp"
#include "support/loopback_relay.hpp"
#include "support/model_peer.hpp"
#include "support/node_client.hpp"
#include "support/ws_bridge.hpp"

namespace velmora::test {
namespace own_listener_process_test {

using nlohmann::json;
using boost::beast::http::verb;

constexpr const char* kAddressRefusal = "refused: the address leads to this application's own listener";
constexpr const char* kUrlRefusal = "refused: the url leads to this application's own listener";
constexpr std::uint16_t kOwnPort = 18790;

// A forward proxy on a loopback port: each request names its target (an
// absolute url, or CONNECT host:port), which it reaches on 127.0.0.1 and
// relays to, as the user's own proxy would.
class ForwardProxy {
public:
    ForwardProxy()
        : listener_([this](LoopbackListener& l, int client) { l.spawn([this, client] { serve(client); }); }) {}
    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
    // The ports of the targets asked for.
    std::vector<int> ports() {
        std::lock_guard g(mutex_);
        return ports_;
    }

private:
    void serve(int client) {
        std::string head;
        char c;
        while (!head.ends_with("\r\n\r\n") && ::read(client, &c, 1) == 1) head += c;
        // "GET http://host:port/path HTTP/1.1" or "CONNECT host:port HTTP/1.1".
        const std::string line = head.substr(0, head.find("\r\n"));
        const bool tunnel = line.starts_with("CONNECT ");
        std::string target = line.substr(line.find(' ') + 1);
        target.resize(target.find(' '));
        std::string authority = tunnel ? target : target.substr(target.find("//") + 2);
        authority.resize(std::min(authority.find('/'), authority.size()));
        const auto colon = authority.rfind(':');
        const auto port = colon == std::string::npos ? 80 : std::stoi(authority.substr(colon + 1));
        const int server = connect_loopback(static_cast<std::uint16_t>(port));
        {
            std::lock_guard g(mutex_);
            ports_.push_back(port);
        }
        if (server >= 0) listener_.keep(server);
        if (server < 0) return;
        if (tunnel) {
            const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
            write_all(client, reinterpret_cast<const std::uint8_t*>(ok.data()), ok.size());
        } else {
            write_all(server, reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
        }
        std::thread down([=] { relay_bytes(server, client); });
        relay_bytes(client, server);
        down.join();
    }

    std::mutex mutex_;
    std::vector<int> ports_;
    LoopbackListener listener_;  // last: it ends before what its connections use
};

class OwnListenerProcess : public ProcessTest {
protected:
    void SetUp() override {
        if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
    }
    // The program started with `proxy` for every request in its environment, no exception named.
    void launch_behind(const ForwardProxy& proxy) {
        env_overrides = {"http_proxy=" + proxy.url(), "https_proxy=" + proxy.url(), "no_proxy=", "NO_PROXY="};
        auto& proc = launch();
        ASSERT_TRUE(ready(proc)) << proc.output();
    }
    // A device on `host` whose Telnet, SSH, FTP and RDP all name the program's own port; its id.
    static std::string own_port_device(const std::string& host) {
        auto body = rdp_device_body("self " + host, kOwnPort, 1, true);
        body["device"]["host"] = host;
        const std::string id = data_of(http_call(verb::post, "/device/save_with_config", body.dump()))["device"]["id"];
        auto full = data_of(http_call(verb::get, "/device/" + id + "/with_config"));
        for (const char* config : {"config_telnet", "config_ssh", "config_ftp"}) {
            full[config]["base"]["port"] = kOwnPort;
            full[config]["base"]["username"] = "tester";
            full[config]["base"]["password"] = "pw";
        }
        full["config_ftp"]["security"] = 0;
        full["config_ssh"]["preferred_auth_method"] = 1;
        EXPECT_EQ(json::parse(http_call(verb::post, "/device/update_with_config", full.dump()).body)["code"], 200);
        return id;
    }
};

TEST_F(OwnListenerProcess, a_device_at_the_programs_own_port_is_refused_in_every_spelling_and_protocol) {
    auto& proc = launch();
    ASSERT_TRUE(ready(proc)) << proc.output();
    struct Open {
        const char* name;
        int type;    // the open message
        int output;  // the terminal's output message, 0 for none
        json data;   // beside the device id
    };
    const Open opens[] = {
        {"telnet", 10, 13, {{"size", term_size(24, 80)}}},
        {"ssh", 20, 23, {{"size", term_size(24, 80)}}},
        {"ftp", 40, 0, {{"protocol", 7}}},
        {"rdp", 80, 0, {{"size", {{"dpi", 0}, {"cols", 80}, {"rows", 24}, {"pixel_width", 800}, {"pixel_height", 600}}}}},
    };
    NodeClient c(kOwnPort);
    ASSERT_TRUE(c.wait([](const json& l) { return l.contains("connected"); }));
    for (const std::string host : {"127.0.0.1", "localhost", "127.0.0.2", "::ffff:127.0.0.1", "0.0.0.0"}) {
        const auto id = own_port_device(host);
        for (const auto& o : opens) {
            const std::string session = std::string(o.name) + "@" + host;
            SCOPED_TRACE(session);
            json data = o.data;
            data["deviceId"] = id;
            c.emit(term_msg(o.type, session, data));
            const auto refused = c.wait([&](const json& l) {
                return l.contains("msg") && l["msg"]["session_id"] == session &&
                       l["msg"].dump().find(kAddressRefusal) != std::string::npos;
            }, 20s);
            EXPECT_TRUE(refused) << log();
            // Nothing answered: no connection was made to answer it.
            if (o.output) EXPECT_EQ(c.bytes(o.output, session), "");
        }
    }
}

TEST_F(OwnListenerProcess, a_collector_aimed_at_the_programs_own_port_is_refused) {
    auto& proc = launch();
    ASSERT_TRUE(ready(proc)) << proc.output();
    json device = {{"id", ""}, {"name", "self"}, {"host", "localhost"}, {"type", 1}, {"os_type", 0}, {"updated_at", 0}};
    const std::string device_id = data_of(http_call(verb::post, "/device/save_with_config",
                                                    json{{"device", device}}.dump()))["device"]["id"];
    data_of(http_call(verb::post, "/job_device/save_batch", json::array({device_id}).dump()));
    const std::string job_device_id = data_of(http_call(verb::get, "/job_device/select_all"))[0]["id"];
    struct Probe {
        const char* name;
        int protocol;
        json template_;
        std::string arg;
        const char* refusal;
    };
    const Probe probes[] = {
        {"tcp", 6, nullptr, "18790", kAddressRefusal},
        {"tls", 7, {{"id", "tls-port"}, {"argType", 2}, {"labelI18n", "job.indicator.arg.tlsCert.port"}, {"protocol", 7}},
         "18790", kAddressRefusal},
        {"http", 5, {{"id", "http-url"}, {"argType", 1}, {"labelI18n", "job.indicator.arg.http.url"}, {"protocol", 5}},
         "http://[::ffff:127.0.0.1]:18790/device/select_all", kUrlRefusal},
    };
    for (const auto& p : probes) {
        SCOPED_TRACE(p.name);
        auto indicator = tcp_indicator(p.name, 0);
        indicator["protocol"] = p.protocol;
        indicator["arg"]["value"] = p.arg;
        if (!p.template_.is_null()) indicator["arg"]["template"] = p.template_;
        const auto link = data_of(http_call(verb::post, "/job_indicator/save_with_job",
                                            json{{"interval_secs", 3600}, {"job_device_id", job_device_id},
                                                 {"job_indicator", indicator}}
                                                .dump()));
        const auto samples = data_of(http_call(verb::post, "/job_device_2_indicator/run_once/" +
                                                               link["id"].get<std::string>()));
        ASSERT_EQ(samples.size(), 1u) << samples;
        EXPECT_EQ(samples[0]["success"], false) << samples;
        EXPECT_NE(samples[0]["error"].dump().find(p.refusal), std::string::npos) << samples;
    }
}

// A model provider at each of `urls` is refused with the url's refusal, and none is saved.
void expect_providers_refused(const std::vector<std::string>& urls) {
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        const json row{{"provider", 0}, {"url", url}, {"model", "m"}, {"key", "sk-1"}};
        const auto answer = json::parse(http_call(verb::post, "/ai_provide/insert", row.dump()).body, nullptr, false);
        EXPECT_NE(answer["code"], 200) << answer;
        EXPECT_NE(answer.value("message", "").find(kUrlRefusal), std::string::npos) << answer;
    }
    EXPECT_EQ(data_of(http_call(verb::get, "/ai_provide/select_all")).size(), 0u);
}

TEST_F(OwnListenerProcess, a_model_provider_at_the_programs_own_port_is_refused) {
    auto& proc = launch();
    ASSERT_TRUE(ready(proc)) << proc.output();
    expect_providers_refused({"http://127.0.0.1:18790/v1", "http://localhost:18790", "http://[::1]:18790/v1"});
}

// With a proxy in the program's environment the socket curl opens is the
// proxy's, which would connect to the own port for it: the target is judged
// by its own host, and a loopback target never goes through the proxy.
TEST_F(OwnListenerProcess, a_proxy_in_the_environment_neither_relays_to_the_own_port_nor_sees_loopback) {
    ForwardProxy proxy;
    ModelPeer peer;
    ASSERT_NO_FATAL_FAILURE(launch_behind(proxy));
    expect_providers_refused({"http://127.0.0.1:18790/v1", "http://localhost:18790", "http://[::1]:18790/v1",
                              "http://[::ffff:127.0.0.1]:18790/v1", "http://0.0.0.0:18790/v1", "http://127.1:18790/v1",
                              "http://models.localhost:18790/v1", "http://localhost.:18790/v1"});
    // A provider on another loopback port is reached, straight.
    const json row{{"provider", 0}, {"url", peer.url() + "/v1"}, {"model", "m"}, {"key", "sk-1"}};
    http_call(verb::post, "/ai_provide/insert", row.dump());
    EXPECT_FALSE(peer.requests().empty());
    // Nothing on this machine was asked of the proxy: not the own port, not
    // the provider, not the account service the test runs on loopback.
    EXPECT_EQ(proxy.ports(), std::vector<int>{});
}

// An HTTP MCP server row at a name only the proxy resolves (as split DNS
// does; this proxy takes every name for loopback): on the program's own port
// it is refused before the proxy is asked, with the host the row's header
// names or without; on another port it goes through. No request carries a
// header of a row's that says where it goes or came from.
TEST_F(OwnListenerProcess, an_mcp_server_row_reaches_the_own_port_neither_by_a_name_the_proxy_resolves_nor_by_its_headers) {
    ForwardProxy proxy;
    ModelPeer peer;
    ASSERT_NO_FATAL_FAILURE(launch_behind(proxy));
    const std::string split = "http://velmora-split.invalid:";
    const std::string own = "headers contains a header the program sets itself: ";
    struct Case {
        std::string url;
        json headers;
        std::string error;
    };
    const std::vector<Case> cases = {
        {split + "18790/mcp", json::object(), kUrlRefusal},
        {split + "18790/mcp", {{"Host", "127.0.0.1:18790"}}, own + "Host"},
        {peer.url() + "/mcp", {{"host", "127.0.0.1:18790"}}, own + "host"},
        {peer.url() + "/mcp", {{"X-Forwarded-Host", "127.0.0.1:18790"}}, own + "X-Forwarded-Host"},
        {peer.url() + "/mcp", {{"X-Forwarded-For", "127.0.0.1"}}, own + "X-Forwarded-For"},
        {peer.url() + "/mcp", {{"Forwarded", "for=127.0.0.1;host=127.0.0.1:18790"}}, own + "Forwarded"},
        {peer.url() + "/mcp", {{"Via", "1.1 127.0.0.1:18790"}}, own + "Via"},
        {peer.url() + "/mcp", {{"X-Real-IP", "127.0.0.1"}}, own + "X-Real-IP"},
    };
    std::map<std::string, std::string> expected;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string name = "m" + std::to_string(i);
        json row = {{"id", ""}, {"sort", 1}, {"name", name}, {"enabled", true}, {"transport", 1}, {"url", cases[i].url}};
        if (!cases[i].headers.empty()) row["headers"] = cases[i].headers.dump();
        EXPECT_EQ(json::parse(http_call(verb::post, "/ai_mcp_server/insert", row.dump()).body)["code"], 200) << name;
        expected[name] = cases[i].error;
    }
    for (const auto& r : data_of(http_call(verb::get, "/ai_mcp_server/list_runtime"))) {
        const std::string name = r["server"]["name"];
        SCOPED_TRACE(name);
        EXPECT_FALSE(r["connected"].get<bool>());
        EXPECT_NE(r["last_error"].get<std::string>().find(expected.at(name)), std::string::npos) << r;
    }
    EXPECT_EQ(proxy.ports(), std::vector<int>{});
    EXPECT_TRUE(peer.requests().empty());
    // At another port the name goes to the proxy, which relays it.
    const json through = {{"id", ""}, {"sort", 1}, {"name", "through"}, {"enabled", true}, {"transport", 1},
                          {"url", split + std::to_string(peer.port()) + "/mcp"}};
    http_call(verb::post, "/ai_mcp_server/insert", through.dump());
    EXPECT_EQ(proxy.ports(), std::vector<int>{peer.port()});
    EXPECT_FALSE(peer.requests().empty());
}

}  // namespace own_listener_process_test
}  // namespace velmora::test
