// The account routes on a running server, with the account component, the
// real socket.io client watching the account events and the account-service
// stand-in keeping its accounts, tokens, devices and shared settings.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include "app/http/account_token_gate.hpp"
#include "app/http/route_registry.hpp"
#include "app/http/socket_io.hpp"
#include "base/db_fixture.hpp"
#include "core/cloud_provide.hpp"
#include "http_fixture.hpp"
#include "platform/desktop/linux_shell.hpp"
#include "platform/desktop/service_window.hpp"
#include "platform/service/base_api.hpp"
#include "platform/service/service_account_token.hpp"
#include "platform/service/service_config.hpp"
#include "support/account_peer.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/node_client.hpp"
#include "support/ws_bridge.hpp"

namespace velmora::test {

using nlohmann::json;
using namespace std::chrono_literals;

inline constexpr const char* kLogin = "/api/userApi/clientLogin";
inline constexpr const char* kRegister = "/api/deviceApi/register";

// A shell whose latest opening a test sets, with the main window built.
struct LinkShell : LinuxShell {
    // Building the window in the constructor means it exists before the shell is registered and
    // its main thread starts.
    LinkShell() : LinuxShell({"velmora-test", "velmora", "0.1.0"}, {"velmora"}) {
        build_window(WindowService::main_window_spec());
    }
};

// Tests send HTTP requests to a real server and then compare four places: the reply, the
// account_token table, the process-wide token and cloud key, and the events the socket client
// received.
class AccountRoutes : public DbTest {
protected:
    void SetUp() override {
        // GoogleTest still calls TearDown after a skip here, so its steps must cope with a client
        // and thread that were never set.
        if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
        ASSERT_TRUE(peer.started()) << "the account-service stand-in did not start";
        DbTest::SetUp();
        start_database();
        install_account_token_source();
        app.add(started_app_config());
        shell = std::make_shared<LinkShell>();
        app.add<DesktopShell>(shell);
        // Shell tasks need a thread that serves them while requests run elsewhere. The loop ends
        // through the stop token when the jthread is replaced in TearDown.
        main_thread = std::jthread([this](std::stop_token stop) { shell->serve_main_tasks(stop); });
        ws = std::make_shared<WsManager>();
        app.add(ws);
        started<ConfigDao>();
        run(app.require<ConfigService>()->ensure_default_config());
        started<AccountTokenDao>();
        BaseApiService::api_set_version("0.1.0");
        BaseApiService::api_configure(peer.base(), 10s);
        // The token is static state shared by the whole process, so it is cleared here and again
        // in TearDown to keep tests from seeing each other's sign-in.
        BaseApiService::api_set_token(std::nullopt);
        entity::ai_provide::Model cloud;
        cloud.id = "cloud";
        // cloud_key reads the first entry of this list, so it must hold at least one model.
        cloud_provide::cloud_list().write()->assign({cloud_provide::Entry(cloud)});
        cloud_provide::update_cloud_key(std::nullopt);

        // The socket endpoint and its listener are in place before the server starts, so the first
        // connection already reaches ws.
        server.socket_io = std::make_shared<http::SocketIoEndpoint>(http::SocketIoOptions{});
        server.socket_io->set_listener(std::make_shared<ToManager>(ws));
        server.warmup->ready = true;
        http::WebServerOptions options;
        // Port 0 lets the system choose a free port, so clients must ask server.port() for the
        // real one.
        options.port = 0;
        options.registry = &app;
        server.start(std::make_shared<http::Router>(http::registered_route_sets()), options);
        client = std::make_unique<NodeClient>(server.port());
        ASSERT_TRUE(client->wait([](const json& l) { return l.contains("connected"); }));
        // The client can report its connection before the server has put it in the room. An event
        // sent in between would be missed, so both sides are awaited.
        ASSERT_TRUE(eventually([&] { return ws->room_size(WsManager::kAllRoom) == 1; }));
    }
    void TearDown() override {
        client.reset();
        // Assigning an empty jthread requests a stop and joins the old thread, so no shell task
        // runs during the steps below.
        main_thread = {};
        cloud_provide::cloud_list().write()->clear();
        BaseApiService::api_set_token(std::nullopt);
        DbTest::TearDown();
    }

