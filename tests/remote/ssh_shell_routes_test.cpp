// Headless SSH command shells over the local HTTP API of the running server,
// against a real sshd, and the one-shot exec beside them.
#include <gtest/gtest.h>

#include <thread>

#include "app/http/route_registry.hpp"
#include "app/http/router.hpp"
#include "app/http_fixture.hpp"
#include "base/runtime.hpp"
#include "remote/ssh/service_ssh_shell.hpp"
#include "remote/ssh/ssh_shell_exec_core.hpp"
#include "ssh_fixture.hpp"

namespace velmora::test {
namespace ssh_shell_routes_test {

using nlohmann::json;

class SshShellRoutes : public SshTest {
protected:
    void SetUp() override {
        SshTest::SetUp();
        // The shells' idle watchers and the connections' clean-up run on the
        // process runtime, which the server's own threads do not start.
        runtime::start();
        app.add(factory);
        http::WebServerOptions options;
        options.port = 0;
        options.registry = &app;
        server.start(std::make_shared<http::Router>(http::registered_route_sets()), options);
        server.warmup->ready = true;
    }

    json post(const std::string& path, const json& body) {
        auto reply = http_request(server.port(), "POST", path, {{"Content-Type", "application/json"}}, body.dump());
        EXPECT_EQ(reply.status, 200u) << path << ": " << reply.body;
        return json::parse(reply.body, nullptr, false);
    }
    json exec(const std::string& session, const std::string& command, std::uint64_t limit = 20) {
        return post("/ssh/shell/exec", {{"sessionId", session}, {"command", command}, {"execTimeoutSeconds", limit}});
    }
    std::string ready_device(Sshd& sshd, std::int64_t idle = 300) {
        trust(sshd);
        auto id = device_for(sshd);
        configs->get_by_device_id(id)->write()->shell_idle_timeout_seconds = idle;
        return id;
    }

