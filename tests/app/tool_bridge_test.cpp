// Scripts calling tools back: the preludes in real Python and Node children,
// posts of a plain HTTP client to the bridge route, nested calls in the
// chat's room, a loopback proxy that must see nothing.
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <set>

#include "ai/tools/script/bridge_prelude.hpp"
#include "script_fixture.hpp"

namespace velmora::test {
namespace tool_bridge_test {

namespace fs = std::filesystem;

// A main-agent tool (by a catalogue id of domain 0) whose output is an image.
class ImageTool final : public ToolBase {
public:
    std::int16_t tool_id() const override { return 14; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef) const override {
        return kiln_agent::DynamicTool(std::string(wire_name()), "", kiln_agent::Value::parse(R"({"type":"object"})"),
                                       [](kiln_agent::Value, kiln_agent::ToolContext&)
                                           -> boost::asio::awaitable<kiln_agent::ToolOutcome> {
                                           kiln_core::Image image{kiln_core::DocumentSourceKind::base64("AA=="), {}, {}, {}};
                                           co_return kiln_agent::ToolOutcome::success(
                                               kiln_core::ToolOutput::one(kiln_core::ToolResultContent(image)));
                                       });
    }
};

// Accepts connections on loopback and counts them: the bridge must never pass through it.
class RecordingProxy {
public:
    RecordingProxy() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] {
            for (;;) {
                boost::system::error_code ec;
                auto socket = acceptor_.accept(ec);
                if (ec || stop_) return;
                ++seen_;
            }
        });
    }
    ~RecordingProxy() {
        stop_ = true;
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    int seen() const { return seen_; }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> seen_{0};
};

class Bridge : public ScriptTool {
protected:
    HttpReply post(const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {
                                                {"content-type", "application/json"}}) {
        return http_request(bridge_server.port(), "POST", "/tool_bridge/call", headers, body);
    }
    // The output of a Python script run with tools.
    std::string python(const std::shared_ptr<AiRunContext>& run, const std::string& code,
                       const std::string& call_id = "call-1") {
        const auto out = run_script(run, {{"runtime", "python"}, {"tools", true}, {"code", code}}, call_id);
        if (out.error) return std::string("error: ") + out.error->what();
        return model_text(out);
    }
};

TEST_F(Bridge, APythonScriptCallsAToolAsANestedCallOfItsRun) {
    auto run = open_run();
    const std::string text = python(run, "import os\nprint(tools.shell_process_list())\n"
                                         "print(os.environ['VELMORA_TOOL_BRIDGE_URL'])\n"
                                         "print(os.environ['VELMORA_TOOL_BRIDGE_TOKEN'])");
    EXPECT_TRUE(matches(text, "(\\[deps\\] python -m venv\n)?\\[tool\\] shell_process_list\n"
                              "this chat has no local command processes\nhttp://127\\.0\\.0\\.1:" +
                                  std::to_string(bridge_server.port()) + "/tool_bridge/call\n[0-9a-f]{21}\n\n"
                                  "exit_code=0 runtime=python\nscript_path=.*\\.py"))
        << text;
    const auto calls = of_type(68);
    std::vector<json> nested;
    for (const auto& c : calls) {
        if (c["toolId"] == "shell_process_list") nested.push_back(c);
    }
    ASSERT_EQ(nested.size(), 1u);
    EXPECT_EQ(nested[0]["reqId"], "r1");
    EXPECT_EQ(nested[0]["runId"], run->run_id);
    const std::string nested_id = nested[0]["callId"];
    EXPECT_EQ(nested[0]["args"], json({{"__internal_call_id", nested_id}}));
    ASSERT_TRUE(eventually([&] { return of_call(69, nested_id).size() == 1; })) << "its own done event closes it";
    EXPECT_FALSE(sessions->get_tool_cancel("r1", run->run_id, nested_id)) << "the nested token is gone";

    // The script file holds the prelude, never the token; the token died with the script.
    const fs::path kept(text.substr(text.rfind("script_path=") + 12));
    const std::string token = text.substr(text.rfind("/tool_bridge/call\n") + 18, 21);
    EXPECT_TRUE(slurp(kept).starts_with(std::string(BridgePrelude::kPython) + "\n"));
    EXPECT_EQ(slurp(kept).find(token), std::string::npos);
    EXPECT_EQ(bridge->session_count(), 0u);
    const auto late = post(json({{"token", token}, {"name", "shell_process_list"}}).dump());
    EXPECT_EQ(late.status, 200u);
    EXPECT_EQ(late.body, R"({"code":500,"message":"invalid or expired tool bridge token"})");
}

