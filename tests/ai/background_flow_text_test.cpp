// The texts the background flows build on their own: the alert scene's
// parts (times ago, samples, labels, profile) and a plan task's message.
#include <gtest/gtest.h>

#include "ai/flow/flow_alert_handle.hpp"
#include "ai/flow/flow_plan_task.hpp"
#include "ai/flow/os_label.hpp"

namespace velmora {
namespace background_flow_text_test {

using Sample = entity::job_indicator_alert::JobIndicatorValue;

// Each row is an age in milliseconds. The rows come in pairs one millisecond apart around a change
// of unit: 3'599'999 still reads as 59 minutes and 3'600'000 as 1 hour. The row with -5'000 puts
// the moment after now, and the result must be clamped to 0 seconds instead of showing a negative
// age.
TEST(AlertSceneText, AgoRoundsDownAtEachUnitAndCountsTheFutureAsNow) {
    constexpr std::int64_t now = 10'000'000'000;
    struct Case {
        std::int64_t back;
        const char* text;
    } cases[] = {
        {0, "0 秒前"},           {999, "0 秒前"},          {59'999, "59 秒前"},      {60'000, "1 分钟前"},
        {3'599'999, "59 分钟前"}, {3'600'000, "1 小时前"}, {86'399'999, "23 小时前"}, {86'400'000, "1 天前"},
        {-5'000, "0 秒前"},
    };
    for (const auto& c : cases) EXPECT_EQ(FlowAlertHandle::ago(now - c.back, now), c.text) << c.back;
}

TEST(AlertSceneText, SamplesShowTheNewestTwelveOldestFirstWithMissingValuesAndErrors) {
    constexpr std::int64_t now = 1'000'000;
    EXPECT_EQ(FlowAlertHandle::format_samples({}, now), "（内存里还没有历史样本）");

    std::vector<Sample> samples;
    // Sample i is 30 - i seconds old, so the newest twelve are indexes 18 to 29, shown as 12
    // seconds back down to 1.
    for (int i = 0; i < 30; ++i) {
        Sample s;
        s.success = true;
        s.updated_at = now - (30 - i) * 1000;  // 30 s back ... 1 s back
        s.value = std::to_string(i);
        samples.push_back(s);
    }
    // The three altered samples all fall inside the shown twelve. Index 20 has neither value nor
    // error, index 25 keeps its value beside an error, and index 29 has an error that is present
    // but empty. The last one still prints the error note although its success flag stays true, so
    // the presence of an error decides, not the flag.
    samples[20].value.reset();
    samples[25].error = "timeout";
    samples[25].success = false;
    samples[29].value.reset();
    samples[29].error = "";
    const std::string expected =
        "12 秒前：18\n11 秒前：19\n10 秒前：无值\n9 秒前：21\n8 秒前：22\n7 秒前：23\n6 秒前：24\n"
        "5 秒前：25（采集出错：timeout）\n4 秒前：26\n3 秒前：27\n2 秒前：28\n1 秒前：无值（采集出错：）";
    EXPECT_EQ(FlowAlertHandle::format_samples(samples, now), expected);

    // The two oldest samples remain. Fewer than twelve are shown in full, and their ages still
    // count from now.
    samples.resize(2);
    EXPECT_EQ(FlowAlertHandle::format_samples(samples, now), "30 秒前：0\n29 秒前：1");
}

TEST(AlertSceneText, LabelsOfCodesOutsideTheirTablesSayUnknown) {
    // The views copy no text, so the label functions must return text that outlives this
    // initialiser.
    struct Case {
        std::string_view got, expected;
    } cases[] = {
        {FlowAlertHandle::op_label(0), "未知条件"},        {FlowAlertHandle::op_label(1), "大于"},
        {FlowAlertHandle::op_label(5), "等于"},            {FlowAlertHandle::op_label(6), "未知条件"},
        {FlowAlertHandle::parser_label(0), "未知解析方式"}, {FlowAlertHandle::parser_label(3), "JSONPath 提取"},
        {FlowAlertHandle::protocol_label(3), "ICMP 探测"},  {FlowAlertHandle::protocol_label(4), "未知方式"},
        {FlowAlertHandle::protocol_label(6), "未知方式"},   {os_label(101), "Ubuntu Linux"},
        {os_label(602), "华为 VRP"},                        {os_label(699), "网络设备（通用 CLI）"},
        {os_label(0), "未识别"},                            {os_label(100), "未识别"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(AlertSceneText, AProfileIsTrimmedAndABlankOneGivesTheNoProfileText) {
    const std::string none = "（这台设备还没有档案，跑一次指标探索后会自动沉淀）";
    EXPECT_EQ(FlowAlertHandle::profile_text(std::nullopt), none);
    // Only blanks count as no profile at all. Trimming touches the ends alone, as the space inside
    // "web host" shows.
    EXPECT_EQ(FlowAlertHandle::profile_text(" \n\t"), none);
    EXPECT_EQ(FlowAlertHandle::profile_text("  web host\n"), "web host");
}

TEST(AlertSceneText, OnlyRepairModeAllowsRepairs) {
    EXPECT_TRUE(FlowAlertHandle::authorisation_text(1).starts_with("[本次授权] 仅分析。"));
    EXPECT_TRUE(FlowAlertHandle::authorisation_text(1).ends_with("交给运维执行。\n"));
    const auto repair = FlowAlertHandle::authorisation_text(2);
    EXPECT_TRUE(repair.starts_with("[本次授权] 允许修复。"));
    // The searched text spans the end of one section and the heading of the next, which pins the
    // blank line between them.
    EXPECT_NE(repair.find("释放被占满的日志目录。\n\n不允许的动作"), std::string_view::npos);
    EXPECT_TRUE(repair.ends_with("直接写进建议。\n"));
}

TEST(PlanTaskMessage, AWorkspaceParagraphFollowsTheUntouchedPromptOnlyForANonBlankDirectory) {
    entity::ai_plan_task::Model task;
    // The outer blanks and the line break must reach the message unchanged. Only the directory is
    // trimmed.
    task.prompt = "  check disks \n";
    const std::string paragraph =
        "[Workspace]This task's workspace directory is /srv/out. Write all task outputs "
        "(reports/documents/spreadsheets) into that directory. Create the directory if it does not exist.";
    struct Case {
        std::optional<std::string> dir;
        std::string expected;
    } cases[] = {
        {std::nullopt, task.prompt},
        {"   ", task.prompt},
        {"", task.prompt},
        {"  /srv/out  ", task.prompt + "\n\n" + paragraph},
        {"/srv/out", task.prompt + "\n\n" + paragraph},
    };
    for (const auto& c : cases) {
        task.workspace_dir = c.dir;
        EXPECT_EQ(FlowPlanTask::build_message(task), c.expected) << c.dir.value_or("(none)");
    }
}

}  // namespace
}  // namespace velmora