    ServerFixture server;
};

TEST_F(SshShellRoutes, a_shell_runs_commands_each_with_its_own_exit_code_and_output) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    auto id = ready_device(sshd);
    EXPECT_EQ(post("/ssh/shell/open", {{"sessionId", "s1"}, {"deviceId", id}}), json::parse(R"({"code":200,"message":"OK","data":null})"));
    struct Case {
        const char* command;
        int exit_code;
        std::string output;
    } cases[] = {
        {"echo hi", 0, "hi\n"},
        {"echo oops >&2; exit 3", 3, "oops\n"},
        // The exit status comes after the end of the output.
        {"exec >&- 2>&-; sleep 0.3; exit 7", 7, ""},
        {"printf 'a\\377b'", 0, "a\xEF\xBF\xBD" "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto answer = exec("s1", c.command);
        EXPECT_EQ(answer["code"], 200);
        EXPECT_EQ(answer["data"], (json{{"exitCode", c.exit_code}, {"output", c.output}}));
    }
    // Opening a cached id again reuses it, whatever device it names.
    EXPECT_EQ(post("/ssh/shell/open", {{"sessionId", "s1"}, {"deviceId", "another"}})["code"], 200);
    EXPECT_EQ(factory->counts().channels, 1u);
    EXPECT_EQ(post("/ssh/shell/close", {{"sessionId", "s1"}})["code"], 200);
    EXPECT_EQ(exec("s1", "true")["code"], 40080);
    EXPECT_EQ(factory->counts().channels, 0u);
}

TEST_F(SshShellRoutes, bad_requests_get_their_business_codes) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    auto id = ready_device(sshd);
    entity::device::Model bare;
    bare.name = "no ssh";
    bare.host = "127.0.0.1";
    bare.type = 1;
    auto no_config = run(devices->insert(std::move(bare))).read()->id;
    struct Case {
        const char* name;
        const char* path;
        json body;
        int code;
    } cases[] = {
        {"empty session id", "/ssh/shell/open", {{"sessionId", ""}, {"deviceId", id}}, 40077},
        {"empty device id", "/ssh/shell/open", {{"sessionId", "s"}, {"deviceId", ""}}, 40078},
        {"the local device", "/ssh/shell/open", {{"sessionId", "s"}, {"deviceId", "000000"}}, 40079},
        {"unknown device", "/ssh/shell/open", {{"sessionId", "s"}, {"deviceId", "nope"}}, 40068},
        {"device without ssh profile", "/ssh/shell/open", {{"sessionId", "s"}, {"deviceId", no_config}}, 40081},
        {"zero time limit", "/ssh/shell/exec", {{"sessionId", "s"}, {"command", "true"}, {"execTimeoutSeconds", 0}}, 40065},
        {"no such shell", "/ssh/shell/exec", {{"sessionId", "s"}, {"command", "true"}, {"execTimeoutSeconds", 5}}, 40080},
        {"closing an unknown shell", "/ssh/shell/close", {{"sessionId", "s"}}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(post(c.path, c.body)["code"], c.code);
    }
    auto missing_key = http_request(server.port(), "POST", "/ssh/shell/exec", {{"Content-Type", "application/json"}},
                                    R"({"sessionId":"s","command":"true"})");
    EXPECT_NE(missing_key.status, 200u);
}

TEST_F(SshShellRoutes, a_failed_or_timed_out_command_ends_the_shell) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    auto id = ready_device(sshd);
    ASSERT_EQ(post("/ssh/shell/open", {{"sessionId", "t"}, {"deviceId", id}})["code"], 200);
    auto answer = exec("t", "sleep 10", 1);
    EXPECT_EQ(answer["code"], 500);
    EXPECT_EQ(answer["message"], "ssh shell exec timed out after 1s");
    EXPECT_EQ(exec("t", "true")["code"], 40080);
    EXPECT_TRUE(eventually([&] { return factory->counts().channels == 0; }));
}

TEST_F(SshShellRoutes, idle_shells_close_but_never_while_in_use) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    auto id = ready_device(sshd, 1);
    ASSERT_EQ(post("/ssh/shell/open", {{"sessionId", "busy"}, {"deviceId", id}})["code"], 200);
    // Longer than the idle time: the command finishes and the shell stays.
    EXPECT_EQ(exec("busy", "sleep 2; echo done")["data"]["output"], "done\n");
    EXPECT_EQ(exec("busy", "echo again")["data"]["output"], "again\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(exec("busy", "true")["code"], 40080);
    EXPECT_TRUE(eventually([&] { return factory->counts().channels == 0; }));
    for (auto [stored, seconds] : {std::pair{1, 1}, {1800, 1800}, {0, 180}, {1801, 180}, {-5, 180}}) {
        EXPECT_EQ(SshShellService::idle_timeout(stored).count(), seconds);
    }
}

TEST_F(SshShellRoutes, opens_that_would_need_a_person_fail_with_the_open_failure_report) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    struct Case {
        const char* name;
        bool trusted;
        std::string key_pair;
        int failure_class;
    } cases[] = {
        {"unknown host key", false, "use", 0},
        {"no key pair", true, "", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.trusted) trust(sshd);
        DeviceSetup setup;
        setup.port = sshd.port();
        setup.user = sshd.user();
        setup.key_pair_id = c.key_pair.empty() ? "" : key_pair(sshd.client_private_key());
        auto answer = post("/ssh/shell/open", {{"sessionId", std::string("f-") + c.name}, {"deviceId", device(setup)}});
        EXPECT_EQ(answer["code"], 500);
        auto report = json::parse(answer["message"].get<std::string>(), nullptr, false);
        EXPECT_EQ(report["ok"], false);
        if (c.failure_class) EXPECT_EQ(report["failure_class"], c.failure_class);
        EXPECT_EQ(factory->counts().channels, 0u);
    }
}

TEST_F(SshShellRoutes, a_server_that_wants_a_key_and_then_a_password_is_logged_into) {
    // Its answer to "none" names the key alone; the password comes up only
    // after the key's partial success.
    Sshd sshd("Match User root\n  PermitRootLogin yes\n  PasswordAuthentication yes\n"
              "  AuthenticationMethods publickey,password\n",
              "second-factor");
    REQUIRE_SSHD(sshd);
    auto id = ready_device(sshd);
    {
        auto w = configs->get_by_device_id(id)->write();
        auto base = entity::get_base(*w);
        base.password = "second-factor";
        w->base = entity::encode_term_base(base);
    }
    auto opened = post("/ssh/shell/open", {{"sessionId", "two"}, {"deviceId", id}});
    ASSERT_EQ(opened["code"], 200) << opened;
    EXPECT_EQ(exec("two", "id -un")["data"]["output"], sshd.user() + "\n");
    EXPECT_EQ(post("/ssh/shell/close", {{"sessionId", "two"}})["code"], 200);
}