TEST_F(Bridge, ScriptsSeeFailuresAsErrorsAndLinesCountFromTheWrappedFile) {
    auto run = open_run();
    const std::string unknown =
        python(run, "try:\n    tools.nope({'a': 1})\nexcept RuntimeError as e:\n    print(e)\n");
    EXPECT_EQ(unknown.find("[tool] nope\n"), std::string::npos) << "an unknown name fails before the call is shown";
    EXPECT_NE(unknown.find("tool nope failed: unknown tool: nope\n"), std::string::npos) << unknown;

    const std::string syntax = python(run, "print(1 +)", "call-2");
    EXPECT_NE(syntax.find("line 23"), std::string::npos) << syntax;
    EXPECT_NE(syntax.find("exit_code=1 runtime=python"), std::string::npos) << syntax;

    // An empty message reads "unknown error" in Python.
    const std::string empty = python(run,
                                     "import json, urllib.request\n"
                                     "srv = __import__('http.server').server\n"
                                     "class H(srv.BaseHTTPRequestHandler):\n"
                                     "    def do_POST(self):\n"
                                     "        self.send_response(200); self.end_headers()\n"
                                     "        self.wfile.write(b'{\"code\":500,\"message\":\"\"}')\n"
                                     "    def log_message(self, *a): pass\n"
                                     "s = srv.HTTPServer(('127.0.0.1', 0), H)\n"
                                     "import os, threading\n"
                                     "os.environ['VELMORA_TOOL_BRIDGE_URL'] = 'http://127.0.0.1:%d/' % s.server_port\n"
                                     "threading.Thread(target=s.handle_request).start()\n"
                                     "try:\n    tools.anything()\nexcept RuntimeError as e:\n    print(e)\n",
                                     "call-3");
    EXPECT_NE(empty.find("tool anything failed: unknown error\n"), std::string::npos) << empty;
}

TEST_F(Bridge, RefusedPostsRunNoToolAndAnswerTheEnvelope) {
    auto run = open_run();
    ChunkCallback sink = [](std::string) -> boost::asio::awaitable<void> { co_return; };
    const std::string token = bridge->issue(run, sink);
    struct Case {
        json body;
        std::string message;
    };
    const Case cases[] = {
        {{{"token", "0123456789abcdef01234"}, {"name", "shell_process_list"}}, "invalid or expired tool bridge token"},
        {{{"token", token}, {"name", "shell_process_list"}, {"args", {1, 2}}},
         "tool args must be a JSON object, got [1,2]"},
        {{{"token", token}, {"name", "nope"}}, "unknown tool: nope"},
        {{{"token", token}, {"name", "shell_readonly"}}, "unknown tool: shell_readonly"},
        {{{"token", token}, {"name", "select_all_device"}, {"args", nullptr}}, "tool select_all_device output is not text"},
    };
    sessions->remove("r1");
    open("r1", ConfirmMode::Silent, 0, "chat-1",
         ToolList{list, std::make_shared<CatalogueTool>(56), std::make_shared<ImageTool>()});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        const auto reply = post(c.body.dump());
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.body, json({{"code", 500}, {"message", c.message}}).dump());
    }
    const auto ok = post(json({{"token", token}, {"name", "shell_process_list"}, {"extra", 1}}).dump());
    EXPECT_EQ(ok.body, R"({"code":200,"message":"OK","data":"this chat has no local command processes"})");

    struct Refused {
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
        std::string text;
    };
    const Refused refused[] = {
        {R"({"token":"x"})", {{"content-type", "application/json"}}, 422,
         "Failed to deserialize the JSON body into the target type: "},
        {"{", {{"content-type", "application/json"}}, 400, ""},
        {R"({"token":"x","name":"y"})", {{"content-type", "text/plain"}}, 415, ""},
        {R"({"token":"x","name":"y"})", {{"content-type", "application/json"}, {"origin", "http://evil.example"}}, 403, ""},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.body);
        const auto reply = post(r.body, r.headers);
        EXPECT_EQ(reply.status, r.status) << reply.body;
        EXPECT_TRUE(reply.body.starts_with(r.text)) << reply.body;
    }

    // The calls above that ran a tool announced it (the one whose output was no
    // text, and the good one); their events arrive on their own time.
    ASSERT_TRUE(eventually([&] { return of_type(68).size() == 2; })) << json(of_type(68)).dump();
    const auto before = of_type(68).size();
    sessions->remove("r1");
    EXPECT_EQ(post(json({{"token", token}, {"name", "shell_process_list"}}).dump()).body,
              R"({"code":500,"message":"unknown req_id: r1"})");
    run->cancel.cancel();
    EXPECT_EQ(post(json({{"token", token}, {"name", "shell_process_list"}}).dump()).body,
              R"({"code":500,"message":"the owning run has been cancelled"})");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(of_type(68).size(), before) << "no refused post announced a call";
    bridge->revoke(token);
}

