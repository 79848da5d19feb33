// The running server with the file manager on both channels: the socket
// handler driven by the npm socket.io client and the "/sftp" routes, over a
// real inventory, a session factory and headless shells for name loads.
#pragma once

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/http/route_registry.hpp"
#include "app/http/router.hpp"
#include "app/http_fixture.hpp"
#include "base/runtime.hpp"
#include "platform/desktop/clipboard_service.hpp"
#include "platform/desktop/desktop_drag.hpp"
#include "platform/web/ws/ws_manager.hpp"
#include "remote/sftp/handle_sftp.hpp"
#include "remote/sftp/service_sftp.hpp"
#include "remote/sftp/service_sftp_drag.hpp"
#include "remote/sftp/service_sftp_identity.hpp"
#include "remote/ssh/handle_ssh.hpp"
#include "remote/ssh/service_ssh_shell.hpp"
#include "ssh_fixture.hpp"
#include "support/async.hpp"
#include "support/node_client.hpp"
#include "support/ws_bridge.hpp"

namespace velmora::test {

class SftpRoutesTest : public SshTest {
protected:
    // A drag facility for tests: it may run the main thread's work, and it
    // may answer drags with a set outcome.
    std::shared_ptr<DesktopDrag> desktop = std::make_shared<LinuxDesktopDrag>();

    void SetUp() override {
        if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
        SshTest::SetUp();
        runtime::start();
        app.add(factory);
        ws = app.get<WsManager>();
        if (!ws) {
            ws = std::make_shared<WsManager>();
            app.add(ws);
        }
        shells = std::make_shared<SshShellService>(devices, configs, factory);
        identity = std::make_shared<SftpIdentityService>(devices, shells);
        service = std::make_shared<SftpService>(ws, identity);
        handle = std::make_shared<HandleSftp>(ws, service, devices, configs, factory);
        auth = std::make_shared<HandleSshAuth>(ws, factory);
        clipboard = std::make_shared<ClipboardService>();
        drag = std::make_shared<SftpDragService>(handle, desktop, clipboard);
        app.add(shells);
        app.add(service);
        app.add(handle);
        app.add(drag);
        run_async(handle->start());
        run_async(auth->start());
        server.socket_io = std::make_shared<http::SocketIoEndpoint>(http::SocketIoOptions{});
        server.socket_io->set_listener(std::make_shared<ToManager>(ws));
        http::WebServerOptions options;
        options.port = 0;
        options.registry = &app;
        server.start(std::make_shared<http::Router>(http::registered_route_sets()), options);
        server.warmup->ready = true;
        char tmpl[] = "/tmp/velmora-sftp-routes-XXXXXX";
        root = ::mkdtemp(tmpl);
    }
    void TearDown() override {
        if (!root.empty()) std::filesystem::remove_all(root);
        SshTest::TearDown();
    }

    nlohmann::json get(const std::string& path) {
        auto reply = http_request(server.port(), "GET", path);
        EXPECT_EQ(reply.status, 200u) << path << ": " << reply.body;
        return nlohmann::json::parse(reply.body, nullptr, false);
    }
    HttpReply post_raw(const std::string& path, const std::string& body) {
        return http_request(server.port(), "POST", path, {{"Content-Type", "application/json"}}, body);
    }
    nlohmann::json post(const std::string& path, const nlohmann::json& body) {
        auto reply = post_raw(path, body.dump());
        EXPECT_EQ(reply.status, 200u) << path << ": " << reply.body;
        return nlohmann::json::parse(reply.body, nullptr, false);
    }

    static nlohmann::json msg(int type, const std::string& session, std::optional<nlohmann::json> data = std::nullopt) {
        return term_msg(type, session, std::move(data));
    }
    static std::vector<nlohmann::json> all(NodeClient& c, int type, const std::string& session) {
        std::vector<nlohmann::json> out;
        for (const auto& l : c.lines()) {
            if (l.contains("msg") && l["msg"]["type"] == type && l["msg"]["session_id"] == session) {
                out.push_back(l["msg"]["payload"]);
            }
        }
        return out;
    }
    static nlohmann::json nth(NodeClient& c, int type, const std::string& session, std::size_t n = 0,
                              std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto got = all(c, type, session);
            if (got.size() > n) return got[n];
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return nlohmann::json();
    }
    static void connected(NodeClient& c) {
        ASSERT_TRUE(c.wait([](const nlohmann::json& l) { return l.contains("connected"); }));
    }
    // Opens a session on the device and gives its client-transfer id (empty on failure).
    std::string open_session(NodeClient& c, const std::string& session, const std::string& device_id) {
        c.emit(msg(40, session, nlohmann::json{{"deviceId", device_id}}));
        auto opened = nth(c, 40, session);
        if (opened.is_null()) return {};
        return opened["clientTransferId"];
    }

    std::shared_ptr<WsManager> ws;
    std::shared_ptr<SshShellService> shells;
    std::shared_ptr<SftpIdentityService> identity;
    std::shared_ptr<SftpService> service;
    std::shared_ptr<HandleSftp> handle;
    std::shared_ptr<HandleSshAuth> auth;
    std::shared_ptr<ClipboardService> clipboard;
    std::shared_ptr<SftpDragService> drag;
    ServerFixture server;
    std::filesystem::path root;
};

}  // namespace velmora::test
