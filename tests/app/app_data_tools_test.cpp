// The assistant's skill, mail and MCP server tools over real services and
// app.db: the gate's questions seen in the chat's room and answered there,
// the account-service stand-in for mail, real MCP servers started by the
// pool, and the running request's tool set following the pool.
#include "approval_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "ai/mcp/mcp_client_pool.hpp"
#include "ai/service/service_ai_mcp_server.hpp"
#include "ai/service/service_ai_skill.hpp"
#include "ai/tools/records/tool_mail_send.hpp"
#include "ai/tools/records/tool_mcp_create.hpp"
#include "ai/tools/records/tool_mcp_delete.hpp"
#include "ai/tools/records/tool_mcp_list.hpp"
#include "ai/tools/records/tool_mcp_update.hpp"
#include "ai/tools/records/tool_skill_create.hpp"
#include "ai/tools/records/tool_skill_list.hpp"
#include "ai/tools/records/tool_skill_update.hpp"
#include "ai/tools/tool_manager.hpp"
#include "base/dao/dao_account_token.hpp"
#include "base/dao/dao_ai_mcp_server.hpp"
#include "base/dao/dao_ai_skill.hpp"
#include "platform/service/base_api.hpp"
#include "platform/service/service_account_token.hpp"
#include "platform/service/service_notify_mail.hpp"
#include "support/account_peer.hpp"
#include "support/mcp_peer.hpp"

namespace velmora::test {
namespace app_data_tools_test {

using json = nlohmann::json;
namespace ka = kiln_agent;
namespace kc = kiln_core;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the model reads when a tool returns an error; the error's own text follows. A rejected
// question gives the fixed text below instead, without this prefix.
const std::string kFailed = "the tool failed: ";
const std::string kRejected = "tool denied: user rejected this operation";

// Stands in for a built-in tool. Its description is what tells it apart from an MCP tool of the
// same name.
ka::DynamicTool stub_tool(std::string name, std::string description) {
    return ka::DynamicTool(std::move(name), std::move(description), ka::Value::parse(R"({"type":"object"})"),
                           [](ka::Value, ka::ToolContext&) -> boost::asio::awaitable<ka::ToolOutcome> {
                               co_return ka::ToolOutcome::success(kc::ToolOutput::text("builtin"));
                           });
}

// The tools are built in SetUp over the services of the fixture's application, and a test drives
// them as the model would, with JSON arguments in and text out. A tool that asks blocks its
// coroutine until the test thread answers, so calls run through launch() and are read back through
// outcome().
class AppDataTools : public ApprovalGate {
protected:
    void SetUp() override {
        ApprovalGate::SetUp();
        // A skip or fatal failure in the base SetUp returns from that function alone, so it has to
        // be checked here before the members below are used.
        if (IsSkipped() || HasFatalFailure()) return;
        started<AiSkillDao>();
        started<AiMcpServerDao>();
        started<AccountTokenDao>();
        skills = app.require<AiSkillService>();
        servers = app.require<AiMcpServerService>();
        pool = app.require<McpClientPool>();
        // The store of the running program: it finds the pool and the done push.
        std::shared_ptr<const McpToolSource> source = pool;
        std::shared_ptr<const ToolCallDonePush> push = done;
        // The store gets providers rather than the objects. The pool and the push are captured as
        // shared pointers, so they live as long as the store holds the lambdas; pool_up is read
        // through the fixture each time the provider runs.
        activation = std::make_shared<ToolActivationStore>(
            [](const std::string&) { return std::optional<ToolList>(); },
            [this, source]() -> std::shared_ptr<const McpToolSource> {
                if (!pool_up) throw Error("McpToolSource component not exists in registry");
                return source;
            },
            [push] { return push; });
        auto manager = std::make_shared<ToolManager>();
        // Each tool is wrapped as the type-erased DynamicTool that the model's side calls, so the
        // tests pass through argument parsing too.
        skill_list.emplace(ToolSkillList(manager, skills).as_kiln_tool(nullptr));
        skill_create.emplace(ToolSkillCreate(manager, skills, gate).as_kiln_tool(nullptr));
        skill_update.emplace(ToolSkillUpdate(manager, skills, gate).as_kiln_tool(nullptr));
        // The mail channel reads only the stored sign-in of the token service.
        auto tokens = std::make_shared<AccountTokenService>(nullptr, nullptr, config, app.require<AccountTokenDao>());
        mail.emplace(ToolMailSend(done, std::make_shared<NotifyMailService>(tokens), manager, sessions)
                         .as_kiln_tool(nullptr));
        // The three tools that change servers share one activation store, the same one the tests
        // read tool names from.
        const mcp_change::Parts parts{manager, activation, servers, gate};
        mcp_list.emplace(ToolMcpList(manager, servers).as_kiln_tool(nullptr));
        mcp_create.emplace(ToolMcpCreate(parts).as_kiln_tool(nullptr));
        mcp_update.emplace(ToolMcpUpdate(parts).as_kiln_tool(nullptr));
        mcp_delete.emplace(ToolMcpDelete(parts).as_kiln_tool(nullptr));
    }
    void TearDown() override {
        // TearDown also runs after a SetUp that returned early, when there is no pool yet. The
        // pool exits first, while the application and database of the base still stand.
        if (pool) run_async(pool->on_exit());
        ApprovalGate::TearDown();
    }

