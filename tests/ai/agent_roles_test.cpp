// The request-bound role agents over the scripted model peer: which model
// row, preamble, parameters and tools each sends, the request's tool server
// bound once, and the router's title rule from the chat's stored title.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "ai/agent/role_output.hpp"
#include "ai/agent/role_prompts.hpp"
#include "kiln/agent/drive.hpp"
#include "platform/service_fixture.hpp"
#include "support/model_peer.hpp"

namespace velmora::test {
namespace agent_roles_test {

namespace ka = kiln_agent;
using njson = nlohmann::json;
using Row = entity::ai_provide::Model;

// Builds each role's agent for a request, lets it send one prompt to a scripted model peer, and
// checks the JSON body that arrived. The services behind the roles are a test double holding
// sessions and tool servers in maps, while the chat titles come from the real chat service. The
// double records what it was asked to collect and bind, so the tests can also tell that work was
// not repeated or not begun. The answer built here is a single finished text choice, which ends a
// run after one request.
Transcript answer(std::string text) {
    njson body = {{"id", "c1"}, {"object", "chat.completion"}, {"model", "m"},
                  {"choices", njson::array({{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}},
                                             {"finish_reason", "stop"}}})}};
    Transcript t;
    t.framing = Transcript::Framing::Length;
    t.headers = {{"content-type", "application/json"}};
    t.pieces = {{body.dump(), 0}};
    return t;
}

// The handler only has to exist: the scripted answers are plain text and call no tool, so just the
// name is looked at in the request body.
ka::DynamicTool named_tool(std::string name) {
    return ka::DynamicTool(name, "tool " + name, ka::Value::parse(R"({"type":"object"})"),
                           [](ka::Value, ka::ToolContext&) -> boost::asio::awaitable<ka::ToolOutcome> {
                               co_return ka::ToolOutcome::success(ka::ToolOutput::text("ok"));
                           });
}

// Sessions by request id, the tools of each domain, a tool-activation map and
// the chat titles of the real chat service.
class Services final : public RoleServices {
public:
    explicit Services(std::shared_ptr<AiChatService> chats) : chats_(std::move(chats)) {}
    std::map<std::string, RoleSession> sessions;
    std::string mcp_error;
    // Held by the methods while they touch collected, binds and handles_. The tests read the first
    // two directly, but only after the run that changed them has returned. The sessions and
    // mcp_error are set up before a build and are read without it.
    mutable std::mutex mu;
    mutable std::vector<std::pair<std::string, AgentDomain>> collected;
    int binds = 0;

    // An id without a session yields nothing, which the roles turn into their "unknown req_id"
    // error.
    std::optional<RoleSession> session(const std::string& req_id) const override {
        auto it = sessions.find(req_id);
        if (it == sessions.end()) return std::nullopt;
        return it->second;
    }
    std::vector<ka::DynamicTool> collect(const std::string& req_id, AgentDomain domain) const override {
        std::lock_guard lk(mu);
        collected.emplace_back(req_id, domain);
        // The domain's number goes into the tool name, so the request body shows which domain a
        // role asked for, as in "domain_3_tool" for the audit role.
        return {named_tool("domain_" + std::to_string(static_cast<int>(domain)) + "_tool")};
    }
    std::optional<ka::ToolServerHandle> tool_handle(const std::string& req_id) const override {
        std::lock_guard lk(mu);
        auto it = handles_.find(req_id);
        if (it == handles_.end()) return std::nullopt;
        return it->second;
    }
    ka::ToolServerHandle bind_handle(const std::string& req_id, std::vector<ka::DynamicTool> tools) override {
        std::lock_guard lk(mu);
        // Counted before the lookup, so a repeated bind shows up in the count even though it
        // changes nothing.
        ++binds;
        auto it = handles_.find(req_id);
        // The first binding wins: a later call gets the existing server and its tools are dropped.
        if (it != handles_.end()) return it->second;
        ka::ToolServer server;
        server.dynamic_tools(std::move(tools));
        return handles_.emplace(req_id, std::move(server).run()).first->second;
    }
    boost::asio::awaitable<bool> needs_title(std::string chat_id) const override {
        co_return co_await chats_->needs_title(std::move(chat_id));
    }
    void resolve_mcp_pool() const override {
        // An empty mcp_error stands for a pool that resolves; a test sets the text to make this
        // step fail.
        if (!mcp_error.empty()) throw Error(mcp_error);
    }

private:
    std::shared_ptr<AiChatService> chats_;
    mutable std::map<std::string, ka::ToolServerHandle> handles_;
};

