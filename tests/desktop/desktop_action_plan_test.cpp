// desktop_action's arguments as the model sends them, the plan they become,
// the batch shown for approval, and the change report.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "ai/tools/desktop/tool_desktop_action.hpp"
#include "core/json/codec.hpp"
#include "kiln/agent/tool.hpp"

namespace velmora {
namespace desktop_action_plan_test {

using njson = nlohmann::json;
using Args = ToolDesktopActionArgs;

// The plan of these arguments as JSON, or the text it failed with.
std::string plan_of(const njson& args) {
    try {
        const auto parsed = kiln_agent::parse_tool_args<Args>(args.dump());
        Args shown;
        shown.actions = ToolDesktopAction::resolve_actions(parsed);
        return njson::parse(json::to_text(shown))["actions"].dump();
    } catch (const AiToolError& e) {
        return "error: " + e.text();
    } catch (const std::exception& e) {
        return std::string("parse: ") + e.what();
    }
}

njson actions(std::size_t n) {
    njson list = njson::array();
    for (std::size_t i = 0; i < n; ++i) list.push_back({{"action", "move"}, {"x", i}, {"y", 1}});
    return list;
}

TEST(DesktopActionPlan, ArgumentsBecomeTheNormalizedPlanOrFailBeforeAnythingRuns) {
    struct Case {
        njson args;
        std::string expect;  // a plan's key fields, "error: ..." or "parse: ..."
    };
    const std::vector<Case> cases = {
        {{{"action", " Press "}, {"eid", 3}, {"window_id", " 12:34 "}}, R"(press eid=3 window="12:34")"},
        {{{"actions", njson::array()}, {"action", "click"}, {"x", 1}, {"y", 2}}, "click eid=- window=-"},
        {{{"actions", actions(20)}}, "20 x move"},
        {{{"actions", actions(21)}}, "error: too many actions: 21 exceeds 20"},
        {{{"actions", {{{"action", "   "}}}}}, "error: action is empty, or pass actions=[...] for batch"},
        {{{"actions", {{{"x", 1}}}}}, "error: action is empty, or pass actions=[...] for batch"},
        {njson::object(), "error: action is empty, or pass actions=[...] for batch"},
        {{{"action", "click"}, {"wait_ms", 0}}, "error: wait_ms must be 1–8000: 0"},
        {{{"action", "click"}, {"wait_ms", 8001}}, "error: wait_ms must be 1–8000: 8001"},
        {{{"action", "click"}, {"wait_ms", 1}}, "click eid=- window=- wait=1"},
        {{{"action", "key"}, {"wait_ms", 8000}}, "key eid=- window=- wait=8000"},
        {{{"action", "WAIT"}}, "error: wait requires wait_ms"},
        {{{"action", "wait"}, {"wait_ms", 500}}, "wait eid=- window=- wait=500"},
        // Blanks give no default; an entry's blank window takes the default; top-level eid and wait_ms are ignored in a batch.
        {{{"window_id", "   "}, {"action", "key"}}, "key eid=- window=-"},
        {{{"window_id", " 7 "}, {"eid", 9}, {"wait_ms", 0}, {"actions", {{{"action", "press"}, {"window_id", "  "}}, {{"action", "focus"}, {"window_id", " 8:1 "}}}}},
         R"(press eid=- window="7" | focus eid=- window="8:1")"},
        {{{"action", "drag"}}, "drag eid=- window=-"},  // fails only when its step runs
        {{{"action", "press"}, {"eid", nullptr}}, "press eid=- window=-"},
        {{{"action", "press"}, {"eid", -1}}, "parse"},
        {{{"action", "click"}, {"double", nullptr}}, "parse"},
        {{{"actions", {{{"action", "scroll"}, {"horizontal", nullptr}}}}}, "parse"},
    };
    for (const auto& c : cases) {
        const std::string got = plan_of(c.args);
        if (c.expect.starts_with("error: ")) {
            EXPECT_EQ(got, c.expect) << c.args.dump();
            continue;
        }
        if (c.expect == "parse") {
            EXPECT_TRUE(got.starts_with("parse: failed to parse tool arguments: ")) << c.args.dump() << " -> " << got;
            continue;
        }
        const njson plan = njson::parse(got, nullptr, false);
        ASSERT_TRUE(plan.is_array()) << c.args.dump() << " -> " << got;
        if (c.expect == "20 x move") {
            EXPECT_EQ(plan.size(), 20u);
            continue;
        }
        std::string brief;
        for (const auto& s : plan) {
            if (!brief.empty()) brief += " | ";
            brief += s["action"].get<std::string>() + " eid=" + (s["eid"].is_null() ? "-" : s["eid"].dump()) +
                     " window=" + (s["window_id"].is_null() ? "-" : s["window_id"].dump());
            if (!s["wait_ms"].is_null()) brief += " wait=" + s["wait_ms"].dump();
        }
        EXPECT_EQ(brief, c.expect) << c.args.dump();
    }
}

TEST(DesktopActionPlan, TheApprovedBatchShowsEveryFieldAndTheUntrimmedWindow) {
    const auto parsed = kiln_agent::parse_tool_args<Args>(
        R"({"window_id":" 5:6 ","actions":[{"action":"Fill","eid":4,"text":" bob ","submit":true,"unknown":1}],"__internal_call_id":"c1"})");
    Args shown;
    shown.spec.window_id = parsed.spec.window_id;
    shown.actions = ToolDesktopAction::resolve_actions(parsed);
    const njson written = njson::parse(json::to_text(shown));
    EXPECT_FALSE(written.contains("action")) << "an empty action is left out: " << written.dump();
    EXPECT_EQ(written["window_id"], " 5:6 ");
    EXPECT_TRUE(written["eid"].is_null());
    EXPECT_EQ(written["double"], false);
    const njson step = {{"action", "fill"}, {"x", nullptr},        {"y", nullptr},      {"button", nullptr}, {"double", false},
                        {"text", " bob "},  {"keys", nullptr},     {"amount", nullptr}, {"horizontal", false}, {"window_id", "5:6"},
                        {"wait_ms", nullptr}, {"eid", 4},          {"submit", true}};
    EXPECT_EQ(written["actions"], njson::array({step}));
}

TEST(DesktopActionPlan, TheChangeReportListsAtMostFourteenNewLines) {
    SnapshotDiff many;
    for (int i = 0; i < 20; ++i) many.added.push_back("[" + std::to_string(i) + "] StaticText \"n\"");
    std::string lines;
    for (int i = 0; i < 14; ++i) lines += "[" + std::to_string(i) + "] StaticText \"n\"\n";
    SnapshotDiff swapped{{"[5] StaticText \"pressed 1\" @(1,2)"}, {"[5] StaticText \"pressed 0\" @(1,2)"}};
    SnapshotDiff gone{{}, {"a", "b"}};
    const std::vector<std::pair<std::string, std::string>> cases = {
        {ToolDesktopAction::render_diff(many, 812, 1), "等待 812ms 轮询1次：界面已变化（新增20 消失0）\n新出现的元素（共20个，列前14个）：\n" + lines},
        {ToolDesktopAction::render_diff(swapped, 40, 2),
         "等待 40ms 轮询2次：界面已变化（新增1 消失1）\n新出现的元素（共1个，列前1个）：\n[5] StaticText \"pressed 1\" @(1,2)\n消失了 1 个元素\n"},
        {ToolDesktopAction::render_diff(gone, 0, 1), "等待 0ms 轮询1次：界面已变化（新增0 消失2）\n消失了 2 个元素\n"},
        {ToolDesktopAction::render_diff({}, 2801, 4),
         "等待 2801ms 轮询4次：界面没有任何变化。这一步很可能没生效——不要原样重试，改用 press(eid) 走无障碍层，或先 desktop_snapshot 确认当前状态"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace velmora