    // One call running; what the model reads of it.
    std::future<std::string> launch(const ka::DynamicTool& tool, std::shared_ptr<AiRunContext> ctx, std::string args) {
        // The call runs on the runtime's threads and hands back a future, which leaves the test
        // thread free to answer the question. The tool is captured by reference and must outlive
        // the future; the context and arguments are held by value.
        return boost::asio::co_spawn(
            boost::asio::make_strand(runtime::io()),
            [&tool, ctx, args]() -> boost::asio::awaitable<std::string> {
                ka::ToolContext tc;
                tc.insert(RunContextRef(ctx));
                auto out = co_await tool.execute(args, tc);
                // Only the first part is read. An output without parts gives an empty string, and
                // a first part that is not text makes std::get throw into the future.
                const auto& c = out.model_content();
                co_return c.empty() ? std::string() : std::get<kc::Text>(c[0]).text;
            },
            boost::asio::use_future);
    }
    // Adds no call id, so it suits tools that never ask; a tool that has to ask refuses such a
    // call.
    std::string call(const ka::DynamicTool& tool, std::shared_ptr<AiRunContext> ctx, const json& args) {
        auto f = launch(tool, std::move(ctx), args.dump());
        return outcome(f);
    }
    // A call with its own call id; the question it raises answered with `code`.
    std::string answered(const ka::DynamicTool& tool, std::shared_ptr<AiRunContext> ctx, json args,
                         AgentAnswerCode code = AgentAnswerCode::Allow) {
        // The counter makes each id unique within a test: the first call is c1, and last_call()
        // then names it.
        const std::string id = "c" + std::to_string(++calls);
        args["__internal_call_id"] = id;
        auto f = launch(tool, std::move(ctx), args.dump());
        // Returned as text so that the caller's comparison fails with a readable reason instead of
        // waiting for an outcome that needs an answer.
        if (!asked(id)) return "never asked";
        EXPECT_EQ(answer(id, code), "ok");
        return outcome(f);
    }
    // Gives the call an id but answers nothing, for calls that must finish without anyone being
    // asked. If a question did come up, the call would be left waiting for it.
    std::string with_id(const ka::DynamicTool& tool, std::shared_ptr<AiRunContext> ctx, json args) {
        args["__internal_call_id"] = "c" + std::to_string(++calls);
        return call(tool, std::move(ctx), args);
    }
    // The question events of a call (62 that asks), in order; with `n`, once that
    // many have reached the room (the socket's client sees them after the call).
    std::vector<json> questions(const std::string& call_id, std::size_t n = 0) {
        // Events marked autoAllowed were let through without asking, so they are left out and an
        // empty list means that nobody was asked.
        auto asking = [&] {
            std::vector<json> out;
            for (const auto& e : events(call_id))
                if (e["type"] == 62 && !e["event"]["autoAllowed"].get<bool>()) out.push_back(e["event"]);
            return out;
        };
        // The result of the wait is ignored: after ten seconds the shorter list is returned and
        // the caller's check on its size fails. With n at 0 the list is whatever has arrived by
        // now.
        if (n > 0) eventually([&] { return asking().size() >= n; }, std::chrono::seconds(10));
        return asking();
    }
    std::string last_call() const { return "c" + std::to_string(calls); }

    // Inserts through the DAO, which raises no question and lets a test choose the sort. Returns
    // the id the row was stored under.
    std::string skill(const std::string& name, const std::string& description, const std::string& content = "body",
                      std::int16_t sort = 0) {
        entity::ai_skill::Model m;
        m.name = name;
        m.description = description;
        m.content = content;
        m.sort = sort;
        return run(skills->get_dao()->insert(m)).read()->id;
    }
    // Stores the row without telling the pool; a test that needs the server connected runs
    // sync_from_db() afterwards.
    std::string server(entity::ai_mcp_server::Model row) { return run(servers->get_dao()->insert(row)).read()->id; }
    // Parsing does not throw here: a failure text in place of a page becomes a discarded value.
    json page(const ka::DynamicTool& tool, std::shared_ptr<AiRunContext> ctx, const json& args) {
        return json::parse(call(tool, std::move(ctx), args), nullptr, false);
    }