TEST_F(SshShellRoutes, the_profile_time_out_bounds_the_connect_and_the_handshake_together) {
    // A server that accepts (the kernel does it) and never says a word.
    std::uint16_t port = 0;
    int silent = bind_loopback(port);
    ASSERT_EQ(::listen(silent, 8), 0);
    DeviceSetup setup;
    setup.port = port;
    setup.user = "nobody";
    setup.timeout = 3;
    auto started = std::chrono::steady_clock::now();
    auto answer = post("/ssh/shell/open", {{"sessionId", "silent"}, {"deviceId", device(setup)}});
    auto waited = std::chrono::steady_clock::now() - started;
    ::close(silent);
    EXPECT_EQ(answer["code"], 500);
    auto report = json::parse(answer["message"].get<std::string>(), nullptr, false);
    EXPECT_EQ(report["last_step"], 501);
    EXPECT_EQ(report["steps"], json({100, 101, 102, 103, 501}));
    EXPECT_EQ(report["message"].get<std::string>().rfind("SSH protocol handshake failed: ", 0), 0u) << report;
    // The library's own bound of a blocking call is 30 s.
    EXPECT_LT(waited, std::chrono::seconds(20));
    EXPECT_EQ(factory->counts().channels, 0u);
}

TEST_F(SshShellRoutes, the_command_history_route_answers_what_was_cached) {
    auto answer = json::parse(http_request(server.port(), "GET", "/ssh/cmd/history/unknown", {}, "").body);
    EXPECT_EQ(answer, json::parse(R"({"code":200,"message":"OK","data":[]})"));
}

TEST_F(SshShellRoutes, a_one_shot_exec_opens_runs_and_closes) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    auto id = ready_device(sshd);
    auto ctx = run_async(resolve_ssh_shell_context(id, devices, configs));
    auto result = run_async(ssh_shell_open_exec_close("echo one; exit 4", std::chrono::seconds(20), ctx, factory));
    EXPECT_EQ(result.exit_code, 4);
    EXPECT_EQ(result.output, "one\n");
    EXPECT_TRUE(eventually([&] { return factory->counts().channels == 0; }));
    // Output of many megabytes (beyond the channel window and joined in
    // batches) arrives whole and in order.
    auto many = run_async(ssh_shell_open_exec_close("seq 1 3000000", std::chrono::seconds(60), ctx, factory));
    std::string expected;
    for (int i = 1; i <= 3000000; ++i) expected += std::to_string(i) + "\n";
    EXPECT_EQ(many.exit_code, 0);
    EXPECT_EQ(many.output.size(), expected.size());
    EXPECT_TRUE(many.output == expected);
    try {
        run_async(ssh_shell_open_exec_close("sleep 10", std::chrono::seconds(1), ctx, factory));
        ADD_FAILURE() << "no time-out";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "ssh shell exec timed out after 1s");
    }
    EXPECT_TRUE(eventually([&] { return factory->counts().channels == 0; }));

    entity::device::Model bare;
    bare.name = "no ssh";
    bare.host = "127.0.0.1";
    bare.type = 1;
    auto no_config = run(devices->insert(std::move(bare))).read()->id;
    struct Case {
        std::string device_id;
        std::string error;
    } cases[] = {
        {"000000", "cannot run remote SSH against the local device"},
        {"", "device_id is empty"},
        {"nope", "device not found: nope"},
        {no_config, "config_ssh not found for device: " + no_config},
    };
    for (const auto& c : cases) {
        try {
            run_async(resolve_ssh_shell_context(c.device_id, devices, configs));
            ADD_FAILURE() << c.device_id;
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

}  // namespace
}  // namespace velmora::test
