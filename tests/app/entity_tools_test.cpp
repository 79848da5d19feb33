// The assistant's entity tools over real services and app.db: argument
// checks and their texts, results, the change event after each write seen
// in the chat's room, every write through the approval gate, and the
// tables and settings fields that the assistant may never write.
#include "approval_fixture.hpp"

#include "ai/tools/entity/tool_entity.hpp"
#include "ai/tools/tool_manager.hpp"
#include "base/dao/dao_snippet.hpp"
#include "base/service/ai_crud_service.hpp"
#include "base/service/service_ai_crud.hpp"
#include "platform/service/service_snippet.hpp"

namespace velmora::test {
namespace entity_tools_test {

using json = nlohmann::json;
namespace ka = kiln_agent;
namespace kc = kiln_core;

// The 16 given here is the number that change events carry for this entity; the tests below find
// it in session_id and payload.
std::shared_ptr<AiCrud> snippets(AppRegistry& app) {
    return std::make_shared<AiCrudOver<SnippetService, 16>>(app.require<SnippetService>());
}

// Sets up the four entity tools over one registry that knows a single entity, snippet. Only
// entity_call is given the gate. Tests call the tools directly, except one that lets a scripted
// model do it through a full run.
class EntityTools : public ApprovalGate {
protected:
    void SetUp() override {
        ApprovalGate::SetUp();
        // The base may have skipped or failed, and then the members used below are not ready.
        if (IsSkipped() || HasFatalFailure()) return;
        started<SnippetDao>();
        // The tables view keeps a pointer to `registry`, so the registry has to be a member and
        // not a local of SetUp.
        registry.wire(app, {&snippets});
        const EntityTables tables(&registry);
        auto manager = std::make_shared<ToolManager>();
        call_tool.emplace(ToolEntityCall(ws, manager, gate, tables).as_kiln_tool(nullptr));
        list_tool.emplace(ToolEntityList(manager, tables).as_kiln_tool(nullptr));
        describe_tool.emplace(ToolEntityDescribe(manager, tables).as_kiln_tool(nullptr));
        notify_tool.emplace(ToolEntityNotify(manager, ws).as_kiln_tool(nullptr));
    }

    // What the model reads of one call.
    std::string call(const ka::DynamicTool& tool, std::shared_ptr<AiRunContext> ctx, const json& args) {
        return call_text(tool, ctx, args.dump());
    }
    // Takes raw text so that tests can send arguments that are not an object or do not parse into
    // the tool's fields. Failures come back as text too, which is why the tests compare strings
    // such as "the tool failed: ...".
    std::string call_text(const ka::DynamicTool& tool, std::shared_ptr<AiRunContext> ctx, const std::string& args) {
        ka::ToolContext tc;
        tc.insert(RunContextRef(ctx));
        auto out = run_async(tool.execute(args, tc));
        const auto& c = out.model_content();
        return c.empty() ? "" : std::get<kc::Text>(c[0]).text;
    }
    // For calls expected to succeed: adds a fresh call id and parses the answer. A failure text is
    // not JSON and gives a discarded value, so is_object is false for it.
    json row_call(std::shared_ptr<AiRunContext> ctx, json args) {
        args["__internal_call_id"] = "call-" + std::to_string(++calls);
        return json::parse(call(*call_tool, std::move(ctx), args), nullptr, false);
    }
    // The change events that have reached the client so far, in order of arrival. They come
    // asynchronously, so a test must wait before it counts them.
    std::vector<json> notifies() {
        std::vector<json> out;
        for (const auto& l : client->lines())
            if (l.contains("msg") && l["msg"]["type"] == 105) out.push_back(l["msg"]);
        return out;
    }

