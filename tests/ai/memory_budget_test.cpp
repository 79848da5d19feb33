// The context budget of a chat's history: estimates, the kept tail, pinned
// messages, the hard trim, tool-result aging, the fold plan and the synthetic
// summary message.
#include <gtest/gtest.h>

#include "ai/memory/aging.hpp"
#include "ai/memory/budget.hpp"
#include "ai/memory/fold_plan.hpp"
#include "ai/memory/synthetic.hpp"
#include "ai/memory_support.hpp"
#include "core/token_util.hpp"

namespace velmora {
namespace memory_budget_test {

using namespace memtest;
using kiln_core::ToolResultContent;

std::uint64_t tokens(const Messages& ms) { return budget::estimate(ms); }

TEST(Budget, EstimatesCountJsonTextAndImagesAsAFixedCost) {
    const Message text = user("hello world, this is a text part");
    EXPECT_EQ(budget::estimate_one(text), token_util::estimate_text_tokens(dump(text)));
    // Images count 1600 each; the other parts are estimated one by one.
    kiln_core::UserMessage with_images;
    with_images.content = {kiln_core::UserContent::text("look"), image(), image()};
    const std::uint64_t part = std::max<std::uint64_t>(
        token_util::estimate_text_tokens(json::to_text(kiln_core::UserContent::text("look"))), 1);
    EXPECT_EQ(budget::estimate_one(with_images), part + 3200);
    // Every message counts at least 1; an empty list counts 0.
    EXPECT_EQ(budget::estimate_one(Message::system("")), std::max<std::uint64_t>(
        token_util::estimate_text_tokens(dump(Message::system(""))), 1));
    EXPECT_GE(budget::estimate_one(kiln_core::UserMessage{}), 1u);
    EXPECT_EQ(budget::estimate({}), 0u);
    EXPECT_EQ(budget::estimate({text, with_images}), budget::estimate_one(text) + part + 3200);
}

TEST(Budget, SplitTailKeepsCallsWithTheirResults) {
    const Messages h = {user("first question"), calls({"a"}), result("a", std::string(400, 'x')), assistant("answer")};
    const std::uint64_t last = budget::estimate_one(h[3]);
    const std::uint64_t with_result = last + budget::estimate_one(h[2]);
    const std::uint64_t with_call = with_result + budget::estimate_one(h[1]);
    struct Case {
        const char* what;
        Messages messages;
        std::uint64_t budget;
        std::size_t older;
    };
    const Case cases[] = {
        {"empty list", {}, 100, 0},
        {"last message alone over budget", h, last - 1, 4},
        {"exact budget keeps the last", h, last, 3},
        // The cut would fall between the call and its result: the result joins the older part.
        {"cut between call and result", h, with_result, 3},
        {"call and result both fit", h, with_call, 1},
        {"everything fits", h, 1u << 30, 0},
        {"leading results fold even when all fits", {result("z"), result("y"), user("q"), assistant("a")}, 1u << 30, 2},
    };
    for (const auto& c : cases) {
        const Messages older = budget::split_tail(c.messages, c.budget);
        EXPECT_EQ(older.size(), c.older) << c.what;
        EXPECT_EQ(dump(older), dump(Messages(c.messages.begin(), c.messages.begin() + c.older))) << c.what;
    }
}

TEST(Budget, PinnedMessagesAndCompose) {
    const Message goal = user("[Current Goal]\nship it");
    const Message addon = user("[输出语言] English");
    const Messages h = {goal, user("q"), addon, goal, assistant("a")};
    EXPECT_EQ(dump(budget::pinned_messages(h, {})), dump(Messages{goal}));
    EXPECT_EQ(dump(budget::pinned_messages(h, {addon, user("absent")})), dump(Messages{goal, addon}));
    // "[Current Goal]" without its line feed is no goal.
    EXPECT_TRUE(budget::pinned_messages({user("[Current Goal]"), user("[Current Goal]x")}, {}).empty());
    // A pinned message that is in the tail appears once, at its tail position.
    const Messages composed = budget::compose({goal, addon}, {user("q"), goal, assistant("a")});
    EXPECT_EQ(dump(composed), dump(Messages{addon, user("q"), goal, assistant("a")}));
}

TEST(Budget, TrimToTokenLimitKeepsLastGoalAndAlwaysTheNote) {
    static_assert(budget::kTrimNote.size() == 329);
    const Message note = budget::trim_note();
    const Message goal1 = user("[Current Goal]\nold goal");
    const Message goal2 = user("[Current Goal]\nnew goal");
    const Messages h = {user("one"), goal1, calls({"a"}), result("a"), goal2, user("two"), assistant("three")};
    const std::uint64_t fixed = budget::estimate_one(note) + budget::estimate_one(goal2);
    const std::uint64_t two_newest = budget::estimate_one(h[5]) + budget::estimate_one(h[6]);
    {
        // Exactly the two newest fit; the earlier goal is in neither list.
        auto t = budget::trim_to_token_limit(h, fixed + two_newest);
        EXPECT_EQ(dump(t.kept), dump(Messages{user("two"), assistant("three"), goal2, note}));
        EXPECT_EQ(dump(t.dropped), dump(Messages{user("one"), calls({"a"}), result("a")}));
    }
    {
        // A kept list that would open with a result gives it to the dropped list.
        const std::uint64_t from_result = two_newest + budget::estimate_one(h[3]);
        auto t = budget::trim_to_token_limit(h, fixed + from_result);
        EXPECT_EQ(dump(t.kept), dump(Messages{user("two"), assistant("three"), goal2, note}));
        EXPECT_EQ(dump(t.dropped), dump(Messages{user("one"), calls({"a"}), result("a")}));
    }
    {
        // Below the note's own size the newest message still stays.
        auto t = budget::trim_to_token_limit(h, 1);
        EXPECT_EQ(dump(t.kept), dump(Messages{assistant("three"), goal2, note}));
        EXPECT_EQ(t.dropped.size(), 4u);
    }
    EXPECT_EQ(dump(budget::trim_to_token_limit({}, 100).kept), dump(Messages{note}));
    EXPECT_EQ(dump(budget::trim_to_token_limit({goal1}, 100).kept), dump(Messages{goal1, note}));
}

TEST(Aging, AgesLargeResultsBeforeTheLastTwoTurns) {
    const std::string cjk = [] {
        std::string s;
        for (int i = 0; i < 150; ++i) s += "汉";
        return s;
    }();
    Messages h = {
        user("turn one"),
        calls({"a", "b", "c", "d", "e"}),
        results({text_result("a", std::string(200, 'x')), text_result("b", std::string(201, 'y')),
                 text_result("c", cjk), result_part("d", {image()}),
                 result_part("e", {ToolResultContent::json(nlohmann::json{{"k", std::string(300, 'z')}})})}),
        user("[输出语言] English"),  // no turn
        user("turn two"),
        calls({"f"}),
        result("f", std::string(5000, 'f')),
        user(""),  // an empty text is a turn
    };
    const Messages before = h;
    EXPECT_EQ(aging::age_tool_results(h, 2), 3u);
    const auto& aged = std::get<kiln_core::UserMessage>(h[2]).content;
    auto text_of = [&](std::size_t i) {
        return std::get<kiln_core::Text>(std::get<kiln_core::ToolResult>(aged[i]).content.at(0)).text;
    };
    EXPECT_EQ(text_of(0), std::string(200, 'x'));
    EXPECT_EQ(text_of(1), "[结果已老化: 原 201 字符已移出上下文, 如仍需该数据请重新调用工具获取]");
    EXPECT_EQ(text_of(2), cjk);  // 150 characters, 450 bytes
    EXPECT_EQ(text_of(3), "[结果已老化: 原 201 字符已移出上下文, 如仍需该数据请重新调用工具获取]");
    EXPECT_EQ(text_of(4), "[结果已老化: 原 308 字符已移出上下文, 如仍需该数据请重新调用工具获取]");
    EXPECT_EQ(std::get<kiln_core::ToolResult>(aged[3]).call.str(), "d");  // ids stay
    EXPECT_EQ(dump(Messages(h.begin() + 3, h.end())), dump(Messages(before.begin() + 3, before.end())));
    // A second pass ages nothing.
    const Messages once = h;
    EXPECT_EQ(aging::age_tool_results(h, 2), 0u);
    EXPECT_EQ(dump(h), dump(once));
    // Fewer turns than kept: nothing.
    Messages short_h = {user("only"), calls({"a"}), result("a", std::string(500, 'x'))};
    EXPECT_EQ(aging::age_tool_results(short_h, 2), 0u);
    Messages empty;
    EXPECT_EQ(aging::age_tool_results(empty, 2), 0u);
}

TEST(FoldPlan, WindowsAndTailBudgets) {
    const std::pair<std::uint64_t, std::uint64_t> windows[] = {
        {0, 48000}, {80000, 48000}, {80001, 48000}, {80002, 48001}, {100000, 60000},
        {266666, 159999}, {300000, 160000}, {~0ull, 160000}};
    for (auto [limit, window] : windows) {
        EXPECT_EQ(FoldPlan::build(limit, {}, {}, {}, 0, "").window, window) << limit;
    }
    struct Case {
        std::uint64_t extra;
        std::uint64_t tail;
    };
    for (auto c : {Case{0, 30000}, Case{15000, 15000}, Case{20000, 15000}, Case{40000, 15000}, Case{10000, 20000}}) {
        EXPECT_EQ(FoldPlan::build(100000, {}, {}, {user("q")}, c.extra, "").tail_budget, c.tail) << c.extra;
    }
    // Pinned and summary tokens count like extra ones.
    const Message goal = user("[Current Goal]\n" + std::string(4000, 'g'));
    const std::string summary(8000, 's');
    const auto p = FoldPlan::build(100000, {}, {}, {goal, user("q")}, 100, summary);
    EXPECT_EQ(p.pinned_tokens, budget::estimate_one(goal));
    EXPECT_EQ(p.tokens, budget::estimate({goal, user("q")}) + synthetic::summary_tokens(summary) + 100);
    EXPECT_EQ(p.tail_budget, 30000 - p.pinned_tokens - synthetic::summary_tokens(summary) - 100);
    EXPECT_EQ(p.mark(80), 48000u);
    EXPECT_EQ(p.mark(60), 36000u);
}

TEST(FoldPlan, AgesItsCopyAndComposesIntact) {
    const Message addon = user("[输出语言] English");
    const Messages h = {user("one"), calls({"a"}), result("a", std::string(300, 'x')), user("two"), user("three")};
    const auto p = FoldPlan::build(100000, {}, {addon}, h, 0, "s");
    EXPECT_EQ(p.aged, 1u);
    EXPECT_NE(dump(p.messages[2]), dump(h[2]));
    EXPECT_TRUE(p.to_fold().empty());  // all fits the tail
    const FoldOutcome o = p.intact("s");
    EXPECT_EQ(dump(o.messages), dump(p.messages));  // the addon is not in the history: nothing pinned
    EXPECT_EQ(o.summary, "s");
    EXPECT_EQ(o.folded, 0u);
    EXPECT_EQ(o.aged, 1u);
    const auto with_addon = FoldPlan::build(100000, {}, {addon}, {addon, user("q")}, 0, "");
    EXPECT_EQ(dump(with_addon.pinned), dump(Messages{addon}));
}

// The check that spares the plan's copy must answer as the plan itself does,
// at the mark's edge and whether aging would change the history or not.
TEST(FoldPlan, QuietAgreesWithTheFullPlan) {
    const Messages ages = {user("one"), calls({"a"}), result("a", std::string(300, 'x')), user("two"), user("three")};
    const Messages small_result = {user("one"), calls({"a"}), result("a", std::string(200, 'x')), user("two"),
                                   user("three")};
    const Messages recent = {user("one"), calls({"a"}), result("a", std::string(5000, 'x')), user("two")};
    const Messages aged_once = [&] {
        Messages h = ages;
        aging::age_tool_results(h, FoldPlan::kIntactTurns);
        return h;
    }();
    const Message goal = user("[Current Goal]\n" + std::string(4000, 'g'));
    const Messages pinned = {goal, user("q"), user("r")};
    const std::uint64_t limit = 100000;
    const std::uint64_t window = FoldPlan::window_of(limit);
    const Messages* cases[] = {&ages, &small_result, &recent, &aged_once, &pinned};
    for (std::size_t at = 0; at < std::size(cases); ++at) {
        const Messages* h = cases[at];
        Messages copy = *h;
        EXPECT_EQ(aging::would_age(*h, FoldPlan::kIntactTurns),
                  aging::age_tool_results(copy, FoldPlan::kIntactTurns) > 0)
            << at;
        for (const std::string summary : {"", "s"}) {
            for (std::uint64_t percent : {60u, 80u}) {
                const std::uint64_t mark = window * percent / 100;
                const std::uint64_t base = budget::estimate(*h) + synthetic::summary_tokens(summary);
                ASSERT_LT(base, mark);
                // Well within, just at and just over the mark.
                for (std::uint64_t extra : {std::uint64_t{0}, mark - base, mark - base + 1}) {
                    const FoldPlan p = FoldPlan::build(limit, {}, {}, *h, extra, summary);
                    EXPECT_EQ(FoldPlan::quiet(limit, *h, extra, summary, percent),
                              p.aged == 0 && p.tokens <= p.mark(percent))
                        << at << " extra " << extra << " percent " << percent;
                }
            }
        }
    }
}

TEST(Synthetic, SummaryMessageAndRecognition) {
    static_assert(synthetic::kSummaryHeader.size() == 342);
    const Messages list = {user("q")};
    EXPECT_EQ(dump(synthetic::with_summary("", list)), dump(list));
    const Messages with = synthetic::with_summary("abc", list);
    ASSERT_EQ(with.size(), 2u);
    EXPECT_EQ(dump(with[0]), dump(user(std::string(synthetic::kSummaryHeader) + "abc")));
    EXPECT_EQ(synthetic::summary_tokens(""), 0u);
    EXPECT_GE(synthetic::summary_tokens("a"), 1u);
    EXPECT_EQ(synthetic::summary_tokens("abc"), budget::estimate_one(with[0]));

    std::string off_by_one(synthetic::kSummaryHeader);
    off_by_one[1] = 'c';
    kiln_core::UserMessage summary_and_image;
    summary_and_image.content = {kiln_core::UserContent::text(std::string(synthetic::kSummaryHeader) + "s"), image()};
    const std::pair<Message, bool> cases[] = {
        {user("[Current Goal]\n"), true},
        {user("[Current Goal]"), false},
        {summary_and_image, true},
        {user(off_by_one + "s"), false},
        {budget::trim_note(), true},
        {user(std::string(budget::kTrimNote) + "x"), false},
        {user("[输出语言] English"), false},
        {assistant("[Current Goal]\nx"), false},
    };
    for (const auto& [m, synthetic_one] : cases) EXPECT_EQ(synthetic::is_synthetic(m), synthetic_one) << dump(m);
}

}  // namespace
}  // namespace velmora
