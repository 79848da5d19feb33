// The rule screen's creation route on the running server over a real app.db:
// free text in, a well-formed rule stored, and the approval gate's rule
// matching finding it at once.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "api_fixture.hpp"
#include "base/dao/dao_command_rule.hpp"
#include "core/time_util.hpp"
#include "platform/service/service_command_rule.hpp"

namespace velmora::test {
namespace command_rule_routes_test {

using nlohmann::json;

// Posts rules through the creation route and checks them three ways: in the reply, through the
// select route or CommandRuleService, and by counting rows in the database file. The rule DAO is
// started between the base setup and ready(), so the table is in place before the first request.
class CommandRuleRoutes : public ApiServerTest {
protected:
    void SetUp() override {
        ApiServerTest::SetUp();
        started<CommandRuleDao>();
        ready();
    }
    json create(const json& body) { return envelope("POST", "/command_rule/create", body.dump()); }
    // Counts over a separate connection to the file, so the answer does not depend on the service.
    // COUNT(*) yields one row even for an empty table, and the number is copied out before
    // finalize ends the statement.
    int stored_rows() {
        RawDb raw(file);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(raw.handle(), "SELECT COUNT(*) FROM command_rule", -1, &st, nullptr);
        sqlite3_step(st);
        const int n = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
        return n;
    }
};

TEST_F(CommandRuleRoutes, typed_text_becomes_a_stored_rule_that_the_gate_finds) {
    // Taken before the request; with the second reading after the reply it brackets created_at, so
    // no fixed clock is needed.
    const auto before = time_util::now_millis();
    auto made = create({{"pattern", "git  Push|PULL"}, {"decision", 3}});
    ASSERT_EQ(made["code"], 200) << made;
    EXPECT_EQ(made["message"], "OK");
    const auto& row = made["data"];
    EXPECT_EQ(row["id"].get<std::string>().size(), 21u);
    // The text splits at the run of two spaces into git and Push|PULL, the bar turns the second
    // word into a list of alternatives, and all of it is lowered.
    EXPECT_EQ(row["pattern"], R"(["git",["push","pull"]])");
    EXPECT_EQ(row["decision"], 3);
    EXPECT_EQ(row["device_id"], "");
    EXPECT_EQ(row["justification"], "");
    EXPECT_GE(row["created_at"].get<std::int64_t>(), before);
    EXPECT_LE(row["created_at"].get<std::int64_t>(), time_util::now_millis());

    auto listed = envelope("GET", "/command_rule/select_all")["data"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], row["id"]);
    // The pattern covers two words and the command has three, so a rule matches as a prefix. Its
    // empty device_id does not keep it from applying to __local__.
    auto hit = app.require<CommandRuleService>()->evaluate({"git", "push", "origin"}, {"__local__"});
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->rule_id, row["id"].get<std::string>());
    EXPECT_EQ(hit->decision, 3);

    // The same body again is a second rule.
    auto again = create({{"pattern", "git  Push|PULL"}, {"decision", 3}});
    EXPECT_NE(again["data"]["id"], row["id"]);
    EXPECT_EQ(stored_rows(), 2);
}

TEST_F(CommandRuleRoutes, optional_fields_and_odd_patterns_are_stored_as_the_rules_say) {
    struct Case {
        json body;
        std::string pattern, device_id, justification;
    };
    // A null field is stored as empty text, like a missing one. The device id keeps its spaces
    // while the justification is trimmed, and a lone bar becomes a word with no alternatives.
    const std::vector<Case> cases = {
        {{{"pattern", "ls"}, {"decision", 1}, {"deviceId", nullptr}}, R"(["ls"])", "", ""},
        {{{"pattern", "ls"}, {"decision", 2}, {"deviceId", " d1 "}, {"justification", "  ok  "}}, R"(["ls"])", " d1 ", "ok"},
        {{{"pattern", "ls |"}, {"decision", 1}}, R"(["ls",[]])", "", ""},
        // Any Unicode white space separates words.
        {{{"pattern", "rm\u3000-rf"}, {"decision", 3}, {"justification", nullptr}}, R"(["rm","-rf"])", "", ""},
    };
    // The rules pile up in one database, so the lookup after the loop sees all four.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        auto made = create(c.body);
        ASSERT_EQ(made["code"], 200) << made;
        EXPECT_EQ(made["data"]["pattern"], c.pattern);
        EXPECT_EQ(made["data"]["device_id"], c.device_id);
        EXPECT_EQ(made["data"]["justification"], c.justification);
    }
    // "ls |" asks for a second word from an empty list: it never matches.
    auto hit = app.require<CommandRuleService>()->evaluate({"ls", "x"}, {"__local__"});
    ASSERT_TRUE(hit);
    // The hit comes from a bare ls rule; a prefix of "ls x" would mean the empty list had matched
    // x.
    EXPECT_NE(hit->prefix, "ls x");
}

TEST_F(CommandRuleRoutes, refused_bodies_store_nothing) {
    struct Case {
        std::string body;
        unsigned status;
        std::string message;  // of the envelope, when the service ran
    };
    // The first body has two faults and the pattern is reported, so it is checked before the
    // decision. 0 and 4 lie just outside the accepted 1 to 3 and reach the service, whereas 40000,
    // more than a signed 16-bit number holds, already fails at decoding, as do a wrong type, a
    // missing field and a repeated key.
    const std::vector<Case> cases = {
        {R"({"pattern":"   ","decision":9})", 200, "rule pattern must not be empty"},
        {R"({"pattern":"ls","decision":0})", 200, "invalid rule decision: 0"},
        {R"({"pattern":"ls","decision":4})", 200, "invalid rule decision: 4"},
        {R"({"pattern":"ls","decision":40000})", 422, ""},
        {R"({"pattern":"ls","decision":"3"})", 422, ""},
        {R"({"pattern":"ls"})", 422, ""},
        {R"({"pattern":"ls","pattern":"rm","decision":3})", 422, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto reply = call("POST", "/command_rule/create", c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // A refusal by the service is HTTP 200 with code 500 in the envelope; for the 422 replies
        // only the status is checked.
        if (c.status == 200) {
            auto env = json::parse(reply.body);
            EXPECT_EQ(env["code"], 500);
            EXPECT_EQ(env["message"], c.message);
        }
    }
    // Sent without call() to choose the content type: the body is valid, so the type alone causes
    // the 415.
    auto reply = http_request(server->port(), "POST", "/command_rule/create", {{"Content-Type", "text/plain"}},
                              R"({"pattern":"ls","decision":3})");
    EXPECT_EQ(reply.status, 415u);
    EXPECT_EQ(stored_rows(), 0);
    EXPECT_TRUE(envelope("GET", "/command_rule/select_all")["data"].empty());
}

}  // namespace
}  // namespace velmora::test