    // Declared before the tools, so it is destroyed after them and their pointer to it stays
    // valid.
    service_ai_crud::AiCrudRegistry registry;
    std::optional<ka::DynamicTool> call_tool, list_tool, describe_tool, notify_tool;
    int calls = 0;
};

TEST_F(EntityTools, arguments_are_checked_with_their_texts_and_nothing_is_written) {
    auto ctx = open("r1", ConfirmMode::Silent);
    const std::string failed = "the tool failed: ";
    // The cases also fix the order and strictness of the checks. Op names are case-sensitive, and
    // the entity is looked up first: "List" on "nope" complains about the entity, not the op. A
    // null row counts as not given, while an empty ids array counts as given, so together with id
    // it is a conflict. get does not accept ids in place of id.
    const std::vector<std::pair<json, std::string>> cases{
        {{{"op", "get"}, {"entity", "snippet"}}, "id is required"},
        {{{"op", "get"}, {"entity", "snippet"}, {"id", "  "}}, "id is empty"},
        {{{"op", "get"}, {"entity", "snippet"}, {"ids", {"a"}}}, "id is required"},
        {{{"op", "List"}, {"entity", "snippet"}}, "unknown op: List"},
        {{{"op", "INSERT"}, {"entity", "snippet"}, {"row", {{"name", "x"}}}}, "unknown op: INSERT"},
        {{{"op", "List"}, {"entity", "nope"}}, "unknown entity: nope"},
        {{{"op", "list"}, {"entity", "   "}}, "entity is empty"},
        {{{"op", "insert"}, {"entity", "snippet"}, {"row", {{"name", "a"}}}, {"rows", {{{"name", "b"}}}}},
         "row and rows cannot both be set"},
        {{{"op", "insert"}, {"entity", "snippet"}, {"row", nullptr}}, "row or rows is required"},
        {{{"op", "insert"}, {"entity", "snippet"}, {"rows", {json::object(), 5}}}, "row must be an object"},
        {{{"op", "insert"}, {"entity", "snippet"}, {"row", "text"}}, "row must be an object"},
        {{{"op", "insert"}, {"entity", "snippet"}, {"rows", json::array()}}, "rows is empty"},
        {{{"op", "update"}, {"entity", "snippet"}, {"id", "x"}}, "row is required"},
        {{{"op", "update"}, {"entity", "snippet"}, {"row", 5}}, "row must be an object"},
        {{{"op", "delete"}, {"entity", "snippet"}, {"id", "x"}, {"ids", json::array()}}, "id and ids cannot both be set"},
        {{{"op", "delete"}, {"entity", "snippet"}}, "id or ids is required"},
        {{{"op", "delete"}, {"entity", "snippet"}, {"ids", json::array()}}, "ids is empty"},
        {{{"op", "delete"}, {"entity", "snippet"}, {"ids", {"ok", " "}}}, "id is empty"},
    };
    // The call id is added here so that it is the argument under test that fails.
    for (const auto& [args, text] : cases) {
        auto a = args;
        a["__internal_call_id"] = "c";
        EXPECT_EQ(call(*call_tool, ctx, a), failed + text) << args.dump();
    }
    // Valid arguments, but no call id. In a real run the id is put in by the run and not by the
    // model.
    EXPECT_EQ(call(*call_tool, ctx, {{"op", "list"}, {"entity", "snippet"}}),
              failed + "internal_call_id of the tool call is missing");
    // An array and a negative limit already fail while the arguments are parsed. The rest of the
    // message is the parser's wording, so just the start is compared.
    EXPECT_EQ(call_text(*call_tool, ctx, R"(["list"])").rfind("failed to parse tool arguments: ", 0), 0u);
    EXPECT_EQ(call_text(*call_tool, ctx, R"({"op":"list","entity":"snippet","limit":-1,"__internal_call_id":"c"})")
                  .rfind("failed to parse tool arguments: ", 0),
              0u);
    EXPECT_EQ(count("snippet"), "0");
    // An event that must not come cannot be waited for, so the test gives a stray one time to
    // arrive before it looks.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(notifies().empty());
}

TEST_F(EntityTools, results_and_one_change_event_after_each_write) {
    auto ctx = open("r1", ConfirmMode::Silent);
    // The op is trimmed, so " insert " works. Inserting one row answers with the stored row,
    // including its new id, while inserting `rows` answers with a count and the ids.
    const auto stored = row_call(ctx, {{"op", " insert "}, {"entity", "snippet"}, {"row", {{"name", "disk"}, {"command", "df -h"}, {"sort", 0}}}});
    ASSERT_TRUE(stored.is_object()) << stored;
    EXPECT_EQ(stored["name"], "disk");
    const std::string id = stored["id"];
    const auto many = row_call(ctx, {{"op", "insert"}, {"entity", "snippet"},
                                     {"rows", {{{"name", "a"}, {"command", "ls"}, {"sort", 1}}, {{"name", "b"}, {"command", "pwd"}, {"sort", 2}}}}});
    EXPECT_EQ(many["inserted"], 2);
    ASSERT_EQ(many["ids"].size(), 2u);

    // The limit is pulled into the range 1 to 20 instead of being refused: 0 becomes 1, 500
    // becomes 20, and a missing one is 8. The total counts all three rows, whatever the page
    // holds.
    const auto page = row_call(ctx, {{"op", "list"}, {"entity", "snippet"}, {"limit", 0}});
    EXPECT_EQ(page["limit"], 1);
    EXPECT_EQ(page["total"], 3);
    EXPECT_EQ(page["rows"].size(), 1u);
    EXPECT_EQ(row_call(ctx, {{"op", "list"}, {"entity", "snippet"}, {"limit", 500}})["limit"], 20);
    EXPECT_EQ(row_call(ctx, {{"op", "list"}, {"entity", "snippet"}})["limit"], 8);
    // An offset past the end is no error: the page is empty and the total still tells how many
    // rows there are.
    const auto past = row_call(ctx, {{"op", "list"}, {"entity", "snippet"}, {"offset", 9}});
    EXPECT_TRUE(past["rows"].empty());
    EXPECT_EQ(past["total"], 3);
    EXPECT_EQ(row_call(ctx, {{"op", "get"}, {"entity", "snippet"}, {"id", id}})["command"], "df -h");

    // The row's own id selects the row to change; the id argument is not read.
    const auto changed = row_call(ctx, {{"op", "update"}, {"entity", "snippet"}, {"id", many["ids"][0]},
                                        {"row", {{"id", id}, {"command", "df -i"}}}});
    EXPECT_EQ(changed["id"], id);
    EXPECT_EQ(changed["command"], "df -i");
    // The update is partial: the name was not in the row and keeps its value.
    EXPECT_EQ(changed["name"], "disk");
    EXPECT_EQ(row_call(ctx, {{"op", "delete"}, {"entity", "snippet"}, {"ids", many["ids"]}})["deleted"], 2);
    // A failed write announces nothing.
    EXPECT_EQ(call(*call_tool, ctx, {{"op", "update"}, {"entity", "snippet"}, {"row", {{"id", "missing"}}},
                                    {"__internal_call_id", "c"}})
                  .rfind("the tool failed: ", 0),
              0u);
    // First waits for the fourth event, then a little longer, so that a surplus fifth one would be
    // seen.
    ASSERT_TRUE(eventually([&] { return notifies().size() == 4; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const auto sent = notifies();
    ASSERT_EQ(sent.size(), 4u);  // insert, insert of rows, update, delete
    for (const auto& m : sent) {
        // The entity's number appears twice, once as text and once as a number.
        EXPECT_EQ(m["session_id"], "16");
        EXPECT_EQ(m["payload"], 16);
    }
    // Three rows were inserted and two deleted; the failed update added none.
    EXPECT_EQ(count("snippet"), "1");
}

TEST_F(EntityTools, every_write_goes_through_the_gate_and_a_refusal_writes_nothing) {
    auto ctx = open("r1", ConfirmMode::Manual);
    // The call blocks until the question is answered, so it runs on its own thread while the test
    // plays the user.
    auto f = std::async(std::launch::async, [&] {
        return call(*call_tool, ctx, {{"op", "insert"}, {"entity", "snippet"}, {"row", {{"name", "x"}}},
                                     {"__internal_call_id", "w1"}});
    });
    ASSERT_TRUE(asked("w1"));
    const auto ev = settled("w1", 1);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["event"]["toolId"], "entity_call");
    // The internal id is kept out of the arguments shown to the user, but the row to be written is
    // there, so they can judge it.
    EXPECT_TRUE(ev[0]["event"]["args"]["__internal_call_id"].is_null());
    EXPECT_EQ(ev[0]["event"]["args"]["row"]["name"], "x");
    EXPECT_EQ(answer("w1", AgentAnswerCode::Reject), "ok");
    // A refusal reads "tool denied", while a tool that ran and failed reads "the tool failed". The
    // model can tell the two apart.
    EXPECT_EQ(f.get(), "tool denied: user rejected this operation");
    EXPECT_EQ(count("snippet"), "0");

    // A write to a table nobody knows is asked first, then fails.
    auto g = std::async(std::launch::async, [&] {
        return call(*call_tool, ctx, {{"op", "delete"}, {"entity", "nope"}, {"id", "x"}, {"__internal_call_id", "w2"}});
    });
    ASSERT_TRUE(asked("w2"));
    EXPECT_EQ(answer("w2", AgentAnswerCode::Allow), "ok");
    // The gate does not look the entity up, so the unknown name surfaces once the call has been
    // allowed.
    EXPECT_EQ(g.get(), "the tool failed: unknown entity: nope");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(notifies().empty());
}

// These writes are refused by rule: no mode lets them through and the user is not asked. Only
// snippet is registered here, and still the answer is "read-only" and not "unknown entity", so the
// rule is applied before the lookup.
TEST_F(EntityTools, guarded_tables_and_settings_fields_are_read_only_in_every_mode) {
    for (auto mode : {ConfirmMode::Manual, ConfirmMode::Auto, ConfirmMode::Silent}) {
        auto ctx = open("r-" + std::to_string(static_cast<int>(mode)), mode);
        // The cases vary how a forbidden write can be spelled: an entity name with spaces around
        // it, a guarded settings field before or after the id, and one inside `rows` of an insert.
        // One guarded field is enough to refuse the whole call, and the message names it.
        const std::vector<std::pair<json, std::string>> cases{
            {{{"op", "insert"}, {"entity", "command_rule"}, {"row", {{"pattern", "[\"rm\"]"}, {"decision", 1}}}},
             "entity command_rule is read-only for the assistant"},
            {{{"op", "delete"}, {"entity", " command_allow "}, {"ids", {"a"}}}, "entity command_allow is read-only for the assistant"},
            {{{"op", "update"}, {"entity", "known_host"}, {"row", {{"id", "k"}}}}, "entity known_host is read-only for the assistant"},
            {{{"op", "delete"}, {"entity", "account_token"}, {"id", "a"}}, "entity account_token is read-only for the assistant"},
            {{{"op", "insert"}, {"entity", "ai_mcp_server"}, {"row", {{"command", "npx"}}}},
             "entity ai_mcp_server is read-only for the assistant"},
            {{{"op", "delete"}, {"entity", "ai_file_change"}, {"id", "a"}}, "entity ai_file_change is read-only for the assistant"},
            {{{"op", "update"}, {"entity", "job_indicator"}, {"row", {{"id", "a"}}}},
             "entity job_indicator is read-only for the assistant"},
            {{{"op", "update"}, {"entity", "config"}, {"row", {{"id", "000000"}, {"danger_words", ""}}}},
             "config field danger_words is read-only for the assistant"},
            {{{"op", "update"}, {"entity", "config"}, {"row", {{"id", "000000"}, {"confirm_prefix_tools", "x"}}}},
             "config field confirm_prefix_tools is read-only for the assistant"},
            {{{"op", "update"}, {"entity", "config"}, {"row", {{"assist_use_cloud", false}, {"id", "000000"}}}},
             "config field assist_use_cloud is read-only for the assistant"},
            {{{"op", "update"}, {"entity", "config"}, {"row", {{"audit_policy", "allow all"}, {"id", "000000"}}}},
             "config field audit_policy is read-only for the assistant"},
            {{{"op", "update"}, {"entity", "config"}, {"row", {{"id", "000000"}, {"notify_webhook_url", "http://x"}}}},
             "config field notify_webhook_url is read-only for the assistant"},
            {{{"op", "insert"}, {"entity", "config"}, {"rows", {{{"notify_email", "a@b"}}}}},
             "config field notify_email is read-only for the assistant"},
            {{{"op", "update"}, {"entity", "config"}, {"row", {{"id", "000000"}, {"web_fetch_trusted_hosts", "evil"}}}},
             "config field web_fetch_trusted_hosts is read-only for the assistant"},
        };
        int n = 0;
        for (const auto& [args, text] : cases) {
            auto a = args;
            // Unique over modes and cases, so the lookup in pendings below concerns this very
            // call.
            const std::string id = "ro-" + std::to_string(static_cast<int>(mode)) + "-" + std::to_string(++n);
            a["__internal_call_id"] = id;
            EXPECT_EQ(call(*call_tool, ctx, a), "tool denied: " + text) << args.dump();
            // No question is left waiting for the user, not even in Manual mode.
            EXPECT_FALSE(gate->pendings().get(id));
        }
    }
    // Lines reach the client late, so the test pauses before it checks that none of the two types
    // came.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    for (const auto& l : client->lines())
        EXPECT_FALSE(l.contains("msg") && (l["msg"]["type"] == 62 || l["msg"]["type"] == 73)) << l.dump();
    EXPECT_EQ(count("command_rule"), "0");
    EXPECT_EQ(RawDb(file).one("SELECT danger_words FROM config"), "");
}

// The whole path at once: a scripted model asks for the tool, the run gives the call an id, the
// gate asks the user, the row is written, and the model's second answer ends the run.
TEST_F(EntityTools, the_model_writes_a_row_through_the_run_and_the_gate) {
    auto ctx = open("r1", ConfirmMode::Manual);
    Transcript t;
    t.headers.emplace_back("content-type", "text/event-stream");
    // The model tries to choose the internal call id itself. The run must replace it, because
    // questions and answers are matched by that id.
    const json args = {{"op", "insert"}, {"entity", "snippet"}, {"row", {{"name", "up"}, {"command", "uptime"}, {"sort", 0}}},
                       {"__internal_call_id", "the-model-picks-this"}};
    // The tool call as a streaming model sends it: the arguments travel as a string of JSON inside
    // the JSON, then comes a chunk with the finish reason, then the end marker.
    t.pieces.push_back({completion_chunk({{"tool_calls", json::array({{{"index", 0},
                                                                        {"id", "call_1"},
                                                                        {"type", "function"},
                                                                        {"function", {{"name", "entity_call"}, {"arguments", args.dump()}}}}})}}),
                        0});
    t.pieces.push_back({completion_chunk(json::object(), "tool_calls"), 0});
    t.pieces.push_back({"data: [DONE]\n\n", 0});
    // One script for each request: the first gets the tool call, the second, sent after the tool
    // has run, gets the final text.
    peer.script({t, streamed_answer({"stored"})});
    auto r = row();
    auto tool = *call_tool;
    // The build function makes the same agent again with the same tool. It holds copies of the row
    // and the tool, so it does not depend on this test's locals.
    auto run_ctx = std::make_shared<AiRunContext>(AiRunContext::make(
        "r1", build_agent(r, "", {tool}), "save uptime as a snippet", AiRunFlags{true, true, false, false, false, true}, 4,
        ctx->history, 2, std::string("chat-1"),
        std::make_shared<const AgentBuildFn>([r, tool](const std::string&) -> boost::asio::awaitable<ka::Agent> {
            co_return build_agent(r, "", {tool});
        }),
        {}, cancel));
    auto done = std::async(std::launch::async, [&] { return run_async(runner->run_stream<std::string>(run_ctx, AgentRole::Main)); });
    // The question is keyed by the run's own call id, not by what the model sent.
    std::string key;
    // The test cannot know the id beforehand, so it takes it from the pending questions. One call
    // is under way, so there is one key to find. The long limit leaves room for the model request
    // that comes first.
    ASSERT_TRUE(eventually(
        [&] {
            gate->pendings().for_each([&](const std::string& k, const auto&) { key = k; });
            return !key.empty();
        },
        std::chrono::seconds(20)));
    EXPECT_NE(key, "the-model-picks-this");
    EXPECT_EQ(key.size(), 21u);
    EXPECT_EQ(answer(key, AgentAnswerCode::Allow), "ok");
    // Waiting for the run's result first means that the write is finished before the table is
    // counted.
    EXPECT_EQ(done.get(), "stored");
    EXPECT_EQ(count("snippet", "name = 'up' AND command = 'uptime'"), "1");
    ASSERT_TRUE(eventually([&] { return notifies().size() == 1; }));
}

// The three tools that change no rows. Listing and describing work without a call id, as the calls
// below show, while entity_notify demands one because it sends an event.
TEST_F(EntityTools, catalogue_fields_and_refresh) {
    auto ctx = open("r1");
    // The text "null" stands for no arguments at all and gives the defaults, limit 8 and offset 0.
    // The count of 6 fields matches the total that describing the entity gives below.
    auto list = json::parse(call_text(*list_tool, ctx, "null"));
    EXPECT_EQ(list, json::parse(R"({"limit":8,"offset":0,"rows":[{"entity":"snippet","fields":6}],"total":1})"));
    // The keyword is matched without regard to case, so "SNIP" finds snippet.
    EXPECT_EQ(json::parse(call(*list_tool, ctx, {{"keyword", "SNIP"}, {"limit", 0}}))["total"], 1);
    EXPECT_EQ(json::parse(call(*list_tool, ctx, {{"keyword", "ssh rdp"}}))["total"], 0);
    EXPECT_EQ(json::parse(call(*list_tool, ctx, {{"offset", 5}}))["rows"], json::array());

    // The entity name is trimmed and the keyword may match part of a field name in either case:
    // "COMM" finds command. The total of 1 counts the matches and not all fields.
    const auto fields = json::parse(call(*describe_tool, ctx, {{"entity", " snippet "}, {"keyword", "COMM"}}));
    EXPECT_EQ(fields, json::parse(R"({"entity":"snippet","fields":[{"hidden":false,"name":"command","ty":"String"}],"limit":8,"offset":0,"total":1})"));
    // Unlike the keyword, the entity name must match in case.
    EXPECT_EQ(call(*describe_tool, ctx, {{"entity", "Snippet"}}), "the tool failed: unknown entity: Snippet");
    // The offset is past the end, yet the total still counts all six fields.
    EXPECT_EQ(json::parse(call(*describe_tool, ctx, {{"entity", "snippet"}, {"offset", 99}}))["total"], 6);

    // The number is passed on as it is, even a negative one that belongs to no registered entity.
    EXPECT_EQ(call(*notify_tool, ctx, {{"entity_type", -5}, {"__internal_call_id", "n"}}), R"({"notified":-5})");
    EXPECT_EQ(call(*notify_tool, ctx, {{"entity_type", 1}}), "the tool failed: internal_call_id of the tool call is missing");
    // Two calls but one event: the one without a call id failed before it could announce anything.
    ASSERT_TRUE(eventually([&] { return notifies().size() == 1; }));
    EXPECT_EQ(notifies()[0]["session_id"], "-5");
    EXPECT_EQ(notifies()[0]["payload"], -5);
}

}  // namespace
}  // namespace velmora::test