TEST_F(Bridge, NestedCommandsAskTheGateAndEndWithTheKilledScript) {
    auto run = open_run("r1", ConfirmMode::Manual);
    // The script's own call is allowed for the session, the nested command is asked once.
    auto f = std::async(std::launch::async, [&] {
        return python(run, "try:\n    tools.shell_exec({'command': 'echo nested'})\n"
                           "except RuntimeError as e:\n    print(e)\n");
    });
    ASSERT_TRUE(asked("call-1"));
    EXPECT_EQ(answer("call-1", AgentAnswerCode::Allow), "ok");
    std::string nested_id;
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& c : of_type(68)) {
                if (c["toolId"] == "shell_exec") nested_id = c["callId"];
            }
            return !nested_id.empty() && gate->pendings().get(nested_id).has_value();
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(answer(nested_id, AgentAnswerCode::Reject), "ok");
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const std::string text = f.get();
    EXPECT_NE(text.find("tool shell_exec failed: tool denied: user rejected this operation\n"), std::string::npos)
        << text;
    EXPECT_EQ(events(nested_id).size(), 2u) << "asked once, answered once";

    // Killing the script while its nested command runs ends that command too.
    auto silent = open_run("r2", ConfirmMode::Silent);
    auto g = std::async(std::launch::async, [&] {
        return python(silent, "print(tools.shell_exec({'command': 'sleep 30'}))", "call-2");
    });
    std::string sleeper;
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& c : of_type(68)) {
                if (c["toolId"] == "shell_exec" && c["reqId"] == "r2") sleeper = c["callId"];
            }
            return !sleeper.empty() && !registry->list("chat-1").empty();
        },
        std::chrono::seconds(60)));
    sessions->cancel_tool("r2", silent->run_id, "call-2");
    ASSERT_EQ(g.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_NE(g.get().find("exit_code=cancelled"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return of_call(69, sleeper).size() == 1; }, std::chrono::seconds(30)));
    EXPECT_NE(of_call(69, sleeper)[0]["result"].get<std::string>().find("exit_code=cancelled"), std::string::npos)
        << of_call(69, sleeper)[0].dump();
}

TEST_F(Bridge, NodeScriptsCallConcurrentlyAndNoProxySeesTheBridge) {
    if (!machine().node || !machine().npm) GTEST_SKIP() << "no node/npm here";
    RecordingProxy proxy;
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY"}) {
        ::setenv(name, proxy.url().c_str(), 1);
    }
    struct Unset {
        ~Unset() {
            for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY"}) ::unsetenv(name);
        }
    } unset;
    auto run = open_run();
    const auto out = run_script(run, {{"runtime", "node"},
                                      {"tools", true},
                                      {"code", "const [a, b] = await Promise.all([tools.shell_process_list(), "
                                               "tools.shell_process_list({})]);\nconsole.log(a === b, a);\n"
                                               "try { await tools.nope(); } catch (e) { console.log(e.message); }\n"
                                               "throw new Error('at the end');"}});
    ASSERT_FALSE(out.error) << out.error->what();
    const std::string text = model_text(out);
    EXPECT_NE(text.find("true this chat has no local command processes\ntool nope failed: unknown tool: nope\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(".mjs:21"), std::string::npos) << "the script's fourth line is line 21 of the file: " << text;
    EXPECT_NE(text.find("exit_code=1 runtime=node"), std::string::npos) << text;
    std::set<std::string> ids;
    for (const auto& c : of_type(68)) {
        if (c["toolId"] == "shell_process_list") ids.insert(c["callId"].get<std::string>());
    }
    EXPECT_EQ(ids.size(), 2u) << "each call has its own id";

    const std::string py = python(run, "print(tools.shell_process_list())", "call-2");
    EXPECT_NE(py.find("this chat has no local command processes"), std::string::npos) << py;
    if (const auto deno = peer_deno()) {
        auto p = machine();
        p.deno = *deno;
        script->probe_cell()->store(p);
        const auto d = run_script(run, {{"runtime", "deno"}, {"tools", true}, {"code", "console.log(await tools.shell_process_list())"}},
                                  "call-3");
        EXPECT_NE(model_text(d).find("this chat has no local command processes\n"), std::string::npos) << model_text(d);
    }
    EXPECT_EQ(proxy.seen(), 0);
}

}  // namespace
}  // namespace velmora::test
