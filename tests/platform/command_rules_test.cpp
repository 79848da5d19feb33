// The user's command rules and remembered approvals as the approval gate
// asks them, over a real app.db: which rule decides a command, how rules are
// created from words, and what is remembered and found again.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "service_fixture.hpp"
#include "support/command_rule_rows.hpp"
#include "support/error_text.hpp"

namespace velmora::test {
namespace command_rules_test {

using nlohmann::json;
using Rule = entity::command_rule::Model;
using Strings = std::vector<std::string>;

class CommandRules : public ServiceTest {
protected:
    void SetUp() override {
        // Must run first: it provides the app from which the two services are then taken.
        ServiceTest::SetUp();
        rules = app.require<CommandRuleService>();
        allows = app.require<CommandAllowService>();
    }
    // A row stored as sent, the way the generic row routes store it.
    std::string rule(std::string pattern, std::int16_t decision, std::int64_t created_at, std::string device = "",
                     std::string justification = "") {
        // Goes around create(), so the patterns are neither folded nor checked and malformed ones
        // can reach the table. The given created_at lets a test fix the age of each rule.
        return store_rule(*rules, std::move(pattern), decision, created_at, std::move(device), std::move(justification));
    }
    // Reads the database itself, so it shows what was stored and not what a service holds in
    // memory. The name is pasted into the SQL, so pass only literal table names.
    std::string count(const std::string& table) { return RawDb(file).one("SELECT count(*) FROM " + table); }