    // The account component, built as start-up builds it or with a short session period.
    std::shared_ptr<AccountTokenService> tokens(std::optional<std::chrono::milliseconds> period = std::nullopt) {
        // Without a period the app supplies the component. With one it is built by hand from the
        // same parts and registered, so choose the period before anything else asks for it.
        if (!period) return app.require<AccountTokenService>();
        auto made = std::make_shared<AccountTokenService>(shell, ws, app.require<ConfigService>(),
                                                          app.require<AccountTokenDao>(), *period);
        app.add(made);
        return made;
    }

    HttpReply call(const std::string& method, const std::string& target, const std::string& body = {},
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
        // JSON is the default type for POST only. The header name is compared exactly, so a caller
        // overriding it must spell it Content-Type.
        if (method == "POST" && std::none_of(headers.begin(), headers.end(), [](auto& h) { return h.first == "Content-Type"; }))
            headers.emplace_back("Content-Type", "application/json");
        return http_request(server.port(), method, target, headers, body);
    }
    json envelope(const HttpReply& reply) { return json::parse(reply.body, nullptr, false); }
    HttpReply login(const std::string& email, const std::string& password = "pw") {
        return call("POST", "/account/client_login", json{{"email", email}, {"password", password}}.dump());
    }
    // A signed-in account's token.
    std::string signed_in(const std::string& email) {
        peer.account(email, "pw");
        auto reply = login(email);
        // This is an EXPECT because ASSERT cannot be used in a function that returns a value. The
        // reply carries no token, so it is taken from the service, and a failed login yields an
        // empty string.
        EXPECT_EQ(reply.body, R"({"code":200,"message":"OK","data":null})");
        return BaseApiService::api_token().value_or("");
    }

    // Reads the database file directly, giving each row as id, space, token, so the check does not
    // depend on the DAO.
    std::vector<std::string> stored() { return RawDb(file).column("SELECT id || ' ' || token FROM account_token"); }
    std::optional<std::string> cloud_key() { return cloud_provide::cloud_list().read()->front().read()->key; }
    // Payloads of the account events of `type` seen so far.
    std::vector<json> events(int type) {
        std::vector<json> out;
        // Lines such as the connection notice have no msg, and the const operator[] must not be
        // used on an absent key, so contains is tested first. An event without a payload is kept
        // as null.
        for (const auto& l : client->lines())
            if (l.contains("msg") && l["msg"]["type"] == type && l["msg"]["session_id"] == "account")
                out.push_back(l["msg"].value("payload", json()));
        return out;
    }
    // The count must match exactly, and the wait ends at the first match. An n of 0 therefore
    // passes at once if nothing has arrived yet.
    bool event_count(int type, std::size_t n) {
        return eventually([&] { return events(type).size() == n; }, 10s);
    }
    // Nothing of the sign-in changed: row, held token, cloud key.
    void expect_kept(const std::vector<std::string>& rows, const std::optional<std::string>& token) {
        EXPECT_EQ(stored(), rows);
        EXPECT_EQ(BaseApiService::api_token(), token);
        EXPECT_EQ(cloud_key(), token);
    }
    // The secret must not be empty, since an empty string is found in every line.
    void expect_no_secret_logged(const std::string& secret) {
        for (const auto& line : log.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }

    AccountPeer peer;
    std::shared_ptr<LinkShell> shell;
    // Declared after shell so that it is destroyed, and thereby joined, before this fixture lets
    // go of the shell its loop uses.
    std::jthread main_thread;  // the shell's main thread
    std::shared_ptr<WsManager> ws;
    ServerFixture server;
    std::unique_ptr<NodeClient> client;
    // As a member it captures from before SetUp, so start-up lines are searched for secrets too.
    LogCapture log;
};

}  // namespace velmora::test
