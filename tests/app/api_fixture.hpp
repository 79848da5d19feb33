// The local server of a real application on an ephemeral port: a real app.db
// in a temporary data directory, its DAOs started, and every registered route
// reaching the components of that application.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/http/route_registry.hpp"
#include "app/http/router.hpp"
#include "base/config/app_config.hpp"
#include "base/db_fixture.hpp"
#include "http_fixture.hpp"

namespace velmora::test {

class ApiServerTest : public DbTest {
protected:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    void SetUp() override {
        DbTest::SetUp();
        start_database();
        auto resolver = std::make_shared<FixedDir>();
        resolver->dir = dir;
        config = std::make_shared<AppConfig>(resolver);
        run(config->start());
        app.add(config);
        server = std::make_unique<ServerFixture>();
        http::WebServerOptions options;
        options.port = 0;
        options.registry = &app;
        server->start(std::make_shared<http::Router>(http::registered_route_sets()), options);
    }
    void TearDown() override {
        server.reset();
        DbTest::TearDown();
    }

    // Start-up complete: the gate lets the routes through.
    void ready() { server->warmup->ready = true; }

    HttpReply call(const std::string& method, const std::string& target, const std::string& body = {},
                   Headers headers = {}) {
        if (!body.empty() || method == "POST") headers.emplace_back("Content-Type", "application/json");
        return http_request(server->port(), method, target, headers, body);
    }
    // The envelope of a call that must answer HTTP 200.
    nlohmann::json envelope(const std::string& method, const std::string& target, const std::string& body = {}) {
        auto reply = call(method, target, body);
        EXPECT_EQ(reply.status, 200u) << method << " " << target << ": " << reply.body;
        return nlohmann::json::parse(reply.body, nullptr, false);
    }

    struct FixedDir : AppDataDirResolver {
        std::filesystem::path dir;
        std::filesystem::path app_data_dir() const override { return dir; }
    };

    std::shared_ptr<AppConfig> config;
    std::unique_ptr<ServerFixture> server;
};

}  // namespace velmora::test