    std::shared_ptr<const AiSkillService> skills;
    std::shared_ptr<const AiMcpServerService> servers;
    std::shared_ptr<McpClientPool> pool;
    std::atomic<bool> pool_up{true};
    std::optional<ka::DynamicTool> skill_list, skill_create, skill_update, mail, mcp_list, mcp_create, mcp_update,
        mcp_delete;
    // Counts the calls of both id forms, c and m, so the number in an id is the call's place in
    // the test.
    int calls = 0;
};

// ---- skills

TEST_F(AppDataTools, skill_list_pages_in_table_order_and_ranks_by_words) {
    auto ctx = open();
    std::vector<std::string> ids;
    for (int i = 0; i < 7; ++i) skill("s" + std::to_string(i), "d", "content " + std::to_string(i));
    // The order the table yields is the service's.
    for (const auto& row : run(skills->find_all())) ids.push_back(row.read()->id);
    std::vector<std::string> contents, names;
    for (const auto& row : run(skills->find_all())) {
        contents.push_back(row.read()->content);
        names.push_back(row.read()->name);
    }
    const auto first = call(*skill_list, ctx, json::object());
    // Compared as raw text because parsing into nlohmann::json sorts the keys and would hide the
    // order in which the model reads them. The end of the page is checked the same way below.
    ASSERT_EQ(first.rfind(R"({"total":7,"rows":[{"id":")", 0), 0u) << first;
    auto p = json::parse(first);
    ASSERT_EQ(p["rows"].size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(p["rows"][i]["id"], ids[i]);
        // A listing leaves the content out; the model gets it by asking for one skill by its id.
        EXPECT_EQ(p["rows"][i]["content"], "");
    }
    EXPECT_EQ(p["page_size"], 5);
    EXPECT_EQ(p["page_number"], 0);
    EXPECT_TRUE(first.ends_with(R"(],"page_size":5,"page_number":0})")) << first;
    // The page size is held between 1 and 20: 0 becomes 1 and 50 becomes 20, and the reply states
    // the size really used.
    EXPECT_EQ(page(*skill_list, ctx, {{"page_size", 0}})["rows"].size(), 1u);
    EXPECT_EQ(page(*skill_list, ctx, {{"page_size", 0}})["page_size"], 1);
    EXPECT_EQ(page(*skill_list, ctx, {{"page_size", 50}})["page_size"], 20);
    // Page numbers start at 0, so page 4 of five rows begins at row 20, past the seven stored. The
    // rows are empty but the total still counts them all.
    const auto past = page(*skill_list, ctx, {{"page_number", 4}});
    EXPECT_TRUE(past["rows"].empty());
    EXPECT_EQ(past["total"], 7);
    // A keyword of blanks alone holds no words and lists everything.
    EXPECT_EQ(page(*skill_list, ctx, {{"keyword", "   "}})["total"], 7);

    // An exact id alone: the content, whatever the paging asks.
    const auto by_id = page(*skill_list, ctx, {{"keyword", ids[2]}, {"page_number", 3}, {"page_size", 9}});
    EXPECT_EQ(by_id["total"], 1);
    EXPECT_EQ(by_id["page_size"], 1);
    EXPECT_EQ(by_id["page_number"], 0);
    EXPECT_EQ(by_id["rows"][0]["content"], contents[2]);
    std::string upper = ids[2];
    // The cast matters because toupper is undefined for negative char values.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(page(*skill_list, ctx, {{"keyword", upper}})["total"], 0) << "the id in other letter case hits nothing";
    // One word is the id of the third row and the other the name of the fifth, so each brings in
    // its own row.
    const auto two = page(*skill_list, ctx, {{"keyword", ids[2] + " " + names[4]}});
    EXPECT_EQ(two["total"], 2);
    for (const auto& r : two["rows"]) EXPECT_EQ(r["content"], "") << "two hits: the list form";
    // This is a single hit as well, so the number of hits alone does not bring the content.
    EXPECT_EQ(page(*skill_list, ctx, {{"keyword", "s3"}})["rows"][0]["content"], "") << "a name hit: no content";
}

TEST_F(AppDataTools, skill_list_orders_by_hits_then_lowercase_name) {
    auto ctx = open();
    skill("alpha2", "disk");
    skill("Beta", "disk cleanup");
    skill("Alpha", "disk");
    skill("zeta", "other");
    // Beta matches both words, one in each part of its description, and comes first. Alpha and
    // alpha2 match one word each and tie, so the lowercase name decides, not the order of
    // insertion. The row zeta matches nothing and is left out.
    const auto p = page(*skill_list, ctx, {{"keyword", "disk cleanup"}});
    std::vector<std::string> names;
    for (const auto& r : p["rows"]) names.push_back(r["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Beta", "Alpha", "alpha2"}));
    // A repeated word counts again.
    const auto twice = page(*skill_list, ctx, {{"keyword", "alpha alpha cleanup"}});
    names.clear();
    for (const auto& r : twice["rows"]) names.push_back(r["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha2", "Beta"}));
    // Words and texts fold alike beyond ASCII, the name and the description both.
    skill("Ärger", "Überblick");
    // The first word has to match the name and the second the description. "zzz" matches nothing,
    // which does not exclude the row, since one matching word is enough.
    const auto folded = page(*skill_list, ctx, {{"keyword", "äRGER ÜBERBLICK zzz"}});
    EXPECT_EQ(folded["total"], 1);
    EXPECT_EQ(folded["rows"][0]["name"], "Ärger");
    EXPECT_EQ(folded["rows"][0]["content"], "");

