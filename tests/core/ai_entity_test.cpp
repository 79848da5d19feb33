// Rows of the assistant's and the monitor's tables: JSON forms and read
// rules, the memory payload, plan-task scheduling and the monitor's records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <set>

#include "core/entity/ai_chat.hpp"
#include "core/entity/ai_chat_item.hpp"
#include "core/entity/ai_chat_memory.hpp"
#include "core/entity/ai_file_change.hpp"
#include "core/entity/ai_mcp_server.hpp"
#include "core/entity/ai_plan_task.hpp"
#include "core/entity/ai_provide.hpp"
#include "core/entity/ai_skill.hpp"
#include "core/entity/job_device.hpp"
#include "core/entity/job_device_2_indicator.hpp"
#include "core/entity/job_discover.hpp"
#include "core/entity/job_indicator.hpp"
#include "core/entity/job_indicator_alert.hpp"
#include "core/json/codec.hpp"
#include "entity_cases.hpp"

namespace velmora::entity {
namespace ai_entity_test {

// Gives every column a value or an explicit null, in the order the writer emits them. That lets
// the same text serve as nested input and, unchanged, as the expected output of the link case
// below. Reordering or dropping a key here breaks that case even if the reader is right.
const char* const kIndicator =
    R"({"id":"i1","name":"cpu","sort":1,"enabled":true,"protocol":1,"arg":null,"is_default":false,"parser_type":2,"parse_expr":"x","display_unit":0,"alert_enabled":true,"alert_ai_on":0,"alert_rule_op":1,"alert_threshold":"90","transform_expr":"","alert_sensitivity":1,"alert_ai_repair_message":null,"range_min":null,"range_max":null})";

// Runs one table of bodies through round_trip, which yields either the record's rewritten JSON or
// "error: " and the reader's message. Rows pair a smallest accepted body with the body that lacks
// one required key, so moving a column between required and optional fails a row here.
TEST(AiEntityJson, decoding_follows_the_rules_of_each_column) {
    const std::string indicator = kIndicator;
    // A link with its indicator nested and no id of its own. It serves as the body of a link case
    // and as the first, well-formed entry in the job_device case whose second entry is bad.
    const std::string link_with_indicator =
        R"({"interval_secs":60,"job_device_id":"d","job_indicator_id":"i1","job_indicator":)" + indicator + "}";
    // Derives the broken indicator from the good one, so the two differ in the sort key alone and
    // the error can come from nothing else.
    const std::string indicator_without_sort = [&] {
        std::string s = indicator;
        // The erased text is nine characters long: six for the quoted key, then the colon, the 1
        // and the comma. If kIndicator spelled it otherwise, find would return npos and erase
        // would throw std::out_of_range, so change both together.
        s.erase(s.find(R"("sort":1,)"), 9);
        return s;
    }();
    // Has no job_indicator_id either, yet the expected error names sort: the request that saves a
    // link with its indicator does not ask for that id, while the plain link model does.
    const std::string req_without_sort =
        R"({"interval_secs":60,"job_device_id":"d","job_indicator":)" + indicator_without_sort + "}";
    // Each row holds a label, the decoder, the body and the expected text. Null and absent are
    // different inputs: vision may be absent and reads as false, but null is an error, while the
    // context of a chat item may be null but not absent. A null id or name of a row reads as an
    // empty string. Unset optional columns are written as null, except nested records, which are
    // left out. Numbers must fit their column, so 70000 is refused for an i16, whose top is 32767.
    const DecodeCase cases[] = {
        {"ai_provide: url and model only", round_trip<ai_provide::Model>, R"({"url":"u","model":"m"})",
         R"({"id":"","url":"u","model":"m","key":null,"provider":null,"max_token":null,"vision":false,"source":0,"kind":0,"hidden":false,"params":null,"input_billing_rate":null,"output_billing_rate":null,"thinking_levels":null})"},
        {"ai_provide: model missing", round_trip<ai_provide::Model>, R"({"url":"u"})", "error: missing field `model`"},
        {"ai_provide: vision null", round_trip<ai_provide::Model>, R"({"url":"u","model":"m","vision":null})",
         "error: invalid type: null, expected a boolean"},
        {"ai_mcp_server: required keys only", round_trip<ai_mcp_server::Model>, R"({"sort":0,"enabled":true,"transport":0,"name":null})",
         R"({"id":"","sort":0,"name":"","enabled":true,"transport":0,"env":null,"url":null,"args":null,"headers":null,"command":null,"timeout_secs":null,"user_saved_at":null})"},
        {"ai_mcp_server: args stay text", round_trip<ai_mcp_server::Model>,
         R"({"sort":0,"enabled":true,"transport":0,"args":"[\"-y\",\"srv\"]"})",
         R"({"id":"","sort":0,"name":"","enabled":true,"transport":0,"env":null,"url":null,"args":"[\"-y\",\"srv\"]","headers":null,"command":null,"timeout_secs":null,"user_saved_at":null})"},
        {"ai_mcp_server: transport missing", round_trip<ai_mcp_server::Model>, R"({"sort":0,"enabled":true})",
         "error: missing field `transport`"},
        {"ai_skill: sort only", round_trip<ai_skill::Model>, R"({"sort":3})",
         R"({"id":"","sort":3,"name":"","content":"","description":""})"},
        {"ai_skill: sort missing", round_trip<ai_skill::Model>, R"({"name":"x","content":"y"})", "error: missing field `sort`"},
        {"generate skill: chat null", round_trip<ai_skill::ReqGenerateSkill>, R"({"taskId":"t1","aiProvideId":"p1","chatId":null})",
         R"({"taskId":"t1","aiProvideId":"p1","chatId":null,"name":null,"content":null,"keyPoints":null,"description":null})"},
        {"generate skill: task null", round_trip<ai_skill::ReqGenerateSkill>, R"({"taskId":null,"aiProvideId":"p1"})",
         "error: invalid type: null, expected a string"},
        {"ai_file_change: state missing", round_trip<ai_file_change::Model>,
         R"({"path":"/a","req_id":"r","timestamp":1,"chat_id":"c","after_text":"x"})", "error: missing field `state`"},
        {"ai_file_change: local change", round_trip<ai_file_change::Model>,
         R"({"state":0,"path":"/a","req_id":"r","timestamp":1,"chat_id":"c","after_text":"x"})",
         R"({"id":"","state":0,"path":"/a","req_id":"r","timestamp":1,"chat_id":"c","after_text":"x","device_id":null,"before_text":null})"},
        {"ai_chat: type out of range", round_trip<ai_chat::Model>, R"({"sort":0,"title":"t","timestamp":1,"type":70000})",
         "error: invalid value: integer `70000`, expected i16"},
        {"ai_chat_item: context null, pid absent", round_trip<ai_chat_item::Model>,
         R"({"id":null,"type":76,"chat_id":"c","timestamp":5,"context":null})",
         R"({"id":"","type":76,"chat_id":"c","timestamp":5,"context":null,"pid":null})"},
        {"ai_chat_item: context missing", round_trip<ai_chat_item::Model>, R"({"type":76,"chat_id":"c","timestamp":5})",
         "error: missing field `context`"},
        {"ai_chat_item: not an object", round_trip<ai_chat_item::Model>, "7",
         "error: invalid type: integer `7`, expected struct Model"},
        {"job_device: no nested records", round_trip<job_device::Model>, R"({"device_id":"d","enabled":true,"updated_at":3})",
         R"({"id":"","device_id":"d","enabled":true,"updated_at":3})"},
        {"job_device: updated_at missing", round_trip<job_device::Model>, R"({"device_id":"d","enabled":true})",
         "error: missing field `updated_at`"},
        {"job_device: nested link without sort in its indicator", round_trip<job_device::Model>,
         R"({"device_id":"d","enabled":true,"updated_at":3,"indicators":[)" + link_with_indicator + "," +
             R"({"interval_secs":60,"job_device_id":"d","job_indicator_id":"i1","job_indicator":)" + indicator_without_sort + "}]}",
         "error: missing field `sort`"},
        {"job_indicator: transform_expr missing", round_trip<job_indicator::Model>,
         R"({"name":"cpu","sort":1,"enabled":true,"protocol":1,"arg":null,"is_default":false,"parser_type":2,"parse_expr":"","display_unit":0,"alert_enabled":true,"alert_ai_on":0,"alert_rule_op":1,"alert_threshold":"90","alert_sensitivity":1})",
         "error: missing field `transform_expr`"},
        {"job_indicator: optional columns absent", round_trip<job_indicator::Model>,
         R"({"name":"cpu","sort":1,"enabled":true,"protocol":1,"arg":null,"is_default":false,"parser_type":2,"parse_expr":"","display_unit":0,"alert_enabled":true,"alert_ai_on":0,"alert_rule_op":1,"alert_threshold":"90","transform_expr":"","alert_sensitivity":1,"extra":true})",
         R"({"id":"","name":"cpu","sort":1,"enabled":true,"protocol":1,"arg":null,"is_default":false,"parser_type":2,"parse_expr":"","display_unit":0,"alert_enabled":true,"alert_ai_on":0,"alert_rule_op":1,"alert_threshold":"90","transform_expr":"","alert_sensitivity":1,"alert_ai_repair_message":null,"range_min":null,"range_max":null})"},
        {"link: indicator null", round_trip<job_device_2_indicator::Model>,
         R"({"interval_secs":60,"job_device_id":"d","job_indicator_id":"i","job_indicator":null})",
         R"({"id":"","interval_secs":60,"job_device_id":"d","job_indicator_id":"i"})"},
        {"link: indicator id missing", round_trip<job_device_2_indicator::Model>,
         R"({"interval_secs":60,"job_device_id":"d","job_indicator":)" + indicator + "}", "error: missing field `job_indicator_id`"},
        {"link: interval as text", round_trip<job_device_2_indicator::Model>,
         R"({"interval_secs":"60","job_device_id":"d","job_indicator_id":"i"})",
         "error: invalid type: string \"60\", expected i64"},
        {"link: interval fraction", round_trip<job_device_2_indicator::Model>,
         R"({"interval_secs":1.5,"job_device_id":"d","job_indicator_id":"i"})",
         "error: invalid type: floating point `1.5`, expected i64"},
        {"link: carries its indicator", round_trip<job_device_2_indicator::Model>, link_with_indicator,
         R"({"id":"","interval_secs":60,"job_device_id":"d","job_indicator_id":"i1","job_indicator":)" + indicator + "}"},
        {"save with job: indicator missing", round_trip<job_device_2_indicator::ReqJobIndicator>,
         R"({"interval_secs":60,"job_device_id":"d"})", "error: missing field `job_indicator`"},
        {"save with job: nested sort missing", round_trip<job_device_2_indicator::ReqJobIndicator>,
         req_without_sort, "error: missing field `sort`"},
        {"alert: optional columns absent", round_trip<job_indicator_alert::Model>,
         R"({"id":null,"status":1,"alert_at":5,"alert_rule_op":1,"alert_value":"95","job_device_id":"d","alert_threshold":"90","job_indicator_id":"i","job_indicator_value":null})",
         R"({"id":"","status":1,"alert_at":5,"alert_rule_op":1,"alert_value":"95","fire_type":null,"job_device_id":"d","alert_threshold":"90","job_indicator_id":"i","resolved_at":null,"ai_summary":null,"ai_chat_id":null,"resolved_type":null,"resolved_value":null,"job_indicator_value":null})"},
        {"alert: sample missing", round_trip<job_indicator_alert::Model>,
         R"({"status":1,"alert_at":5,"alert_rule_op":1,"alert_value":"95","job_device_id":"d","alert_threshold":"90","job_indicator_id":"i"})",
         "error: missing field `job_indicator_value`"},
        {"alert: camelCase time ignored", round_trip<job_indicator_alert::Model>,
         R"({"status":1,"alertAt":5,"alert_rule_op":1,"alert_value":"95","job_device_id":"d","alert_threshold":"90","job_indicator_id":"i","job_indicator_value":null})",
         "error: missing field `alert_at`"},
        {"job_discover: optional columns absent", round_trip<job_discover::Model>,
         R"({"status":1,"chat_id":"c","timestamp":2,"job_device_id":"d"})",
         R"({"id":"","status":1,"chat_id":"c","timestamp":2,"job_device_id":"d","ended_at":null,"summary":null,"error":null,"ai_provide_id":null})"},
        {"job_discover: chat_id missing", round_trip<job_discover::Model>, R"({"status":1,"timestamp":2,"job_device_id":"d"})",
         "error: missing field `chat_id`"},
    };
    // Compares whole texts, so key order and the exact wording of errors count too. The label is
    // printed on failure because many rows share one decoder.
    for (const auto& c : cases) EXPECT_EQ(c.decode(c.body), c.want) << c.what;
}

// Snapshots are only written here, never read back. The expected texts fix the key order and show
// that empty strings and false flags are still written.
TEST(AiEntityJson, snapshots_of_a_server_are_written_whole) {
    ai_mcp_server::McpPromptSnapshot prompt{"p", "s1", "srv", "", {{"arg", false, ""}}};
    EXPECT_EQ(json::to_text(prompt),
              R"({"name":"p","server_id":"s1","server_name":"srv","description":"","arguments":[{"name":"arg","required":false,"description":""}]})");
    prompt.arguments.clear();
    // An emptied list must still appear as an empty array; dropping the key would change the
    // record's shape for whoever reads it.
    EXPECT_NE(json::to_text(prompt).find(R"("arguments":[])"), std::string::npos);
    ai_mcp_server::McpToolSnapshot tool{"t", "s1", "srv", "d", nlohmann::json{{"type", "object"}}};
    EXPECT_EQ(json::to_text(tool), R"({"name":"t","server_id":"s1","server_name":"srv","description":"d","schema":{"type":"object"}})");
}

// Checks how a level name picks its parameters from the thinking_levels column, including the
// fallback to the column's default and columns of the wrong shape.
TEST(AiProvide, thinking_level_params) {
    ai_provide::Model row;
    // "deep" is a usable level and also the default. "odd" exists but holds text instead of an
    // object, so finding a name is not enough to get parameters.
    row.thinking_levels = nlohmann::json::parse(R"({"levels":{"deep":{"p":1},"odd":"x"},"default":"deep"})");
    // An absent level and an empty one both fall back to the default, "deep", and give {"p":1}. A
    // name that is given but not found does not fall back: "shallow" and "Deep" yield nothing, the
    // latter because names are matched with case.
    struct Case {
        std::optional<std::string_view> level;
        std::optional<nlohmann::json> want;
    } cases[] = {
        {std::nullopt, nlohmann::json{{"p", 1}}}, {"", nlohmann::json{{"p", 1}}}, {"deep", nlohmann::json{{"p", 1}}},
        {"shallow", std::nullopt},               {"Deep", std::nullopt},         {"odd", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ai_provide::thinking_level_params(row, c.level), c.want) << c.level.value_or("<none>");
    // Three columns that parse as JSON but have the wrong shape: a default that is not text,
    // levels held in an array, and an array at the top. Each must give no parameters, and an
    // exception would fail the test.
    for (const char* levels : {R"({"levels":{"deep":{}},"default":1})", R"({"levels":[],"default":"deep"})", "[]"}) {
        row.thinking_levels = nlohmann::json::parse(levels);
        EXPECT_FALSE(ai_provide::thinking_level_params(row, std::nullopt)) << levels;
    }
    // With no column at all, even the name that worked above gives nothing.
    row.thinking_levels.reset();
    EXPECT_FALSE(ai_provide::thinking_level_params(row, "deep"));
}

// Ties the kind table to its numeric type codes in both directions: from a kind's index to its
// code, and from a code back to the index.
TEST(AiChatItem, type_codes_of_the_event_kinds) {
    EXPECT_EQ(ai_chat_item::kItemKinds[ai_chat_item::kShellDaemonChunkKind].code, 83);
    EXPECT_EQ(ai_chat_item::kItemKinds[ai_chat_item::kStatusKind].code, 76);
    // The set drops repeats, so its size counts distinct codes. With 24 of them, a lowest of 60
    // and a highest of 83, the range 60 to 83 is filled without a gap, since 83 - 60 + 1 = 24.
    std::set<std::int16_t> codes;
    for (auto& k : ai_chat_item::kItemKinds) codes.insert(k.code);
    EXPECT_EQ(codes.size(), 24u);
    EXPECT_EQ(*codes.begin(), 60);
    EXPECT_EQ(*codes.rbegin(), 83);
    // Index order is not code order: 83 sits at index 16 and 76 at index 17. A kind therefore
    // can't be worked out as the code minus 60 and has to be looked up.
    EXPECT_EQ(ai_chat_item::kind_of_type(83), 16u);
    EXPECT_EQ(ai_chat_item::kind_of_type(76), 17u);
    // The codes just below and just above the range have no kind, and the lookup answers with an
    // empty result.
    EXPECT_FALSE(ai_chat_item::kind_of_type(59));
    EXPECT_FALSE(ai_chat_item::kind_of_type(84));
}

// The first part reads stored payloads and compares a short summary of each; the second part
// flattens turns into messages and writes a payload back.
TEST(ChatMemory, payload_is_read_in_its_three_forms) {
    const auto msg = [](const char* text) { return nlohmann::json{{"role", "user"}, {"content", text}}; };
    // The forms are an object with turns, an object with a flat messages list, and a bare array of
    // messages. The last two become a single turn with an empty item id, so two messages show as
    // ":2", and an empty list makes no turn at all. An object with neither key is reported as
    // missing turns. A scene may be null or absent, but a scene that is present needs its
    // taskKind.
    struct Case {
        const char* stored;
        const char* want;  // summary | turns as item:count | scene, or "error: ..."
    } cases[] = {
        {R"({"turns":[]})", "|  | no scene"},
        {R"({"summary":"s","turns":[{"itemId":"i1","messages":[{"role":"user"}]}],"scene":{"taskKind":2,"goal":"g"}})",
         "s | i1:1 | scene 2"},
        {R"({"summary":"s","turns":[],"scene":null})", "s | | no scene"},
        {R"({"summary":"s"})", "error: missing field `turns`"},
        {R"({"summary":"s","messages":[{"role":"user"},{"role":"assistant"}]})", "s | :2 | no scene"},
        {R"({"summary":"s","messages":[]})", "s | | no scene"},
        {R"([{"role":"user"},{"role":"assistant"}])", "|  :2 | no scene"},
        {"[]", "|  | no scene"},
        {R"({"turns":[],"scene":{"goal":"g"}})", "error: missing field `taskKind`"},
        {R"("text")", "error: invalid type: string \"text\", expected struct MemoryPayload"},
        {"null", "error: invalid type: null, expected struct MemoryPayload"},
        {R"([{"role":"user"}, 3])", "error: invalid type: number, expected a model message"},
    };
    for (const auto& c : cases) {
        auto stored = nlohmann::json::parse(c.stored);
        std::string got;
        // The reader reports bad payloads by throwing, so the error text goes into the same string
        // as a good result and one comparison covers both.
        try {
            auto m = ai_chat_memory::load_memory(&stored);
            // Builds the text compared with want. For summary "s" and one turn i1 with one message
            // it grows from "s |" to "s | i1:1" and ends as "s | i1:1 | scene 2".
            got = m.summary + " |";
            for (auto& t : m.turns) got += " " + t.item_id + ":" + std::to_string(t.messages.size());
            got += m.scene ? " | scene " + std::to_string(m.scene->task_kind) : std::string(" | no scene");
            if (m.summary.empty() && m.turns.empty()) got = "|  | no scene";
            else if (m.summary.empty()) got = "| " + got.substr(2);
        } catch (const json::DecodeError& e) {
            got = "error: " + e.bare();
        }
        EXPECT_EQ(got, c.want) << c.stored;
    }
    // A null pointer stands for a row that was never stored, unlike the JSON value null in the
    // table above, which is an error.
    EXPECT_TRUE(ai_chat_memory::load_memory(nullptr).turns.empty()) << "no row: empty memory";

    ai_chat_memory::LoadedMemory m;
    // Two turns with two messages and one message. Flattening keeps the order of turns and of
    // messages within them, so "b1" lands at index 2.
    m.turns = {{"a", {msg("a1"), msg("a2")}}, {"b", {msg("b1")}}};
    auto all = m.messages();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2]["content"], "b1");
    // Objects in nlohmann::json keep their keys sorted, so content comes before role although msg
    // names role first. An absent scene is written as null, and turns stay grouped by itemId
    // instead of being flattened.
    EXPECT_EQ(ai_chat_memory::memory_payload(m).dump(),
              R"({"scene":null,"summary":"","turns":[{"itemId":"a","messages":[{"content":"a1","role":"user"},{"content":"a2","role":"user"}]},{"itemId":"b","messages":[{"content":"b1","role":"user"}]}]})");
}