class RequestRoles : public ServiceTest {
protected:
    // Prepares two requests. req-1 has no assist row and an untitled chat; req-2 has the assist
    // row "o3" and a titled chat. Between them they cover both sides of the choices the roles
    // make.
    void SetUp() override {
        ServiceTest::SetUp();
        build_services();
        chats = app.require<AiChatService>();
        services = std::make_shared<Services>(chats);
        RoleSession s;
        s.main = row("main-m");
        // The extra "id" parameter marks bodies built from the main row, because rows made by
        // row() have no parameters of their own.
        s.main.params = njson{{"id", "p-main"}};
        // The default level is "high", so a role that applies the row's thinking levels sends
        // reasoning_effort "high".
        s.main.thinking_levels = njson{{"levels", {{"high", {{"reasoning_effort", "high"}}}}}, {"default", "high"}};
        s.chat_id = "chat-new";
        s.confirm_mode = 1;
        services->sessions["req-1"] = s;
        // The session was copied into the map above, so changing it here leaves req-1 alone, and
        // req-2 keeps the same main row, parameters and confirm mode.
        s.assist = row("o3");
        s.chat_id = "chat-titled";
        services->sessions["req-2"] = s;
        // "new chat" is a stored title that still counts as missing, so the router is asked to
        // give one.
        for (auto [id, title] : {std::pair{"chat-new", "new chat"}, std::pair{"chat-titled", "Disk usage on web-1"}}) {
            entity::ai_chat::Model c;
            c.id = id;
            c.title = title;
            c.type = entity::ai_chat::kChatUser;
            run(chats->get_dao()->insert(c));
        }
    }
    Row row(std::string model) {
        Row r;
        r.id = "r-" + model;
        r.url = peer.url();
        r.model = std::move(model);
        r.key = "sk-x";
        r.provider = 0;
        return r;
    }
    // Builds the role's agent for the request and sends one prompt; the body the peer got.
    njson sent_by(const AgentBase& role, const std::string& req_id) {
        peer.script({answer("fine")});
        // The peer keeps the requests of earlier cases, so the count before sending is the index
        // of the one this call adds. If nothing was sent, at() throws instead of returning an
        // older body.
        const std::size_t before = peer.requests().size();
        run([&]() -> boost::asio::awaitable<void> {
            ka::Agent agent = co_await role.build_ai_agent(req_id);
            co_await ka::PromptRequest(ka::AgentRunner::from_agent(agent, kiln_core::Message::user("hi"))).send();
        }());
        return njson::parse(peer.requests().at(before).body);
    }
    // Gives the text of the exception that a build throws, or an empty string when the build
    // succeeds.
    std::string build_error(const AgentBase& role, const std::string& req_id) {
        try {
            run(role.build_ai_agent(req_id));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
    static std::string system_text(const njson& body) {
        const auto& c = body["messages"][0]["content"];
        // Message content may be a plain string or a list of parts; for a list the text of the
        // first part is taken.
        return c.is_string() ? c.get<std::string>() : c[0]["text"].get<std::string>();
    }
    static std::vector<std::string> tool_names(const njson& body) {
        std::vector<std::string> out;
        // Checked first because operator[] on a const json needs the key to exist, and a role
        // without tools may send no "tools" at all.
        if (body.contains("tools")) {
            for (const auto& t : body["tools"]) out.push_back(t["function"]["name"]);
        }
        return out;
    }

    ModelPeer peer;
    std::shared_ptr<AiChatService> chats;
    std::shared_ptr<Services> services;
};

TEST_F(RequestRoles, EachRoleSendsItsRowPreambleParametersAndTools) {
    const AgentMain main(services);
    const AgentDirect direct(services);
    const AgentRouter router(services);
    const AgentAudit audit(services);
    const AgentAlert alert(services);
    const AgentDiscover discover(services);
    struct Case {
        std::string name;
        // A reference, so the role objects above have to outlive the table.
        const AgentBase& role;
        std::string req_id;
        std::string model;
        std::string preamble;
        std::vector<std::string> tools;
        std::optional<std::string> effort;  // "reasoning_effort" sent
        std::optional<std::string> id;      // "id" sent
    };
    // Main and direct send the main row with its default level. Audit and the titled router take
    // the assist row, which brings "minimal" and no "id". Alert and discover stay on the main row
    // although req-2 has an assist row, and they send no effort. The two router cases differ in
    // the preamble as well, since only the first chat needs a title.
    const std::vector<Case> cases = {
        {"main", main, "req-1", "main-m", prompts::render_main_prompt(1), {"domain_0_tool"}, "high", "p-main"},
        {"direct", direct, "req-1", "main-m", std::string(prompts::direct_prompt()), {}, "high", "p-main"},
        // Without an assist row the router takes the main row; no thinking-off parameters are known for it.
        {"router untitled", router, "req-1", "main-m", prompts::render_router_prompt(true), {}, std::nullopt, "p-main"},
        {"router titled", router, "req-2", "o3", prompts::render_router_prompt(false), {}, "minimal", std::nullopt},
        {"audit", audit, "req-2", "o3", std::string(prompts::audit_prompt()), {"domain_3_tool"}, "minimal", std::nullopt},
        {"alert", alert, "req-2", "main-m", std::string(prompts::alert_prompt()), {"domain_1_tool"}, std::nullopt, "p-main"},
        {"discover", discover, "req-2", "main-m", std::string(prompts::discover_prompt()), {"domain_2_tool"}, std::nullopt, "p-main"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const njson body = sent_by(c.role, c.req_id);
        EXPECT_EQ(body["model"], c.model);
        EXPECT_EQ(system_text(body), c.preamble);
        EXPECT_EQ(tool_names(body), c.tools);
        // Absence is part of the expectation: a parameter that should be left out fails the case
        // if it is sent with any value.
        EXPECT_EQ(body.contains("reasoning_effort") ? std::optional<std::string>(body["reasoning_effort"]) : std::nullopt, c.effort);
        EXPECT_EQ(body.contains("id") ? std::optional<std::string>(body["id"]) : std::nullopt, c.id);
    }
}

TEST_F(RequestRoles, UnknownRequestsAndAuditPoolFailure) {
    const AgentMain main(services);
    const AgentDirect direct(services);
    const AgentRouter router(services);
    const AgentAudit audit(services);
    const AgentAlert alert(services);
    const AgentDiscover discover(services);
    const std::vector<std::pair<const RoleAgent*, std::string>> roles = {
        {&main, "AgentMain"},   {&direct, "AgentDirect"}, {&router, "AgentRouter"},
        {&audit, "AgentAudit"}, {&alert, "AgentAlert"},   {&discover, "AgentDiscover"}};
    for (const auto& [role, name] : roles) {
        EXPECT_EQ(role->name(), name);
        EXPECT_EQ(build_error(*role, "req-404"), "unknown req_id: req-404") << name;
    }
    // No role may collect or bind tools before the session has been found; otherwise an unknown
    // request would leave a tool server behind.
    EXPECT_TRUE(services->collected.empty());
    EXPECT_EQ(services->binds, 0);
    services->mcp_error = "McpClientPool component not exists in registry";
    // The request is a known one here, so the build gets past the session lookup and fails with
    // the pool's own text.
    EXPECT_EQ(build_error(audit, "req-2"), "McpClientPool component not exists in registry");
    // Covers the failed builds above as well: none of them reached the model.
    EXPECT_TRUE(peer.requests().empty());
}

TEST_F(RequestRoles, MainAgentBindsTheToolServerOnce) {
    const AgentMain main(services);
    auto first = run(main.build_ai_agent("req-1"));
    auto second = run(main.build_ai_agent("req-1"));
    EXPECT_TRUE(first.tool_server.same_server(second.tool_server));
    // The double would return the same server for a second bind too, so this count is what shows
    // that the rebuild looked for the existing handle first.
    EXPECT_EQ(services->binds, 1);
    ASSERT_EQ(services->collected.size(), 1u);  // the rebuild collected nothing
    EXPECT_EQ(services->collected[0].second, AgentDomain::Main);
    // Another request gets its own server.
    auto other = run(main.build_ai_agent("req-2"));
    EXPECT_FALSE(other.tool_server.same_server(first.tool_server));
}

TEST_F(RequestRoles, MainToolsBoundAheadServeTheBuildAndAnEndedRequestBindsNone) {
    const AgentMain main(services);
    // Binding for a request without a session does nothing and does not throw, unlike building its
    // agent.
    main.bind_tools("req-404");
    EXPECT_EQ(services->binds, 0);
    EXPECT_FALSE(services->tool_handle("req-404"));
    main.bind_tools("req-1");
    // The second call finds the server of the first and neither collects nor binds again.
    main.bind_tools("req-1");
    EXPECT_EQ(services->binds, 1);
    auto ahead = services->tool_handle("req-1");
    ASSERT_TRUE(ahead);
    auto built = run(main.build_ai_agent("req-1"));
    // The build takes over the server bound ahead of it, so the tools are still collected once in
    // total.
    EXPECT_TRUE(built.tool_server.same_server(*ahead));
    EXPECT_EQ(services->binds, 1);
    ASSERT_EQ(services->collected.size(), 1u);
    EXPECT_EQ(services->collected[0].second, AgentDomain::Main);
}

TEST_F(RequestRoles, NeedsTitleFollowsTheStoredTitle) {
    EXPECT_TRUE(run(chats->needs_title("chat-new")));
    EXPECT_FALSE(run(chats->needs_title("chat-titled")));
    // A chat that does not exist needs no title, so a missing row is not treated like an untitled
    // one.
    EXPECT_FALSE(run(chats->needs_title("no-such-chat")));
}

}  // namespace
}  // namespace velmora::test