    // A fraction, a null, a negative size and an array in place of the object. They are refused
    // while the arguments are parsed, before any search, and come back as text for the model
    // rather than as an exception.
    const std::vector<std::string> bad = {R"({"offset":1.5})", R"({"page_number":null})", R"({"page_size":-1})", "[]"};
    for (const auto& args : bad) {
        // Uses launch() directly because these arguments must reach the tool as written.
        auto f = launch(*skill_list, ctx, args);
        const auto text = outcome(f);
        EXPECT_EQ(text.rfind("failed to parse tool arguments: ", 0), 0u) << args << " -> " << text;
        if (args == "[]") EXPECT_NE(text.find("struct ToolSkillListArgs"), std::string::npos) << text;
    }
}

TEST_F(AppDataTools, skill_list_follows_each_write_after_a_listing) {
    auto ctx = open();
    // The first listing below runs before any change, so texts kept from it would show up as wrong
    // hits in the later ones.
    const std::string id = skill("disk check", "df", "old body");
    auto names = [&](const std::string& keyword) {
        std::vector<std::string> out;
        const auto p = page(*skill_list, ctx, {{"keyword", keyword}});
        for (const auto& r : p["rows"]) out.push_back(r["name"]);
        return out;
    };
    using Names = std::vector<std::string>;
    EXPECT_EQ(names("disk"), Names{"disk check"});
    // Changed in place after a listing: the next one searches the new texts.
    auto row = *run(skills->find_by_id(id));
    // A separate model: edits to it reach the stored row only through update_skill().
    auto m = row.get();
    m.name = "Mount Check";
    m.description = "Fstab";
    m.content = "new body";
    run(skills->update_skill(m));
    // The old words must stop matching as well as the new ones start, and a lookup by id must give
    // the new content.
    EXPECT_EQ(names("disk"), Names{});
    EXPECT_EQ(names("mount fstab"), Names{"Mount Check"});
    EXPECT_EQ(page(*skill_list, ctx, {{"keyword", id}})["rows"][0]["content"], "new body");
    // This write goes through the DAO and not through update_skill(), and the next listing has to
    // see it too, as it does the delete below.
    skill("disk usage", "du");
    // Each row matches one of the two words, so they tie and "disk usage" sorts before "mount
    // check".
    EXPECT_EQ(names("check usage"), (Names{"disk usage", "Mount Check"}));
    run(skills->get_dao()->delete_by_id(id));
    EXPECT_EQ(names("check usage"), Names{"disk usage"});
    EXPECT_EQ(page(*skill_list, ctx, {{"keyword", id}})["total"], 0);
}

TEST_F(AppDataTools, skill_create_asks_first_and_stores_the_trimmed_row) {
    auto ctx = open();
    // The reply and the question repeat the name and content as sent, with their spaces, while the
    // stored row has them trimmed.
    const json args = {{"name", " disk check "}, {"content", " df -h "}};
    EXPECT_EQ(answered(*skill_create, ctx, args), "已创建技能： disk check ");
    const auto asked = questions(last_call(), 1);
    ASSERT_EQ(asked.size(), 1u);
    // The question shows the arguments after parsing: the call id is blanked to null and the
    // missing description appears as an empty string.
    EXPECT_EQ(asked[0]["args"],
              (json{{"__internal_call_id", nullptr}, {"content", " df -h "}, {"description", ""}, {"name", " disk check "}}));
    // The tool takes no sort from the model here; a created skill gets 100.
    EXPECT_EQ(count("ai_skill", "name = 'disk check' AND content = 'df -h' AND description = '' AND sort = 100"), "1");

    EXPECT_EQ(answered(*skill_create, ctx, {{"name", "x"}, {"content", "y"}}, AgentAnswerCode::Reject), kRejected);
    EXPECT_EQ(count("ai_skill"), "1");
    // A blank name is asked first, then refused; a remembered answer lets the same call pass unasked.
    EXPECT_EQ(answered(*skill_create, ctx, {{"name", "  "}, {"content", "y"}}), kFailed + "code=40044 message=");
    EXPECT_EQ(answered(*skill_create, ctx, {{"name", "a"}, {"content", "b"}}, AgentAnswerCode::AllowRemember),
              "已创建技能：a");
    // Nobody answers this call, so it finishes only because the answer remembered for the same
    // arguments is used.
    EXPECT_EQ(with_id(*skill_create, ctx, {{"name", "a"}, {"content", "b"}}), "已创建技能：a");
    EXPECT_TRUE(questions(last_call()).empty());
    EXPECT_EQ(count("ai_skill", "name = 'a'"), "2") << "the same arguments twice store two skills";

    // In the silent mode a skill is created without a question, unlike the MCP server tools
    // further down.
    auto silent = open("r2", ConfirmMode::Silent);
    EXPECT_EQ(with_id(*skill_create, silent, {{"name", "quiet"}, {"content", "c"}}), "已创建技能：quiet");
    EXPECT_TRUE(questions(last_call()).empty());
    // Even where nothing is asked, a call without its id is refused.
    EXPECT_EQ(call(*skill_create, silent, {{"name", "n"}, {"content", "c"}}),
              kFailed + "internal_call_id of the tool call is missing");
}

TEST_F(AppDataTools, skill_update_keeps_id_and_sort_and_checks_after_the_question) {
    auto ctx = open();
    const std::string id = skill("old", "old description", "old body", 7);
    // The description is not sent, and the update stores it as empty rather than keeping the old
    // one. The sort stays at 7 because the tool takes it from the stored row.
    EXPECT_EQ(answered(*skill_update, ctx, {{"id", id}, {"name", " new "}, {"content", "new body"}}), "已更新技能： new ");
    EXPECT_EQ(count("ai_skill", "id = '" + id + "' AND name = 'new' AND description = '' AND sort = 7"), "1");
    EXPECT_EQ(answered(*skill_update, ctx, {{"id", "nope"}, {"name", "n"}, {"content", "c"}}),
              kFailed + "skill not found: nope");
    // The id is compared as sent, without trimming, so one leading space is enough to miss the
    // row.
    EXPECT_EQ(answered(*skill_update, ctx, {{"id", " " + id}, {"name", "n"}, {"content", "c"}}),
              kFailed + "skill not found:  " + id);
    std::string d255;
    for (int i = 0; i < 255; ++i) d255 += "界";
    // 255 characters of three bytes each pass the limit; the added "x" makes 256 characters and is
    // refused.
    EXPECT_EQ(answered(*skill_update, ctx, {{"id", id}, {"name", "n"}, {"content", "c"}, {"description", d255}}),
              "已更新技能：n");
    EXPECT_EQ(answered(*skill_update, ctx, {{"id", id}, {"name", "n"}, {"content", "c"}, {"description", d255 + "x"}}),
              kFailed + "code=40046 message=");
    EXPECT_EQ(count("ai_skill", "id = '" + id + "' AND name = 'n' AND sort = 7"), "1");
}

// ---- mail

class MailTools : public AppDataTools {
protected:
    void SetUp() override {
        AppDataTools::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(peer_account.started()) << "the account-service stand-in did not start";
        BaseApiService::api_configure(peer_account.base(), 30s);
        if (!BaseApiService::api_version()) BaseApiService::api_set_version("0.1.0");
        BaseApiService::api_set_token(std::nullopt);
    }
    void TearDown() override {
        BaseApiService::api_set_token(std::nullopt);
        BaseApiService::api_configure("http://127.0.0.1:1", 10s);
        AppDataTools::TearDown();
    }
    void sign_in() {
        peer_account.account("ann@example.com", "pw");
        auto answer = http_call(boost::beast::http::verb::post, "/api/userApi/clientLogin",
                                json{{"email", "ann@example.com"}, {"password", "pw"}}.dump(), "application/json",
                                peer_account.port());
        const std::string token = json::parse(answer.body)["data"]["token"];
        entity::account_token::Model row;
        row.id = "000000";
        row.token = token;
        run(app.require<AccountTokenDao>()->insert(row));
        BaseApiService::api_set_token(token);
    }
    std::size_t posts() { return peer_account.count(kPath); }
    // A mail call with the call token the stream would have made.
    std::future<std::string> send_mail(std::shared_ptr<AiRunContext> ctx, json args) {
        // The id uses the shared counter, so a test can rebuild it as "m" plus calls to find the
        // call's cancel handle.
        args["__internal_call_id"] = "m" + std::to_string(++calls);
        return launch(*mail, std::move(ctx), args.dump());
    }

