// The texts the application data tools make without any service: a skill's
// line windows, the recipients of a mail and the launch line of an MCP
// server as the approval gate sees it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/tools/records/tool_mail_send.hpp"
#include "ai/tools/records/tool_mcp_create.hpp"
#include "ai/tools/records/tool_skill_list.hpp"
#include "core/ai_tool_error.hpp"

namespace velmora::test {
namespace app_data_text_test {

// Puts a thrown AiToolError into the returned string, so one expected column can hold a window or
// a refusal; an exception of another type still escapes and fails the test.
std::string window(std::string_view text, std::optional<std::int64_t> offset, std::optional<std::uint64_t> limit) {
    try {
        return ToolSkillList::page_skill_content(text, offset, limit);
    } catch (const AiToolError& e) {
        return "error: " + e.display();
    }
}

TEST(SkillContent, WindowsOfLinesWithTheirNote) {
    // Only the first line ends in CRLF. A window comes back joined with bare LF and without the
    // final newline, while the call with neither offset nor limit returns these bytes untouched.
    const std::string five = "l1\r\nl2\nl3\nl4\nl5\n";
    struct Case {
        std::optional<std::int64_t> offset;
        std::optional<std::uint64_t> limit;
        std::string want;
    };
    const std::vector<Case> cases = {
        {2, 2, "l2\nl3\n\u2026 truncated, showing lines 2-3 of 5"},
        {-2, std::nullopt, "l4\nl5"},
        {5, std::nullopt, "l5"},
        {6, std::nullopt, "error: offset past end of skill content, total lines=5"},
        {-10, std::nullopt, "l1\nl2\nl3\nl4\nl5"},
        {0, std::nullopt, "l1\nl2\nl3\nl4\nl5"},
        {std::nullopt, 0, "\n\u2026 truncated, showing lines 1-0 of 5"},
        {std::nullopt, 9999, "l1\nl2\nl3\nl4\nl5"},
        {INT64_MIN, 1, "l1\n\u2026 truncated, showing lines 1-1 of 5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(window(five, c.offset, c.limit), c.want)
            << (c.offset ? std::to_string(*c.offset) : "-") << " " << (c.limit ? std::to_string(*c.limit) : "-");
    }
    EXPECT_EQ(window(five, std::nullopt, std::nullopt), five) << "short and no window asked: whole";
    // Empty content wins over the range check: offset 7 gives no error here.
    EXPECT_EQ(window("", 7, 0), "");

    // Long contents: whole while the estimate stays within 10000 tokens, else the first 1000 lines.
    std::string small, big;
    for (int i = 0; i < 3000; ++i) small += "x\n";
    for (int i = 0; i < 3000; ++i) big += "word word word word word word word word word word word word " + std::to_string(i) + "\n";
    EXPECT_EQ(window(small, std::nullopt, std::nullopt), small);
    const auto cut = window(big, std::nullopt, std::nullopt);
    EXPECT_TRUE(cut.ends_with("\n\u2026 truncated, showing lines 1-1000 of 3000")) << cut.substr(cut.size() - 80);
    // The counter starts at 0, so the 1000th line ends in 999 and the first line left out ends in
    // 1000.
    EXPECT_EQ(cut.find(" 1000\n"), std::string::npos);
    EXPECT_NE(cut.find(" 999\n"), std::string::npos);
}

TEST(MailRecipients, TrimmedInOrderAndTheFirstFaultNamed) {
    auto parse = [](std::vector<std::string> to) -> std::string {
        try {
            std::string out;
            for (const auto& a : ToolMailSend::parse_to(to)) out += (out.empty() ? "" : ",") + a;
            return out;
        } catch (const AiToolError& e) {
            return "error: " + e.display();
        }
    };
    std::vector<std::string> twenty;
    for (int i = 0; i < 20; ++i) twenty.push_back("u" + std::to_string(i) + "@x.io");
    std::string joined;
    for (const auto& a : twenty) joined += (joined.empty() ? "" : ",") + a;
    EXPECT_EQ(parse(twenty), joined) << "twenty are allowed";
    // Only the ends are trimmed. Letter case keeps two addresses apart, and an inner tab or a
    // second @ passes.
    EXPECT_EQ(parse({" a@x.io ", "A@x.io", "a@b@c.io", "a\t@x.io"}), "a@x.io,A@x.io,a@b@c.io,a\t@x.io");
    EXPECT_EQ(parse({"a@x.io", "a@x.io"}), "error: duplicate email: a@x.io");
    EXPECT_EQ(ToolMailSend::parse_text("  hi \n", "subject"), "hi");
    EXPECT_THROW(ToolMailSend::parse_text(" \t", "subject"), AiToolError);
}

TEST(McpLaunchLine, TheCommandAndItsArgumentsAsAShellReadsThem) {
    struct Case {
        std::string command;
        std::optional<std::string> args;
        std::string want;
    };
    // Arguments that are not a JSON array of strings are dropped and the command stands alone. An
    // argument is quoted when a shell would split or expand it, or when it is empty. An inner
    // quote closes the string, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
    const std::vector<Case> cases = {
        {"npx", R"(["-y","@x/y"])", "npx -y @x/y"},
        {" node ", R"(["/srv/a b.mjs","it's","","ok=1"])", R"(node '/srv/a b.mjs' 'it'\''s' '' ok=1)"},
        {"uvx", std::nullopt, "uvx"},
        {"uvx", "not json", "uvx"},
        {"uvx", "[1]", "uvx"},
        {"uvx", R"({"a":"b"})", "uvx"},
        {"run", R"(["a;rm -rf /","$HOME"])", "run 'a;rm -rf /' '$HOME'"},
    };
    for (const auto& c : cases) EXPECT_EQ(mcp_change::launch_line(c.command, c.args), c.want) << c.want;
}

}  // namespace
}  // namespace velmora::test