// Runs with the process's local time zone set to `tz`.
class TimeZone {
public:
    explicit TimeZone(const char* tz) {
        // Copies the old value into a string at once, because the pointer from getenv may no
        // longer be valid after the setenv below.
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        // Makes the C library take up the new TZ; setenv alone only changes the environment text.
        tzset();
    }
    // Restores what the constructor found, so later tests in the process see their own zone.
    // Objects that overlap must end in reverse order of creation, as locals of one scope do, since
    // each puts back the value the one before it had set.
    ~TimeZone() {
        if (old_) setenv("TZ", old_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    // Empty means TZ was not set at all, which is different from set to an empty string; the
    // destructor then unsets it.
    std::optional<std::string> old_;
};

// Times in these tests are milliseconds since the Unix epoch. A Monday at midnight lets a test
// reach a weekday by adding whole days: plus 2 is Wednesday, plus 6 is Sunday.
constexpr std::int64_t kMonday = 1704067200000;  // 2024-01-01 00:00:00 UTC, a Monday
constexpr std::int64_t kDay = 86400000, kHour = 3600000, kMinute = 60000, kSecond = 1000;

// Builds an enabled task with only its schedule kind chosen; callers fill in the fields that kind
// uses. The tests below use 1 for daily, 2 for every so many hours and 3 for once. Kinds 0 and 4
// are expected never to be due.
ai_plan_task::Model task(std::int16_t kind) {
    ai_plan_task::Model t;
    t.enabled = true;
    t.schedule_kind = kind;
    return t;
}

TEST(PlanTask, daily_task_is_due_within_five_minutes_of_its_minute) {
    // The daily minute is read in local time, so the zone is fixed; otherwise the result would
    // depend on the machine running the test.
    TimeZone utc("UTC0");
    // A cycle_day of 0 means every day, and 1 to 7 mean Monday to Sunday. time_minute counts from
    // local midnight, so 540 is 09:00. A last_run of 0 stands for a task that has not run yet.
    auto daily = [](std::int16_t cycle_day, std::int16_t minute, std::int64_t last_run) {
        auto t = task(1);
        t.cycle_day = cycle_day;
        t.time_minute = minute;
        t.last_run_at = last_run;
        return t;
    };
    const std::int64_t nine = kMonday + 9 * kHour;
    // The window opens on the exact minute and its age counts in whole seconds: at 09:05:00.999
    // the age is 300999 ms, taken as 300 s, and the task is still due; at 09:05:01.000 it is 301 s
    // and too late. A run inside the window blocks the rest of it but not the next day's. Values
    // outside the valid range, cycle day 8 and minute 1440, make the task never due instead of
    // wrapping round.
    struct Case {
        const char* what;
        ai_plan_task::Model t;
        std::int64_t now;
        bool due;
    } cases[] = {
        {"08:59:59.999", daily(0, 540, 0), nine - 1, false},
        {"09:00:00.000", daily(0, 540, 0), nine, true},
        {"09:05:00.999", daily(0, 540, 0), nine + 5 * kMinute + 999, true},
        {"09:05:01.000", daily(0, 540, 0), nine + 5 * kMinute + kSecond, false},
        {"ran at 09:00:30", daily(0, 540, nine + 30 * kSecond), nine + kMinute, false},
        {"next day", daily(0, 540, nine + 30 * kSecond), nine + kDay, true},
        {"Monday only, on Monday", daily(1, 540, 0), nine, true},
        {"Monday only, on Tuesday", daily(1, 540, 0), nine + kDay, false},
        {"Sunday only, on Sunday", daily(7, 540, 0), nine + 6 * kDay, true},
        {"Sunday only, on Monday", daily(7, 540, 0), nine, false},
        {"cycle day 8", daily(8, 540, 0), nine, false},
        {"minute 1440", daily(0, 1440, 0), kMonday + 23 * kHour + 59 * kMinute, false},
        {"disabled", [&] { auto t = daily(0, 540, 0); t.enabled = false; return t; }(), nine, false},
        {"kind 0", task(0), nine, false},
        {"kind 4", task(4), nine, false},
    };
    for (const auto& c : cases) EXPECT_EQ(ai_plan_task::is_due(c.t, c.now), c.due) << c.what;

    // In a POSIX TZ string the sign is reversed, so minus 8 lies ahead of UTC. This object is
    // destroyed before utc, so UTC0 is put back first and then the zone the process started with.
    TimeZone east("UTC-8");  // 8 hours east of UTC
    EXPECT_TRUE(ai_plan_task::is_due(daily(0, 540, 0), kMonday + 1 * kHour)) << "09:00 local is 01:00 UTC";
    // 09:00 UTC is 17:00 in this zone, eight hours past the task's minute, so the same instant
    // that was due under UTC no longer is.
    EXPECT_FALSE(ai_plan_task::is_due(daily(0, 540, 0), nine));
    // 20:00 UTC on Sunday is 04:00 local on Monday.
    EXPECT_TRUE(ai_plan_task::is_due(daily(1, 240, 0), kMonday - 4 * kHour));
}

// An interval task needs two things at once: enough hours since its last run, and a local weekday
// that its list allows.
TEST(PlanTask, interval_task_on_listed_weekdays) {
    TimeZone utc("UTC0");
    // The last run is Monday 00:00 and the interval is 2 hours, so an unrestricted task becomes
    // due at exactly 02:00 and not one millisecond earlier.
    auto every2h = [](std::string weekdays) {
        auto t = task(2);
        t.interval_hours = 2;
        t.weekdays = std::move(weekdays);
        t.last_run_at = kMonday;
        return t;
    };
    // Both days lie far beyond the 2 hours, at 48 and 24 hours after the last run, so only the
    // weekday list can decide the result.
    const std::int64_t wednesday = kMonday + 2 * kDay, tuesday = kMonday + kDay;
    // A blank list allows every day, but ",,," is not blank and names no day, so it allows none.
    // Entries are trimmed, including the no-break space U+00A0 and the ideographic space U+3000.
    // "+3" and "03" count as 3, while "3.0" and the Arabic-Indic digit U+0663 do not. An entry
    // that can't be read is skipped without spoiling the others, as in "x,3".
    struct Case {
        std::string weekdays;
        std::int64_t now;
        bool due;
    } cases[] = {
        {"", kMonday + 2 * kHour, true},
        {"", kMonday + 2 * kHour - 1, false},
        {"   ", kMonday + 2 * kHour, true},
        {"1, 3 ,5", wednesday, true},
        {"1, 3 ,5", tuesday, false},
        {"x,3", wednesday, true},
        {"+3", wednesday, true},
        {"03", wednesday, true},
        {"3,", wednesday, true},
        {"3.0", wednesday, false},
        {"\u0663", wednesday, false},
        {",,,", wednesday, false},
        {"\u00a03\u3000", wednesday, true},
    };
    for (const auto& c : cases) EXPECT_EQ(ai_plan_task::is_due(every2h(c.weekdays), c.now), c.due) << "[" << c.weekdays << "]";
    // An interval of zero or less must not mean "always due". The empty weekday list and the 100
    // days since the last run leave the interval as the only reason to refuse.
    for (std::int16_t hours : {0, -1}) {
        auto t = every2h("");
        t.interval_hours = hours;
        EXPECT_FALSE(ai_plan_task::is_due(t, kMonday + 100 * kDay));
    }
}

// No time zone is set because once_at is an absolute instant and no weekday or local minute comes
// into it.
TEST(PlanTask, once_task_runs_once) {
    // The odd 123 ms show that the comparison is exact to the millisecond and not rounded to a
    // second or a minute.
    const std::int64_t at = kMonday + 123;
    auto once = [&](std::int64_t once_at, std::int64_t last_run) {
        auto t = task(3);
        t.once_at = once_at;
        t.last_run_at = last_run;
        return t;
    };
    EXPECT_FALSE(ai_plan_task::is_due(once(at, 0), at - 1));
    EXPECT_TRUE(ai_plan_task::is_due(once(at, 0), at));
    // There is no five-minute window as for daily tasks: a task that was missed is still due a day
    // later, until a run is recorded.
    EXPECT_TRUE(ai_plan_task::is_due(once(at, 0), at + kDay));
    EXPECT_FALSE(ai_plan_task::is_due(once(at, at), at + kDay));
    // A once_at of 0 means no time was set. The last run of -5 lies before it, so an earlier run
    // can't be the reason for refusing.
    EXPECT_FALSE(ai_plan_task::is_due(once(0, -5), at));
}

TEST(JobIndicator, names_arguments_and_samples) {
    using job_indicator::JobIndicatorProtocol;
    EXPECT_EQ(job_indicator::protocol_from_name("tls_cert"), JobIndicatorProtocol::TlsCert);
    // Names must match exactly: no change of case, no trimming, and neither an empty name nor
    // "none" stands for a protocol.
    for (const char* bad : {"SSH", "ssh ", "", "none"}) EXPECT_FALSE(job_indicator::protocol_from_name(bad)) << bad;
    EXPECT_EQ(job_indicator::display_unit_from_name("bitrate"), job_indicator::JobIndicatorDisplayUnit::Bitrate);
    EXPECT_FALSE(job_indicator::display_unit_from_name("none"));
    EXPECT_FALSE(job_indicator::display_unit_from_name("Bytes"));
    EXPECT_EQ(job_indicator::arg_templates().size(), 7u);
    // Index 6 is the last of the seven templates, so this fixes the order of the list as well as
    // the keys of an entry.
    EXPECT_EQ(json::to_text(job_indicator::arg_templates()[6]),
              R"({"id":"tls-port","argType":2,"labelI18n":"job.indicator.arg.tlsCert.port","protocol":7})");

    job_indicator::Model row;
    EXPECT_FALSE(job_indicator::get_arg(row)) << "null arg: no argument";
    // An empty object is not the same as null: null means the indicator takes no argument, while
    // an object is decoded and must be complete, so this one throws.
    row.arg = nlohmann::json::object();
    try {
        job_indicator::get_arg(row);
        // Reached only if get_arg did not throw; without it the test would pass when the error is
        // not raised.
        ADD_FAILURE();
    } catch (const json::DecodeError& e) {
        EXPECT_EQ(e.bare(), "missing field `unit`");
    }
    // The template here has no protocol. It reads as 0 and is then written out, so the rewritten
    // text has one key more than the stored one.
    row.arg = nlohmann::json::parse(R"({"unit":"%","value":"uptime","template":{"id":"","argType":1,"labelI18n":""}})");
    auto arg = job_indicator::get_arg(row);
    ASSERT_TRUE(arg);
    EXPECT_EQ(arg->value, "uptime");
    EXPECT_EQ(arg->arg_template.protocol, 0);
    EXPECT_EQ(json::to_text(*arg), R"({"unit":"%","value":"uptime","template":{"id":"","argType":1,"labelI18n":"","protocol":0}})");

    job_indicator_alert::Model alert;
    EXPECT_FALSE(job_indicator_alert::get_job_indicator_value(alert));
    // One optional member is left empty, so the comparison after storing and reading back also
    // covers an absent value.
    job_indicator_alert::JobIndicatorValue sample{"v1", false, 9, std::nullopt, "timeout", "d", "i"};
    job_indicator_alert::set_job_indicator_value(alert, sample);
    EXPECT_EQ(job_indicator_alert::get_job_indicator_value(alert), sample);
    // Clearing the sample stores a JSON null and does not drop the column: its key must stay in
    // the written alert, because the reader rejects an alert without it.
    job_indicator_alert::set_job_indicator_value(alert, std::nullopt);
    EXPECT_TRUE(alert.job_indicator_value.is_null());
    EXPECT_NE(json::to_text(alert).find(R"("job_indicator_value":null)"), std::string::npos);
    EXPECT_EQ(json::to_text(alert).find("\"job_indicator\":"), std::string::npos) << "absent, not null";
    // The first value differs from the good one further down only in lacking success; the second
    // is text where an object is needed.
    for (const char* stored : {R"({"id":"v","updated_at":1,"job_device_id":"d","job_indicator_id":"i"})", R"("x")"}) {
        alert.job_indicator_value = nlohmann::json::parse(stored);
        // The copy shows that a failed read leaves the row as it was, so a caller that catches the
        // error still holds the stored value.
        auto before = alert;
        EXPECT_THROW(job_indicator_alert::get_job_indicator_value(alert), json::DecodeError) << stored;
        EXPECT_EQ(alert, before);
    }
    // The value and error keys are left out here, and both must read as empty instead of failing
    // the decode.
    alert.job_indicator_value = nlohmann::json::parse(R"({"id":"v","success":true,"updated_at":1,"job_device_id":"d","job_indicator_id":"i"})");
    auto read = job_indicator_alert::get_job_indicator_value(alert);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->value);
    EXPECT_FALSE(read->error);
}

}  // namespace
}  // namespace velmora::entity