    static constexpr const char* kPath = "/api/notifyApi/sendMail";
    AccountPeer peer_account;
};

TEST_F(MailTools, bad_recipients_subject_and_body_post_nothing) {
    auto ctx = open();
    // One more than the limit of 20. The second list adds a malformed address to these.
    std::vector<std::string> many;
    for (int i = 0; i < 21; ++i) many.push_back("u" + std::to_string(i) + "@x.io");
    auto with_bad_22nd = many;
    with_bad_22nd.push_back("bad");
    // The expected texts also pin the order of the checks. The list of 22 reports the bad address
    // and not the count, so the addresses are checked before the number of them, and with both
    // texts blank the body is named before the subject. The duplicate is found after trimming.
    const std::vector<std::pair<json, std::string>> cases = {
        {{{"to", json::array()}, {"subject", "s"}, {"body", "b"}}, "to is empty"},
        {{{"to", {"  "}}, {"subject", "s"}, {"body", "b"}}, "to contains empty address"},
        {{{"to", {"@x.io"}}, {"subject", "s"}, {"body", "b"}}, "invalid email: @x.io"},
        {{{"to", {"a@"}}, {"subject", "s"}, {"body", "b"}}, "invalid email: a@"},
        {{{"to", {"a@xio"}}, {"subject", "s"}, {"body", "b"}}, "invalid email: a@xio"},
        {{{"to", {"a@.x.io"}}, {"subject", "s"}, {"body", "b"}}, "invalid email: a@.x.io"},
        {{{"to", {"a@x.io."}}, {"subject", "s"}, {"body", "b"}}, "invalid email: a@x.io."},
        {{{"to", {"a b@x.io"}}, {"subject", "s"}, {"body", "b"}}, "invalid email: a b@x.io"},
        {{{"to", {"a@x.io", " a@x.io "}}, {"subject", "s"}, {"body", "b"}}, "duplicate email: a@x.io"},
        {{{"to", many}, {"subject", "s"}, {"body", "b"}}, "too many recipients: 21 exceeds 20"},
        {{{"to", with_bad_22nd}, {"subject", "s"}, {"body", "b"}}, "invalid email: bad"},
        {{{"to", {"a@x.io"}}, {"subject", " "}, {"body", " "}}, "body is empty"},
        {{{"to", {"a@x.io"}}, {"subject", " "}, {"body", "b"}}, "subject is empty"},
    };
    // Signed in first, so that a missing account cannot be the reason why nothing is posted.
    sign_in();
    for (const auto& [args, text] : cases) {
        auto f = send_mail(ctx, args);
        EXPECT_EQ(outcome(f), kFailed + text) << args.dump();
    }
    EXPECT_EQ(posts(), 0u);
}

TEST_F(MailTools, a_signed_in_send_posts_the_trimmed_mail_and_reports_each_answer) {
    auto ctx = open();
    const json args = {{"to", {" a@x.io", "b@y.io "}}, {"subject", " s "}, {"body", " <p>x</p> "}};
    auto none = send_mail(ctx, args);
    EXPECT_EQ(outcome(none), kFailed + "code=40020 message=");
    EXPECT_EQ(posts(), 0u) << "nothing is posted without an account";

    sign_in();
    auto sent = send_mail(ctx, args);
    // The reply counts the recipients and lists them trimmed, as they were posted.
    EXPECT_EQ(outcome(sent), "sent=2\nok: a@x.io, b@y.io");
    const auto reqs = peer_account.requests(kPath);
    ASSERT_EQ(reqs.size(), 1u);
    // Compared as a string, which also shows that the call id added to the arguments does not go
    // out with the mail.
    EXPECT_EQ(reqs[0]["body"], R"({"body":"<p>x</p>","subject":"s","to":["a@x.io","b@y.io"]})");
    EXPECT_EQ(reqs[0]["method"], "POST");

    // The fault applies to one request only. A 500 answer reaches the model as its bare message,
    // while the 401 below keeps its code as well.
    peer_account.fault(kPath, {{"code", 500}, {"message", "boom"}, {"times", 1}});
    auto boom = send_mail(ctx, args);
    EXPECT_EQ(outcome(boom), kFailed + "boom");
    peer_account.fault(kPath, {{"code", 401}, {"message", "expired"}, {"times", 1}});
    auto expired = send_mail(ctx, args);
    EXPECT_EQ(outcome(expired), kFailed + "code=401 message=expired");
}

TEST_F(MailTools, a_cancel_ends_the_call_without_waiting_for_the_answer) {
    auto ctx = open();
    sign_in();
    peer_account.fault(kPath, {{"hold", true}});
    auto held = send_mail(ctx, {{"to", {"a@x.io"}}, {"subject", "s"}, {"body", "b"}});
    // Cancelling before the post has arrived would test a different path, so the test waits for
    // the request and then for the cancel handle, which is registered separately.
    ASSERT_TRUE(eventually([&] { return posts() == 1; }, 20s));
    const std::string id = "m" + std::to_string(calls);
    ASSERT_TRUE(eventually([&] { return sessions->get_tool_cancel("r1", ctx->run_id, id).has_value(); }));
    // Cancels this one call; the run it belongs to goes on.
    sessions->get_tool_cancel("r1", ctx->run_id, id)->cancel();
    // The stand-in holds its answer for a minute; the call is back long before.
    EXPECT_EQ(outcome(held), "exit_code=cancelled");
    peer_account.control("release", json::object());

    // A run already cancelled sends nothing.
    peer_account.clear_fault(kPath);
    // This cancels the whole run, so a call started afterwards ends before posting and the count
    // stays at 1.
    cancel.cancel();
    auto late = send_mail(ctx, {{"to", {"a@x.io"}}, {"subject", "s"}, {"body", "b"}});
    EXPECT_EQ(outcome(late), "exit_code=cancelled");
    EXPECT_EQ(posts(), 1u);
}

// ---- MCP servers

class McpTools : public AppDataTools {
protected:
    // The name is used as given, spaces included, so a test looks a log up under the untrimmed
    // name.
    fs::path log_of(const std::string& name) const { return dir / (name + ".log"); }
    // A create call's arguments for the stdio peer listing `tools`.
    json peer_args(const std::string& name, std::vector<std::string> tools) {
        // The script comes first because the command is node itself; the tool names after the mode
        // are what the peer will list.
        std::vector<std::string> argv = {mcp_peer_script(), "--mode=kit"};
        argv.insert(argv.end(), tools.begin(), tools.end());
        // The tool takes args and env as JSON held in a string, hence the inner dump() calls.
        return {{"name", name},
                {"transport", 0},
                {"command", node_binary()},
                {"args", json(argv).dump()},
                {"env", json{{"MCP_PEER_LOG", log_of(name).string()}}.dump()}};
    }
    // The request "r1" with a bound tool set of two built-in tools.
    std::shared_ptr<AiRunContext> bound(ConfirmMode mode = ConfirmMode::Manual) {
        auto ctx = open("r1", mode);
        // One stub is called file_read so that a server offering a tool of that name clashes with
        // it.
        activation->bind_handle("r1", {stub_tool("file_read", "builtin reader"), stub_tool("shell_exec", "x")},
                                {"file_read", "shell_exec"});
        return ctx;
    }
    std::vector<std::string> names() { return activation->handle_names("r1"); }
    // A missing tool gives a marker text, so the comparison shows that it is absent instead of
    // failing on a lookup.
    std::string description_of(const std::string& name) {
        for (const auto& d : activation->handle("r1")->definitions())
            if (d.name == name) return d.description;
        return "<absent>";
    }
    // Meant for a table with a single server; the tools reply with the name and not with the
    // generated id.
    std::string only_id() { return RawDb(file).one("SELECT id FROM ai_mcp_server"); }
};

TEST_F(McpTools, create_update_and_delete_keep_the_requests_tool_set_in_line_with_the_pool) {
    auto ctx = bound(ConfirmMode::Silent);
    // Opened before the create, because the conflict is logged while the new server's tools are
    // added.
    LogCapture log;
    // Three tools are offered: two new names and one that a built-in already holds.
    const json args = peer_args(" peer ", {"echo", "sum", "file_read"});
    EXPECT_EQ(answered(*mcp_create, ctx, args), "已创建 MCP： peer ");
    const auto asked = questions(last_call(), 1);
    ASSERT_EQ(asked.size(), 1u) << "asked even in the silent mode";
    // The question shows the program and its arguments joined into one line, so the user sees what
    // will really be started.
    EXPECT_EQ(asked[0]["args"]["command"],
              node_binary() + " " + mcp_peer_script() + " --mode=kit echo sum file_read");
    EXPECT_EQ(asked[0]["args"]["args"], args["args"]) << "the arguments as sent";
    // The question also tells the user what the sandbox forbids; the phrase looked for says that
    // Unix domain sockets cannot be opened.
    EXPECT_NE(asked[0]["args"].value("sandbox", "").find("不能打开 Unix 域套接字"), std::string::npos) << asked[0];
    // The handle's names are updated by the time the create call returns, with no wait in between.
    EXPECT_EQ(names(), (std::vector<std::string>{"echo", "file_read", "shell_exec", "sum"}));
    EXPECT_EQ(description_of("file_read"), "builtin reader") << "a clashing MCP tool is never added";
    EXPECT_EQ(log.count("[mcp] MCP tool name conflicts with builtin, drop MCP tool: file_read"), 1u);
    const std::string id = only_id();
    // The name is stored trimmed, though the reply repeats it as sent. The sort of 100 and the
    // enabled state are defaults, since the call gives neither.
    EXPECT_EQ(count("ai_mcp_server", "name = 'peer' AND sort = 100 AND enabled = 1"), "1");
    EXPECT_EQ(count("ai_mcp_server", "user_saved_at IS NULL"), "1") << "the assistant's row, not the user's";
    const auto env_stored = RawDb(file).one("SELECT env FROM ai_mcp_server");
    EXPECT_EQ(env_stored.rfind("enc1:", 0), 0u) << "the environment is stored encrypted";

    // Disabled: its tools leave; enabled again: back under the same names. The environment stays.
    auto off = args;
    // An update without env keeps the stored environment, unlike a skill's description, which is
    // emptied when left out.
    off.erase("env");
    off["id"] = id;
    off["enabled"] = false;
    EXPECT_EQ(answered(*mcp_update, ctx, off), "已更新 MCP： peer ");
    EXPECT_EQ(names(), (std::vector<std::string>{"file_read", "shell_exec"}));
    auto on = off;
    // A missing enabled counts as true and not as "unchanged", so this update switches the
    // disabled server back on.
    on.erase("enabled");
    EXPECT_EQ(answered(*mcp_update, ctx, on), "已更新 MCP： peer ");
    EXPECT_EQ(names(), (std::vector<std::string>{"echo", "file_read", "shell_exec", "sum"}));
    // The peer learns its log path only from the environment, and its name has the spaces because
    // the arguments were built from the untrimmed name.
    EXPECT_EQ(logged(log_of(" peer "), "argv"), json({"--mode=kit", "echo", "sum", "file_read"}));

    // An unreachable command still answers; the listing shows why.
    auto broken = on;
    // The row is saved even if the server cannot be started, so the model gets the usual reply,
    // while the tools of the earlier connection are gone.
    broken["command"] = (dir / "no-such-program").string();
    EXPECT_EQ(answered(*mcp_update, ctx, broken), "已更新 MCP： peer ");
    EXPECT_EQ(names(), (std::vector<std::string>{"file_read", "shell_exec"}));
    const auto row = page(*mcp_list, ctx, json::object())["rows"][0];
    EXPECT_EQ(row["connected"], false);
    EXPECT_TRUE(row["last_error"].is_string() && !row["last_error"].get<std::string>().empty()) << row;

    // Repairs the server, so that the rejected delete has four tools to leave in place.
    EXPECT_EQ(answered(*mcp_update, ctx, on), "已更新 MCP： peer ");
    EXPECT_EQ(answered(*mcp_delete, ctx, {{"id", id}}, AgentAnswerCode::Reject), kRejected);
    EXPECT_EQ(count("ai_mcp_server"), "1");
    EXPECT_EQ(names().size(), 4u);
    EXPECT_EQ(answered(*mcp_delete, ctx, {{"id", id}}), "已删除 MCP：" + id);
    EXPECT_EQ(names(), (std::vector<std::string>{"file_read", "shell_exec"}));
    EXPECT_EQ(count("ai_mcp_server"), "0");
    // Deleting an id that does not exist gives the same reply as a real delete, whereas an update
    // of one fails and quotes the id untrimmed.
    EXPECT_EQ(answered(*mcp_delete, ctx, {{"id", "zz"}}), "已删除 MCP：zz");
    EXPECT_EQ(answered(*mcp_update, ctx, {{"id", " zz "}, {"name", "n"}, {"transport", 0}, {"command", "x"}}),
              kFailed + "mcp not found:  zz ");
}

TEST_F(McpTools, refused_rows_change_nothing_and_a_forbidding_rule_refuses_unasked) {
    auto ctx = bound();
    auto good = peer_args("p", {"echo"});
    EXPECT_EQ(answered(*mcp_create, ctx, good), "已创建 MCP：p");
    const std::string id = only_id();
    const auto before = names();
    // Lays the patch over arguments that are accepted, so each case below breaks one thing at a
    // time. The id is for the update; the create drops it again.
    auto with = [&](json patch) {
        json a = good;
        a["id"] = id;
        for (auto& [k, v] : patch.items()) a[k] = v;
        return a;
    };
    // Neither transport 1 nor transport 2 can use the command alone: 1 is refused for lack of a
    // url, and 2 is refused even with one. The args must be a JSON array of strings and the env an
    // object whose values are strings.
    const std::vector<std::pair<json, std::string>> cases = {
        {{{"name", " "}}, "40039"},
        {{{"command", "  "}}, "40040"},
        {{{"transport", 1}}, "40041"},
        {{{"transport", 2}, {"url", "http://127.0.0.1:1/"}}, "40042"},
        {{{"args", "[1]"}}, "40069"},
        {{{"args", "not json"}}, "40069"},
        {{{"env", "[]"}}, "40070"},
        {{{"env", R"({"a":1})"}}, "40070"},
        {{{"timeout_secs", 0}}, "40043"},
        {{{"timeout_secs", -5}}, "40043"},
    };
    for (const auto& [patch, code] : cases) {
        // answered() gives "never asked" if no question comes, so these texts also show that the
        // checks run after the user has allowed the call.
        EXPECT_EQ(answered(*mcp_update, ctx, with(patch)), kFailed + "code=" + code + " message=") << patch.dump();
        auto create = with(patch);
        create.erase("id");
        EXPECT_EQ(answered(*mcp_create, ctx, create), kFailed + "code=" + code + " message=") << patch.dump();
    }
    EXPECT_EQ(count("ai_mcp_server"), "1");
    // The arguments leave the timeout out, which is stored as NULL; the refused values 0 and -5
    // must not have replaced it.
    EXPECT_EQ(count("ai_mcp_server", "name = 'p' AND timeout_secs IS NULL"), "1");
    EXPECT_EQ(names(), before);

    const std::vector<std::string> unparsed = {
        R"({"page_size":-1})", R"({"page_number":null})"};
    for (const auto& args : unparsed) {
        auto f = launch(*mcp_list, ctx, args);
        EXPECT_EQ(outcome(f).rfind("failed to parse tool arguments: ", 0), 0u) << args;
    }
    // A transport out of range and a missing name already fail at parsing, so they get the parse
    // error and not one of the codes above.
    for (const auto& args : {R"({"name":"n","transport":70000,"__internal_call_id":"x"})",
                             R"({"transport":0,"__internal_call_id":"x"})"}) {
        auto f = launch(*mcp_create, ctx, args);
        EXPECT_EQ(outcome(f).rfind("failed to parse tool arguments: ", 0), 0u) << args;
    }

    // The rule is a prefix matched against the command and its arguments together: npx with -y and
    // a package starts with "npx -y".
    rule(R"(["npx","-y"])", 3, 1);
    // with_id() answers nothing, so the refusal has to come from the rule alone.
    const std::string forbidden = with_id(*mcp_create, ctx, {{"name", "x"}, {"transport", 0}, {"command", "npx"},
                                                              {"args", R"(["-y","@x/y"])"}});
    EXPECT_EQ(forbidden, "tool denied: forbidden by command rule: `npx -y`") << "refused without an answer";
    EXPECT_EQ(count("ai_mcp_server"), "1");
    // An allowing rule does not spare the question.
    rule(R"(["node"])", 1, 2);
    EXPECT_EQ(answered(*mcp_update, ctx, with({{"name", "p2"}})), "已更新 MCP：p2");
    EXPECT_EQ(questions(last_call(), 1).size(), 1u);
}

TEST_F(McpTools, the_listing_ranks_by_sort_and_words_and_shows_live_state) {
    auto ctx = open();
    // A disabled server that is never connected, stored without the tool's checks. The header
    // carries a marker that must not turn up in the listing.
    auto plain = [&](std::string name, std::int16_t sort, bool enabled = false) {
        entity::ai_mcp_server::Model r;
        r.name = std::move(name);
        r.sort = sort;
        r.enabled = enabled;
        r.transport = 1;
        r.url = "http://127.0.0.1:1/mcp";
        r.headers = R"({"Authorization":"Bearer s3cret"})";
        return server(r);
    };
    // Inserted out of sort order and with one name used twice, so neither insertion order nor the
    // name alone can explain the expected results.
    const std::string beta2 = plain("Beta", 5);
    const std::string alpha2 = plain("alpha2", 1);
    const std::string beta1 = plain("Beta", 2);
    const std::string alpha = plain("Alpha", 9);
    for (int i = 0; i < 3; ++i) plain("other" + std::to_string(i), 20);
    auto live = stdio_peer_row("", log_of("live"), "kit", 0, {{"MCP_PEER_TOOLS", "echo,pair"}});
    const std::string live_id = server(live);
    // Connects the enabled server; the disabled rows stay unconnected and so have no error to
    // show.
    run_async(pool->sync_from_db());

    const auto first = call(*mcp_list, ctx, json::object());
    // Checked as raw text for the key order, as in the skill listing. The total of 8 is four named
    // rows, three others and the live one.
    EXPECT_EQ(first.rfind(R"({"total":8,"rows":[{"server":{"id":")" + live_id + "\"", 0), 0u) << first;
    auto p = json::parse(first);
    ASSERT_EQ(p["rows"].size(), 5u);
    std::vector<std::string> order;
    for (const auto& r : p["rows"]) order.push_back(r["server"]["id"]);
    // Without a keyword the sort decides: the live server, then 1, 2, 5 and 9. The three rows with
    // sort 20 fall on the next page.
    EXPECT_EQ(order, (std::vector<std::string>{live_id, alpha2, beta1, beta2, alpha}));
    EXPECT_EQ(p["rows"][0]["connected"], true);
    EXPECT_EQ(p["rows"][0]["tool_count"], 2);
    EXPECT_TRUE(p["rows"][0]["server"]["env"].is_null()) << "the environment is hidden";
    EXPECT_TRUE(p["rows"][2]["server"]["headers"].is_null()) << "the headers are hidden";
    // Searches the whole reply, so the marker would also be found outside the headers field.
    EXPECT_EQ(first.find("s3cret"), std::string::npos);
    EXPECT_EQ(p["rows"][1]["connected"], false);
    EXPECT_EQ(p["rows"][1]["tool_count"], 0);
    EXPECT_TRUE(p["rows"][1]["last_error"].is_null());
    EXPECT_EQ(page(*mcp_list, ctx, {{"page_size", 0}})["page_size"], 1);
    // The size is cut to 20, which still holds all eight rows. Page 2 at the default size of five
    // would begin at row 10, past the end.
    EXPECT_EQ(page(*mcp_list, ctx, {{"page_size", 50}})["rows"].size(), 8u);
    EXPECT_EQ(page(*mcp_list, ctx, {{"page_size", 50}})["page_size"], 20);
    EXPECT_TRUE(page(*mcp_list, ctx, {{"page_number", 2}})["rows"].empty());
    EXPECT_EQ(page(*mcp_list, ctx, {{"keyword", "  "}})["total"], 8);

