// A chat's background work over the local API: the running resident
// processes (real /bin/sh children) and loop monitors listed by start time,
// and the stop route, which stops the source, kills the process and pushes
// the panel's list to the chat's room whatever it found.
#include "app/ai_data_fixture.hpp"

#include <signal.h>

#include "ai/runtime/shell_daemon_push.hpp"
#include "ai/runtime/wake_bus.hpp"
#include "ai/tools/shell/local_shell_registry.hpp"
#include "core/id_factory.hpp"
#include "core/time_util.hpp"
#include "support/node_client.hpp"

namespace velmora::test {
namespace ai_agent_daemon_routes_test {

using nlohmann::json;

class DaemonRoutes : public AiDataApi {
protected:
    void SetUp() override {
        AiDataApi::SetUp();
        registry = app.require<LocalShellRegistry>();
        wake = app.require<WakeBus>();
    }
    void TearDown() override {
        for (const auto* chat : {kChat, "chat-2"}) {
            registry->release(chat);
            wake->release(chat);
        }
        AiDataApi::TearDown();
    }
    ShellProcessEntry start(const std::string& command, std::int64_t started_ms, bool resident,
                            const std::string& chat = kChat) {
        ConfigShell cfg;
        cfg.shell_descr.shell_id = "linux.sh";
        cfg.shell_descr.exe = "/bin/sh";
        auto output = std::make_shared<OutputBuffer>(ShellProcessEntry::kOutputCap);
        auto keep = [output](std::string chunk) -> boost::asio::awaitable<void> {
            std::lock_guard lock(output->mu);
            output->append(chunk);
            co_return;
        };
        ShellProcessEntry e(ClientShell::spawn(Shared<ConfigShell>(std::move(cfg)), command, keep));
        e.chat_id = chat;
        e.call_id = "call-1";
        e.command = command;
        e.shell_id = "linux.sh";
        e.process_id = id_factory::uuid();
        e.cwd = "/tmp";
        e.output_buf = output;
        e.started_ms = started_ms;
        e.resident->store(resident);
        registry->insert(e);
        return e;
    }
    std::shared_ptr<ReqChatContext> context(const std::string& chat) {
        auto c = std::make_shared<ReqChatContext>();
        c->ai_chat_id = chat;
        return c;
    }
    json rows(const std::string& chat) { return ok_data("GET", "/ai_agent/shell_daemon/" + chat); }
    static std::vector<std::string> ids(const json& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r["processId"]);
        return out;
    }

    std::shared_ptr<LocalShellRegistry> registry;
    std::shared_ptr<WakeBus> wake;
};

TEST_F(DaemonRoutes, RunningResidentProcessesThenLoopsStablyByStartTime) {
    const std::int64_t t = time_util::now_millis();
    auto late = start("sleep 60", t + 30, true);
    auto early = start("echo hi; sleep 60", t + 10, true);
    auto transient = start("sleep 60", t, false);
    auto ended = start("true", t, true);
    auto other = start("sleep 60", t, true, "chat-2");
    ASSERT_TRUE(eventually([&] { return !ended.running(); }));
    auto loop = WakeSource::make(WakeSourceKind::Loop, "loop-1", "watch the page", "x", context(kChat));
    loop.started_at = t + 10;
    wake->register_source(loop);
    auto shell_source = WakeSource::make(WakeSourceKind::Shell, late.process_id, "sleep", "x", context(kChat));
    wake->register_source(shell_source);

    ASSERT_TRUE(eventually([&] { return early.output() == "hi\n"; }));
    const json listed = rows(kChat);
    EXPECT_EQ(ids(listed), (std::vector<std::string>{early.process_id, "loop-1", late.process_id}))
        << "equal times: the process first; shell sources are not listed twice: " << listed;
    EXPECT_EQ(listed[0], (json{{"tty", false},
                               {"output", "hi\n"},
                               {"command", "echo hi; sleep 60"},
                               {"startedMs", t + 10},
                               {"pid", *early.process.pid()},
                               {"cwd", "/tmp"},
                               {"processId", early.process_id},
                               {"shellId", "linux.sh"}}));
    EXPECT_EQ(listed[1], (json{{"tty", false},
                               {"output", ""},
                               {"command", "watch the page"},
                               {"startedMs", t + 10},
                               {"pid", nullptr},
                               {"cwd", nullptr},
                               {"processId", "loop-1"},
                               {"shellId", nullptr}}));
    const std::string raw = call("GET", std::string("/ai_agent/shell_daemon/") + kChat).body;
    EXPECT_EQ(raw.rfind(R"({"code":200,"message":"OK","data":[{"tty":false,"output":"hi\n","command":)", 0), 0u)
        << "keys in the row's order: " << raw;
    EXPECT_EQ(rows("no-such-chat"), json::array());
    EXPECT_EQ(ids(rows("chat-2")), std::vector<std::string>{other.process_id});
    (void)transient;
}

TEST_F(DaemonRoutes, AStopEndsTheSourceAndTheProcessAndPushesTheListWhateverItFound) {
    auto c = client();
    auto stubborn = start("trap '' TERM; while :; do sleep 0.1; done", time_util::now_millis(), true);
    wake->register_source(WakeSource::make(WakeSourceKind::Shell, stubborn.process_id, "x", "x", context(kChat)));
    const auto ok = json{{"code", 200}, {"message", "OK"}, {"data", nullptr}};
    EXPECT_EQ(envelope("POST", "/ai_agent/shell_daemon/stop",
                       json{{"chatId", kChat}, {"processId", stubborn.process_id}}.dump()),
              ok);
    EXPECT_FALSE(wake->get(kChat, stubborn.process_id));
    ASSERT_TRUE(eventually([&] { return !stubborn.running(); }, std::chrono::seconds(20)))
        << "a process that ignores SIGTERM is killed too";
    EXPECT_EQ(stubborn.state_text(), "killed");
    ASSERT_TRUE(eventually([&] { return events(*c, {75}).size() == 1; }));

    auto loop = WakeSource::make(WakeSourceKind::Loop, "loop-1", "watch", "x", context(kChat));
    wake->register_source(loop);
    EXPECT_EQ(envelope("POST", "/ai_agent/shell_daemon/stop", json{{"chatId", kChat}, {"processId", "loop-1"}}.dump()), ok);
    EXPECT_TRUE(loop.cancel.is_cancelled()) << "the loop's token ends its task";
    EXPECT_TRUE(wake->list(kChat).empty());

    EXPECT_EQ(envelope("POST", "/ai_agent/shell_daemon/stop", json{{"chatId", kChat}, {"processId", "nothing"}}.dump()), ok);
    ASSERT_TRUE(eventually([&] { return events(*c, {75}).size() == 3; })) << "every stop pushes the list";

    // Bodies the JSON layer refuses stop nothing.
    auto running = start("sleep 60", time_util::now_millis(), true);
    EXPECT_EQ(call("POST", "/ai_agent/shell_daemon/stop", json{{"processId", running.process_id}}.dump()).status, 422u);
    EXPECT_EQ(call("POST", "/ai_agent/shell_daemon/stop", "{not json").status, 400u);
    EXPECT_TRUE(running.running());
}

}  // namespace
}  // namespace velmora::test