    std::shared_ptr<CommandRuleService> rules;
    std::shared_ptr<CommandAllowService> allows;
};

// Decisions rise in strictness: 1 allows, 2 asks, 3 denies. The strictest match wins whatever its
// length or age; created_at decides only between equal decisions.
TEST_F(CommandRules, the_strictest_matching_rule_decides_and_the_older_wins_a_tie) {
    const auto deny_git = rule(R"(["git"])", 3, 100, "", "no git");
    rule(R"(["git","status"])", 1, 50);
    const auto ask_old = rule(R"(["ls"])", 2, 10);
    // An inner array lists alternatives for one word, so this matches "ls -la" and "ls -l". It
    // ties with the rule above at 2 and loses, being created at 20 and not at 10.
    rule(R"(["ls",["-la","-l"]])", 2, 20);
    rule(R"(["kubectl","delete"])", 3, 30);
    rule("rm -rf", 3, 40);  // plain words: held in the table, never matching
    // An empty pattern could be read as the prefix of every command and would then deny
    // everything; it must match nothing. The same goes for an element that is no text and for an
    // empty list of alternatives.
    rule(R"([])", 3, 41);
    rule(R"(["rm",7])", 3, 42);
    rule(R"(["rm",[]])", 3, 43);

    auto hit = rules->evaluate({"git", "status", "-s"}, {"__local__"});
    ASSERT_TRUE(hit);
    // Both git rules match, and the deny wins although it is shorter and newer (100 against 50).
    // The prefix is the rule's own words, not the command's.
    EXPECT_EQ(*hit, (RuleHit{deny_git, "no git", "git", 3}));
    hit = rules->evaluate({"ls", "-la", "/tmp"}, {"__local__"});
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->rule_id, ask_old);
    EXPECT_EQ(hit->prefix, "ls");
    EXPECT_FALSE(rules->evaluate({"kubectl"}, {"__local__"}));  // the pattern is longer than the command
    // None of the four malformed rules above may catch this command, although three of them name
    // rm.
    EXPECT_FALSE(rules->evaluate({"rm", "-rf", "/"}, {"__local__"}));
    EXPECT_FALSE(rules->evaluate({"Git", "status"}, {"__local__"}));  // the command's side is not folded
    EXPECT_FALSE(rules->evaluate({}, {"__local__"}));
}

// An empty device on a rule means every device, even when the command names none. A bound rule
// needs its device among those given, and "__local__" is compared like any other id.
TEST_F(CommandRules, device_bound_rules_apply_only_to_their_device) {
    rule(R"(["reboot"])", 3, 1, "d1");
    rule(R"(["halt"])", 3, 2, "__local__");
    rule(R"(["uptime"])", 1, 3);
    struct Case {
        Strings tokens;
        Strings devices;
        bool hit;
    };
    // One matching device in the list is enough: d1 hits although d0 stands beside it.
    const std::vector<Case> cases{
        {{"reboot"}, {"d0", "d1"}, true},  {{"reboot"}, {}, false},       {{"reboot"}, {"__local__"}, false},
        {{"halt"}, {"__local__"}, true},   {{"halt"}, {"d1"}, false},     {{"uptime"}, {"d7"}, true},
        {{"uptime"}, {"__local__"}, true}, {{"uptime"}, {}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rules->evaluate(c.tokens, c.devices).has_value(), c.hit) << c.tokens[0] << " on " << c.devices.size();
}

// Each evaluation follows directly on a change, so a rule set kept from the evaluation before
// would show up as a wrong answer. The first call, with no rules at all, covers an empty set being
// kept.
TEST_F(CommandRules, every_change_of_the_rules_takes_part_in_the_next_evaluation) {
    EXPECT_FALSE(rules->evaluate({"git", "push"}, {"__local__"}));
    const auto id = rule(R"(["git","push"])", 2, 1);
    ASSERT_TRUE(rules->evaluate({"git", "push"}, {"__local__"}));
    EXPECT_EQ(rules->evaluate({"git", "push"}, {"__local__"})->decision, 2);
    auto row = *run(rules->find_by_id(id));
    // Starts from the stored row, so that the update changes nothing but the decision.
    auto changed = row.get();
    changed.decision = 3;
    run(rules->update(changed));
    EXPECT_EQ(rules->evaluate({"git", "push"}, {"__local__"})->decision, 3);
    run(rules->delete_by_id(id));
    EXPECT_FALSE(rules->evaluate({"git", "push"}, {"__local__"}));
}

// A word is split at "|", and the parts are trimmed and lowercased, also beyond ASCII; empty parts
// are dropped. A word without "|" becomes a text and one with it an array. Blank input gives an
// empty array, an element that matches nothing.
TEST_F(CommandRules, words_become_pattern_elements) {
    const std::vector<std::pair<std::string, json>> cases{
        {" Push | PULL ", json::array({"push", "pull"})},
        {"push", "push"},
        {"|", json::array()},
        {"ÄRGER|x||", json::array({"ärger", "x"})},
        {"  ", json::array()},
    };
    for (const auto& [word, want] : cases) EXPECT_EQ(CommandRuleService::pattern_value(word), want) << word;
}

TEST_F(CommandRules, create_checks_its_words_and_decision_and_stores_nothing_on_failure) {
    // The decision 9 is invalid as well, so this also fixes the order: the words are checked
    // first.
    EXPECT_EQ(error_text([&] { run(rules->create({}, 9, "", "")); }), "rule pattern must not be empty");
    // 0 and 4 lie just outside the valid range of 1 to 3.
    EXPECT_EQ(error_text([&] { run(rules->create({"ls"}, 0, "", "")); }), "invalid rule decision: 0");
    EXPECT_EQ(error_text([&] { run(rules->create({"ls"}, 4, "", "")); }), "invalid rule decision: 4");
    EXPECT_EQ(count("command_rule"), "0");

    // The words are folded here because evaluate() does not fold the command: a stored "Git" would
    // never match "git". The justification is trimmed but the device id is kept exactly as given.
    const auto stored = run(rules->create({"Git", "push|PULL"}, 2, " d1 ", "  shared repo  "));
    EXPECT_EQ(stored.pattern, R"(["git",["push","pull"]])");
    EXPECT_EQ(stored.device_id, " d1 ");
    EXPECT_EQ(stored.justification, "shared repo");
    EXPECT_FALSE(stored.id.empty());
    EXPECT_GT(stored.created_at, 0);
    EXPECT_EQ(RawDb(file).one("SELECT pattern FROM command_rule WHERE id = '" + stored.id + "'"),
              R"(["git",["push","pull"]])");

    // A word that leaves no alternatives is accepted and stored, and the rule then never matches,
    // not even "ls x".
    const auto never = run(rules->create({"ls", "|"}, 3, "", ""));
    EXPECT_EQ(never.pattern, R"(["ls",[]])");
    EXPECT_FALSE(rules->evaluate({"ls", "x"}, {"__local__"}));
}

TEST_F(CommandRules, remember_allow_adds_a_rule_only_where_no_equal_allow_exists) {
    rule(R"(["git","push"])", 1, 1, "d1");
    rule(R"(["git","pull"])", 2, 2, "d1");
    // Folds to the pattern of the first rule, an allow on the same device, so no row is added.
    run(rules->remember_allow("d1", {"Git", "PUSH"}));
    EXPECT_EQ(count("command_rule"), "2");
    // This and the next call each add a row, taking the count from 2 to 4.
    run(rules->remember_allow("d2", {"git", "push"}));  // another device
    run(rules->remember_allow("d1", {"git", "pull"}));  // the equal rule only asks
    EXPECT_EQ(count("command_rule"), "4");
    // Now finds the allow that was added for d2 a moment ago, so the count stays at 4.
    run(rules->remember_allow("d2", {"git", "push"}));
    EXPECT_EQ(count("command_rule"), "4");
    // Two rules of d1 match: the ask at 2 and the remembered allow at 1. Strictness settles it, as
    // age matters only between equal decisions, so remembering an approval cannot loosen a
    // stricter rule.
    const auto hit = rules->evaluate({"git", "pull", "origin"}, {"d1"});
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->decision, 2);  // the older ask rule still wins over the new allow
}

// An approval is keyed by device, tool and hash, and a change in any one of them must miss. The
// preview is not part of the key, so the second call with a differently spaced preview adds no
// row.
TEST_F(CommandRules, remembered_approvals_match_the_exact_triple_once) {
    const std::string hash(64, 'a');
    EXPECT_FALSE(allows->is_allowed("d1", "sftp_fs", hash));
    run(allows->remember("d1", "sftp_fs", hash, "  /etc/hosts\n"));
    run(allows->remember("d1", "sftp_fs", hash, "/etc/hosts"));
    EXPECT_EQ(count("command_allow"), "1");
    EXPECT_EQ(RawDb(file).one("SELECT command_preview FROM command_allow"), "/etc/hosts");
    EXPECT_TRUE(allows->is_allowed("d1", "sftp_fs", hash));
    EXPECT_FALSE(allows->is_allowed("d2", "sftp_fs", hash));
    // "ftp_fs" is the tail of "sftp_fs": the tool's name must match as a whole.
    EXPECT_FALSE(allows->is_allowed("d1", "ftp_fs", hash));
    EXPECT_FALSE(allows->is_allowed("d1", "sftp_fs", std::string(64, 'b')));
    // A row removed through the generic routes is forgotten at once.
    const auto id = RawDb(file).one("SELECT id FROM command_allow");
    run(allows->delete_by_id(id));
    EXPECT_FALSE(allows->is_allowed("d1", "sftp_fs", hash));
}

TEST_F(CommandRules, previews_keep_200_characters) {
    // 150 characters of three bytes each make 450 bytes, so a limit counted in bytes would cut
    // this text although it is under 200 characters.
    const std::string cjk = [] {
        std::string s;
        for (int i = 0; i < 150; ++i) s += "\u6587";
        return s;
    }();
    // Trimming comes before counting, so 200 characters with white space around them stay whole.
    // The mark for a cut comes on top of the 200 kept. Of the 300 characters of the doubled text,
    // 150 and 50 more remain, and those 50 are 150 bytes for substr().
    const std::vector<std::pair<std::string, std::string>> cases{
        {std::string(200, 'x'), std::string(200, 'x')},
        {std::string(201, 'x'), std::string(200, 'x') + "\u2026"},
        {" \n" + std::string(200, 'y') + "\n ", std::string(200, 'y')},
        {cjk, cjk},
        {cjk + cjk, cjk + cjk.substr(0, 50 * 3) + "\u2026"},
        {"", ""},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(CommandAllowService::build_preview(text), want) << text.size();
}

}  // namespace
}  // namespace velmora::test