    // A page of 20 keeps every hit on one page, so the order is compared in full. A reply that is
    // not JSON is shown as text.
    auto ranked = [&](const std::string& keyword) {
        std::vector<std::string> ids;
        const auto text = call(*mcp_list, ctx, {{"keyword", keyword}, {"page_size", 20}});
        const auto p = json::parse(text, nullptr, false);
        EXPECT_TRUE(p.is_object()) << text;
        if (p.is_object())
            for (const auto& r : p["rows"]) ids.push_back(r["server"]["id"]);
        return ids;
    };
    // All four match one word, so the name in lowercase decides before the sort: Alpha with 9
    // precedes alpha2 with 1. The two Betas share a name, and there the sort puts 2 before 5.
    EXPECT_EQ(ranked("alpha beta"), (std::vector<std::string>{alpha, alpha2, beta1, beta2}));
    // The name alpha2 contains both words and scores 2, Alpha contains one, which reverses the
    // order of the line above.
    EXPECT_EQ(ranked("alpha2 alpha"), (std::vector<std::string>{alpha2, alpha}));
    // An id works as a search word too, and picks one of the two rows named Beta.
    EXPECT_EQ(ranked(beta2), (std::vector<std::string>{beta2}));
    std::string upper = beta2;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(ranked(upper).empty()) << "the id in other letter case is no hit";
}

}  // namespace
}  // namespace velmora::test
