// The texts of a fold: the transcript the summary model reads, and the
// mechanical summary used when the model is not available.
#include <gtest/gtest.h>

#include "ai/agent/role_output.hpp"
#include "ai/memory/budget.hpp"
#include "ai/memory/fold_summary.hpp"
#include "ai/memory/synthetic.hpp"
#include "ai/memory_support.hpp"
#include "core/utf8_util.hpp"

namespace velmora {
namespace memory_fold_text_test {

using namespace memtest;

// Repeats a whole string, because std::string(n, c) takes a single byte and the Chinese characters
// used here need three each in UTF-8.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// The trim note without its last byte, which is the form in which it appears in a transcript.
const std::string kNoteTrimmed(budget::kTrimNote.substr(0, budget::kTrimNote.size() - 1));

TEST(FoldTranscript, LabelsAndCuts) {
    kiln_core::UserMessage media;
    // An image and blank text give no transcript line, and neither do hidden reasoning and blank
    // text below. Both messages stand in the history to show that no empty label is left behind.
    media.content = {image(), kiln_core::UserContent::text("  ")};
    kiln_core::AssistantMessage reasoning{std::nullopt, {kiln_core::Reasoning::make("hidden"), AssistantContent::text(" ")}};
    const Messages h = {
        Message::system("system text"),
        user("  " + repeat("问", 700) + "  "),  // user text is never cut
        calls({"a"}, "ls", std::string(" ") + repeat("答", 601)),
        results({result_part("a", {kiln_core::ToolResultContent::text(" " + std::string(100, 'x')),
                                   kiln_core::ToolResultContent::text(std::string(100, 'y')), image(),
                                   kiln_core::ToolResultContent::json(nlohmann::json{{"j", 1}})})}),
        media,
        reasoning,
    };
    EXPECT_EQ(fold_summary::build_transcript(h),
              "[用户] " + repeat("问", 700) + "\n[助手] " + repeat("答", 600) + "...(truncated)\n[工具调用] ls n=a\n[工具结果] " +
                  std::string(100, 'x') + "\n" + std::string(49, 'y') + "...(truncated)");
    // The goal, the summary message and the trim note stay in the transcript.
    EXPECT_EQ(fold_summary::build_transcript({user("[Current Goal]\ng"), synthetic::summary_message("s"), budget::trim_note()}),
              "[用户] [Current Goal]\ng\n[用户] " + std::string(utf8_util::trim(synthetic::kSummaryHeader)) +
                  "\n\ns\n[用户] " + kNoteTrimmed);
    EXPECT_EQ(fold_summary::build_transcript({Message::system("s"), media}), "");
}

TEST(FoldTranscript, KeepsTheNewestSixteenThousandCharacters) {
    Messages h;
    // Each line has 506 or 507 characters with its label; with 39 line breaks that makes 20309.
    // Dropping the oldest 4309 ends 253 characters into the line of message 8, behind its label.
    for (int i = 0; i < 40; ++i) h.push_back(user(std::to_string(i) + repeat("字", 500)));
    const std::string t = fold_summary::build_transcript(h);
    EXPECT_EQ(char_count(t), 16000u);
    EXPECT_TRUE(t.ends_with("39" + repeat("字", 500)));
    // The cut falls inside a line: the oldest kept line has lost its label.
    EXPECT_FALSE(t.starts_with("[用户]"));
}

TEST(MechanicalSummary, HeadingBudgetsAndSkippedLines) {
    const std::string heading(fold_summary::kMechanicalHeading);
    EXPECT_EQ(char_count(heading), 22u);
    // Nothing to excerpt.
    EXPECT_EQ(fold_summary::mechanical_summary("", {Message::system("s"), result("a")}), heading + "\n");
    EXPECT_EQ(fold_summary::mechanical_summary("  prev  ", {}), "prev\n\n" + heading + "\n");
    const Messages h = {
        user("[Current Goal]\ngoal"), synthetic::summary_message("old"), budget::trim_note(),
        user("  " + std::string(250, 'u')),
        calls({"a", "b"}, "ls", " " + std::string(200, 'a')),
        kiln_core::AssistantMessage{std::nullopt, {AssistantContent::tool_call("c", "read", nlohmann::json{{"path", std::string(100, 'p')}})}},
    };
    EXPECT_EQ(fold_summary::mechanical_summary("", h),
              heading + "\n- 用户: " + std::string(200, 'u') + "...(truncated)\n- 助手: " + std::string(160, 'a') +
                  "...(truncated)\n- 调用: ls n=a; ls n=b\n- 调用: read path=" + std::string(70, 'p') + "...(truncated)");
    // The previous summary is cut at 1800; the newest excerpts fill the rest of 3000.
    Messages many;
    for (int i = 0; i < 100; ++i) many.push_back(user(std::to_string(i) + ":" + std::string(50, 'm')));
    const std::string s = fold_summary::mechanical_summary(std::string(2000, 'P'), many);
    const std::string prev = std::string(1800, 'P') + "...(truncated)";
    ASSERT_TRUE(s.starts_with(prev + "\n\n" + heading + "\n"));
    const std::string excerpts = s.substr(prev.size() + 2 + heading.size() + 1);
    // The previous summary is 1800 characters and a marker of 14, so 3000 - 1814 - 24 = 1162
    // remain. The 24 equals the heading's 22 and the two line breaks before it; the break after
    // the heading is not counted. At 60 per line that holds messages 81 to 99 and the end of 80.
    EXPECT_EQ(char_count(excerpts), 3000 - char_count(prev) - 24);
    EXPECT_TRUE(excerpts.ends_with("- 用户: 99:" + std::string(50, 'm')));
}

}  // namespace
}  // namespace velmora
