// Chat items as the text lines agents read (by scope and by page), the slim
// history of the short runs, and the repair of call and result pairing.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/memory/chat_item_format.hpp"
#include "ai/memory/history_slim.hpp"
#include "ai/memory/tool_history.hpp"
#include "ai/memory_support.hpp"

namespace velmora {
namespace chat_history_test {

using namespace memtest;
using njson = nlohmann::json;
using Item = entity::ai_chat_item::Model;

// Sets only the type and the context; the other fields keep their defaults, so the formatter has
// to work from these two.
Item item(std::int16_t type, njson context) {
    Item i;
    i.type = type;
    i.context = std::move(context);
    return i;
}
// Type 65 carries its text under "message" and renders as [USER]; type 69 carries "toolId" and
// "result" and renders as [TOOL_RESULT].
Item user_item(const std::string& text) { return item(65, {{"message", text}}); }
Item result_item(const std::string& tool, const std::string& text) { return item(69, {{"toolId", tool}, {"result", text}}); }

std::optional<std::string> line(const Item& i) { return format_line(i, 800); }

TEST(ChatItemFormat, LinesByItemType) {
    // One character over the budget of 800 that line() passes, so the cut must leave exactly 800
    // characters and the mark.
    const std::string long_ai(801, 'a');
    const std::string long_user(1000, 'u');
    // No line at all comes from blank text, a message that is not a string, a context that is not
    // an object, or type 66. A tool call without a name is still shown, as unknown. Missing or
    // empty arguments add nothing after the tool name, but an explicit null is printed. A result
    // item without a result keeps the space after the tool name.
    const std::pair<Item, std::optional<std::string>> cases[] = {
        {user_item("  hi  "), "[USER] hi"},
        {user_item(" \n "), std::nullopt},
        {user_item(long_user), "[USER] " + long_user},  // users are cut at twice the budget
        {item(65, {{"message", 3}}), std::nullopt},
        {item(71, {{"delta", long_ai}}), "[ASSISTANT] " + std::string(800, 'a') + "...(truncated)"},
        {item(68, njson::object()), "[TOOL_CALL] unknown"},
        {item(68, {{"toolId", "ls"}, {"args", nullptr}}), "[TOOL_CALL] ls null"},
        {item(68, {{"toolId", " ls "}, {"args", njson::object()}}), "[TOOL_CALL] ls"},
        {item(68, {{"toolId", "ls"}, {"args", {{"path", "/"}}}}), "[TOOL_CALL] ls path=/"},
        {item(69, {{"toolId", "ls"}}), "[TOOL_RESULT] ls "},
        {result_item("ls", " a b "), "[TOOL_RESULT] ls a b"},
        {item(66, {{"delta", "x"}}), std::nullopt},
        {item(71, "not an object"), std::nullopt},
    };
    for (const auto& [i, expected] : cases) EXPECT_EQ(line(i), expected) << i.context.dump();
}

TEST(ChatItemFormat, ToolArguments) {
    // Arguments come out in key order, because a default nlohmann object is sorted: count goes
    // before path. Null values, blank strings and the internal call id are left out, and string
    // values are trimmed.
    EXPECT_EQ(format_tool_args({{"path", "  /tmp  "}, {"__internal_call_id", "c1"}, {"mode", nullptr}, {"count", 3}}),
              "count=3 path=/tmp");
    EXPECT_EQ(format_tool_args({{"b", {1, 2}}, {"a", {{"x", "y"}}}, {"c", "  "}}), R"(a={"x":"y"} b=[1,2])");
    // Arguments that are not an object are written as plain JSON, so a string keeps its quotes.
    EXPECT_EQ(format_tool_args("text"), "\"text\"");
    EXPECT_EQ(format_tool_args(nullptr), "null");
    // The cut counts the key as well: "k=" and 398 characters make 400.
    const std::string cut = format_tool_args({{"k", std::string(500, 'x')}});
    EXPECT_EQ(cut, "k=" + std::string(398, 'x') + "...(truncated)");
}

TEST(ChatItemFormat, ScopeNames) {
    // Names are trimmed and compared without regard to case. Several spellings lead to one scope,
    // and an empty name means the user scope.
    const std::pair<const char*, ChatHistoryScope::Value> cases[] = {
        {" Recent_AI ", ChatHistoryScope::RecentAi}, {"ai", ChatHistoryScope::RecentAi}, {"ALL", ChatHistoryScope::All},
        {"keyword", ChatHistoryScope::Search},       {"search", ChatHistoryScope::Search}, {"history", ChatHistoryScope::User},
        {"", ChatHistoryScope::User},                {"user", ChatHistoryScope::User},
    };
    for (auto [text, scope] : cases) EXPECT_EQ(ChatHistoryScope::parse(text), scope) << text;
}

// Question i sits at index 2i and its result at 2i + 1. Each item gives one line, so the list is
// also 20 lines long for the paging test.
std::vector<Item> ten_and_ten() {
    std::vector<Item> items;
    for (int i = 0; i < 10; ++i) {
        items.push_back(user_item("question " + std::to_string(i)));
        items.push_back(result_item("ls", "result " + std::to_string(i)));
    }
    return items;
}

TEST(ChatHistory, UserRecentAiAndAllScopes) {
    const auto items = ten_and_ten();
    EXPECT_EQ(render_chat_history(items, ChatHistoryScope::User, 2, std::nullopt),
              "[chat_history] scope=User count=2\n[USER] question 8\n[USER] question 9");
    EXPECT_EQ(render_chat_history(items, ChatHistoryScope::RecentAi, 1, std::nullopt),
              "[chat_history] scope=RecentAi count=1\n[TOOL_RESULT] ls result 9");
    // The limit of 2 applies to the user lines, while the agent part shows five. The count of 8 is
    // 2 + 1 + 5, because the separator line is counted too.
    EXPECT_EQ(render_chat_history(items, ChatHistoryScope::All, 2, std::nullopt),
              "[chat_history] scope=All count=8\n[USER] question 8\n[USER] question 9\n--- recent ai ---\n"
              "[TOOL_RESULT] ls result 5\n[TOOL_RESULT] ls result 6\n[TOOL_RESULT] ls result 7\n"
              "[TOOL_RESULT] ls result 8\n[TOOL_RESULT] ls result 9");
    // The keyword filters whole lines, prefixes included, without regard to ASCII case.
    EXPECT_EQ(render_chat_history(items, ChatHistoryScope::User, 5, " QUESTION 3 "),
              "[chat_history] scope=User count=1\n[USER] question 3");
    // Agent lines never carry the [USER] prefix, so this filter leaves nothing, and an empty
    // result has its own text instead of a count of 0.
    EXPECT_EQ(render_chat_history(items, ChatHistoryScope::RecentAi, 5, "[user]"), "[chat_history] (empty)");
    EXPECT_EQ(render_chat_history({}, ChatHistoryScope::All, 0, std::nullopt), "[chat_history] (empty)");
    // A limit of 0 still shows the newest user line in the scope All.
    EXPECT_EQ(render_chat_history({user_item("only")}, ChatHistoryScope::All, 0, std::nullopt),
              "[chat_history] scope=All count=1\n[USER] only");
}

TEST(ChatHistory, SearchScope) {
    std::vector<Item> items;
    // Twelve filler lines, three of them replaced below. The distances between indexes 2, 5 and 11
    // decide which context windows meet.
    for (int i = 0; i < 12; ++i) items.push_back(user_item("line " + std::to_string(i)));
    items[2] = user_item("alpha beta");
    items[5] = user_item("alpha");
    items[11] = user_item("beta");
    // The items are captured by reference, so the change to items[2] further down is seen by the
    // later search.
    auto search = [&](std::optional<std::string> q, std::size_t limit = 10) {
        return render_chat_history(items, ChatHistoryScope::Search, limit, q);
    };
    // A missing keyword and a blank one both ask for a keyword, which is kept apart from a search
    // that found nothing.
    EXPECT_EQ(search(std::nullopt), "[chat_history] scope=search requires a query keyword");
    EXPECT_EQ(search("  "), "[chat_history] scope=search requires a query keyword");
    EXPECT_EQ(search("nothing"), "[chat_history] (empty)");
    // Both terms in one line: that line with two lines on each side.
    EXPECT_EQ(search("Alpha BETA"),
              "[chat_history] scope=Search count=5\n[USER] line 0\n[USER] line 1\n[USER] alpha beta\n[USER] line 3\n"
              "[USER] line 4");
    // Hits 3 apart run together; 6 apart get a gap mark.
    EXPECT_EQ(search("alpha"),
              "[chat_history] scope=Search count=8\n[USER] line 0\n[USER] line 1\n[USER] alpha beta\n[USER] line 3\n"
              "[USER] line 4\n[USER] alpha\n[USER] line 6\n[USER] line 7");
    // The window of hit 2 is 0-4 and that of hit 11 is 9-11, clipped at the end of the list. The
    // count of 9 is 5 + 3 and the gap mark.
    EXPECT_EQ(search("beta", 2),
              "[chat_history] scope=Search count=9\n[USER] line 0\n[USER] line 1\n[USER] alpha beta\n[USER] line 3\n"
              "[USER] line 4\n---\n[USER] line 9\n[USER] line 10\n[USER] beta");
    // No line holds both: lines with either term; the limit keeps the newest hits.
    items[2] = user_item("gamma");
    // Index 2 now holds only gamma and index 11 only beta, so the search falls back to either
    // term. With a limit of 1 just hit 11 stays, with its window 9-11.
    EXPECT_EQ(search("beta gamma", 1),
              "[chat_history] scope=Search count=3\n[USER] line 9\n[USER] line 10\n[USER] beta");
}

TEST(ChatHistory, Pages) {
    const auto items = ten_and_ten();
    // The offset counts from zero and the shown line numbers from one: offset 0 with 2 lines reads
    // 1-2, and the next page starts at offset 2.
    EXPECT_EQ(render_chat_history_page(items, 0, 2),
              "[chat_history] showing lines 1-2 of 20 (chronological; pass offset=2 for the next page)\n"
              "[USER] question 0\n[TOOL_RESULT] ls result 0");
    // The page is clipped to the one line left. The header still offers offset 20, which the next
    // check shows to be answered with a message instead of lines.
    EXPECT_EQ(render_chat_history_page(items, 19, 5),
              "[chat_history] showing lines 20-20 of 20 (chronological; pass offset=20 for the next page)\n"
              "[TOOL_RESULT] ls result 9");
    EXPECT_EQ(render_chat_history_page(items, 20, 5), "[chat_history] offset 20 is beyond the end: total 20 lines");
    EXPECT_EQ(render_chat_history_page(items, ~std::size_t{0}, ~std::size_t{0}),
              fmt::format("[chat_history] offset {} is beyond the end: total 20 lines", ~std::size_t{0}));
    // Adding 18 to the largest size_t would wrap round to 17, so the end of the page must be found
    // without that overflow. The 40 characters compared are the header up to the total.
    EXPECT_EQ(render_chat_history_page(items, 18, ~std::size_t{0}).substr(0, 40), "[chat_history] showing lines 19-20 of 20");
}

TEST(ChatHistory, IntentPrefix) {
    // The goal is trimmed, and a blank one counts as none. The message itself stays as typed,
    // leading space included.
    EXPECT_EQ(intent_prefix("do x", std::string(" ship ")), "[Current Goal]\nship\n\n[用户]\ndo x\n\n");
    EXPECT_EQ(intent_prefix(" do x", std::string("  ")), "[用户]\n do x\n\n");
    EXPECT_EQ(intent_prefix("do x", std::nullopt), "[用户]\ndo x\n\n");
}

TEST(HistorySlim, DropsToolTrafficAndKeepsTheNewest) {
    // A user message that mixes text, a tool result and an image loses only the result.
    kiln_core::UserMessage mixed;
    mixed.content = {kiln_core::UserContent::text("see"), text_result("a", "r"), image()};
    kiln_core::UserMessage mixed_slim;
    mixed_slim.content = {kiln_core::UserContent::text("see"), image()};
    // The call goes while the text and the message id m1 stay.
    kiln_core::AssistantMessage said{std::string("m1"), {AssistantContent::text("t"),
                                                          AssistantContent::tool_call("b", "ls", nlohmann::json::object())}};
    kiln_core::AssistantMessage said_slim{std::string("m1"), {AssistantContent::text("t")}};
    // Five messages become three: those made only of calls or only of results vanish instead of
    // staying behind empty. The limit of 12 plays no part here.
    const Messages h = {Message::system("sys"), calls({"a"}), result("a"), mixed, said};
    EXPECT_EQ(dump(slim_history(h, 12)), dump(Messages{Message::system("sys"), mixed_slim, said_slim}));
    Messages many;
    for (int i = 0; i < 20; ++i) many.push_back(user(std::to_string(i)));
    // Of the messages 0 to 19 the last twelve remain, so the first one kept is 8.
    const Messages kept = slim_history(many, 12);
    ASSERT_EQ(kept.size(), 12u);
    EXPECT_EQ(dump(kept.front()), dump(user("8")));
}

TEST(ToolHistory, ResultsSurviveOnlyRightAfterTheirAnsweredCall) {
    const Message text_and_calls = calls({"a", "b"}, "ls", "thinking");
    // An answer and further text in one user message. When its call is answered, this message is
    // kept whole.
    kiln_core::UserMessage result_and_text;
    result_and_text.content = {text_result("a", "ok"), kiln_core::UserContent::text("more")};
    struct Case {
        const char* what;
        Messages in;
        Messages out;
    };
    // A call message keeps its calls only if every one of them is answered by the user messages
    // straight after it. With a and b called and only a answered, both calls and the result of a
    // go, and just the text "thinking" is left. Answers may be spread over consecutive messages,
    // but text in between ends the search. Results that belong to no kept call are dropped, even
    // when they repeat an id already answered.
    const Case cases[] = {
        {"all answered", {text_and_calls, results({text_result("a", "1"), text_result("b", "2")})},
         {text_and_calls, results({text_result("a", "1"), text_result("b", "2")})}},
        {"one unanswered", {text_and_calls, result("a")}, {assistant("thinking")}},
        {"call alone", {calls({"a"})}, {}},
        {"result at the start", {result("x"), user("q")}, {user("q")}},
        {"stray result after the answer", {calls({"a"}), result("a"), result("b")}, {calls({"a"}), result("a")}},
        {"answer with text ends the look-ahead", {calls({"a"}), result_and_text, result("a")},
         {calls({"a"}), result_and_text}},
        {"text first leaves the call unanswered", {calls({"a"}), user("hi"), result("a")}, {user("hi")}},
        {"answers split over messages", {calls({"a", "b"}), result("a"), result("b")},
         {calls({"a", "b"}), result("a"), result("b")}},
        {"no tool parts", {Message::system("s"), user("q"), assistant("a")}, {Message::system("s"), user("q"), assistant("a")}},
    };
    for (const auto& c : cases) EXPECT_EQ(dump(sanitize_tool_history(c.in)), dump(c.out)) << c.what;
}

}  // namespace
}  // namespace velmora
