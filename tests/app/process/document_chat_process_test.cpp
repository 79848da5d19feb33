// The document tools in one chat turn of the real program: the model finds
// each deferred tool, writes a workbook, a Word file and a PDF in the silent
// mode and reads each back, with real pandoc and weasyprint; a bad path fails
// its call alone.
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "agent_process.hpp"
#include "../../ai/picture_fixture.hpp"

namespace velmora::test {
namespace document_chat_process_test {

class DocumentChat : public AgentProcess {};

// The model's answers are all queued before the turn starts. The checks then read the tool results
// out of the last main request, looked up by the call ids given here.
TEST_F(DocumentChat, WrittenDocumentsAreReadBackInOneTurn) {
    ASSERT_NO_FATAL_FAILURE(start());
    const fs::path out = root / "out";
    const std::string xlsx = (out / "t.xlsx").string(), docx = (out / "r.docx").string(), pdf = (out / "r.pdf").string();
    // The integer 2 is deliberate input for the read-back, which is expected to return it as 2.0,
    // while 1.5 stays as it is.
    const json rows = json::array({json::array({"name", "ratio"}), json::array({"x", 1.5}), json::array({"y", 2})});
    const json sheets = json::array({{{"name", "T"}, {"rows", rows}}});
    std::vector<Transcript> turns;
    // Queues a search for the named tool ahead of its first use. The order of push_back calls is
    // the order of the scripted turn.
    auto find = [&](const std::string& name) {
        turns.push_back(tool_call_answer("tool_search", {{"query", name}}, "find_" + name));
    };
    find("xlsx_write");
    turns.push_back(tool_call_answer("xlsx_write", {{"path", xlsx}, {"sheets", sheets}}, "c_xw"));
    find("xlsx_read");
    turns.push_back(tool_call_answer("xlsx_read", {{"path", xlsx}}, "c_xr"));
    // The relative path sits in the middle of the script, so the Word and PDF calls after it show
    // that the turn goes on past a failed call.
    turns.push_back(tool_call_answer("xlsx_read", {{"path", "t.xlsx"}}, "c_bad"));
    find("docx_write");
    turns.push_back(tool_call_answer("docx_write", {{"path", docx}, {"markdown", "# 报告\n\n正文 alpha\n"}}, "c_dw"));
    find("docx_read");
    turns.push_back(tool_call_answer("docx_read", {{"path", docx}}, "c_dr"));
    find("pdf_write");
    turns.push_back(tool_call_answer("pdf_write", {{"path", pdf}, {"markdown", "# 报告\n\nbeta words, enough of them for a text layer\n"}}, "c_pw"));
    find("pdf_read");
    turns.push_back(tool_call_answer("pdf_read", {{"path", pdf}}, "c_pr"));
    // A plain text answer with no tool call closes the script.
    turns.push_back(streamed_answer({"done"}));
    // The macro is needed because a fatal assertion inside a helper returns only from that helper.
    // The queue is moved away here, so find must not be called afterwards.
    ASSERT_NO_FATAL_FAILURE(run_silent(std::move(turns), "write and read documents", 240s));

    const auto mains = main_requests();
    ASSERT_FALSE(mains.empty());
    const auto results = tool_results(mains.back().body);
    auto result = [&](const std::string& id) {
        const auto it = results.find(id);
        return it == results.end() ? std::string("<none>") : it->second;
    };
    EXPECT_EQ(result("c_xw"), "wrote 1 sheet(s) to " + xlsx);
    const std::string derived = (data / "derived").string();
    const std::string xr = result("c_xr");
    // Only the directory is fixed, not the file name below it; the JSON at the end is compared
    // exactly. total_rows is 3 because the header row counts too.
    EXPECT_TRUE(xr.starts_with("[全文已保存 · Excel 文本] " + derived + "/")) << xr;
    EXPECT_TRUE(xr.ends_with(R"({"offset":0,"rows":[["name","ratio"],["x",1.5],["y",2.0]],"sheet":"T","sheet_names":["T"],"total_rows":3})"))
        << xr;
    EXPECT_EQ(result("c_bad"), "the tool failed: path must be absolute: t.xlsx");
    // The comparison stops at the opening bracket, leaving the details after the path free to
    // vary.
    EXPECT_TRUE(result("c_dw").starts_with("[docx_write] 已写入 " + docx + " (")) << result("c_dw");
    EXPECT_NE(result("c_dr").find("# 报告"), std::string::npos) << result("c_dr");
    EXPECT_TRUE(result("c_pw").starts_with("[pdf_write] 已写入 " + pdf + " (")) << result("c_pw");
    // The page marker and the body text are checked apart, so a PDF that yields pages but no text
    // still fails.
    EXPECT_NE(result("c_pr").find("--- page 1 ---"), std::string::npos) << result("c_pr");
    EXPECT_NE(result("c_pr").find("beta words"), std::string::npos) << result("c_pr");
    EXPECT_TRUE(wait_log("[ai] 文档全文已落盘 kind=Xlsx path=" + xlsx)) << log();

    // Each finished call reached the chat's room with its result.
    std::map<std::string, std::string> done;
    // The map is keyed by tool, not by call, so a later event replaces an earlier one. xlsx_read
    // runs twice in this turn; the two entries checked below belong to tools called once.
    for (auto& e : events_of(69)) done[row_of(e)["context"]["toolId"]] = row_of(e)["context"]["result"];
    EXPECT_EQ(done["xlsx_write"], "wrote 1 sheet(s) to " + xlsx);
    EXPECT_NE(done["docx_read"].find("# 报告"), std::string::npos) << done["docx_read"];
}

// Pandoc reads a sized image back as an HTML tag: the read-back counts it
// beside the plain one.
TEST_F(DocumentChat, TheWordReadBackCountsSizedImages) {
    ASSERT_NO_FATAL_FAILURE(start());
    const fs::path out = root / "out";
    // An ofstream creates no directories, so this must come before the picture and the Markdown
    // source are written.
    fs::create_directories(out);
    const std::string png = (out / "p.png").string();
    std::ofstream(png, std::ios::binary) << make_png(PngSpec{});
    const std::string source = (out / "s.md").string();
    // Both references use the same picture and differ only in the width attribute. A count of
    // plain Markdown images alone would give 1 instead of 2.
    std::ofstream(source) << "# 图\n\n![sized](" << png << "){width=2cm}\n\n![plain](" << png << ")\n";
    const std::string docx = (out / "i.docx").string();
    // No docx_read is scripted: the counts are expected in the result of docx_write itself.
    keyed({tool_call_answer("tool_search", {{"query", "docx_write"}}, "find"),
           tool_call_answer("docx_write", {{"path", docx}, {"source", source}}, "c_dw"), streamed_answer({"done"})});
    json message = chat_message("write a document with pictures");
    message["confirmMode"] = 2;
    send(60, message);
    // The requests are inspected only after this event has arrived, and a timeout ends the test
    // with the log.
    ASSERT_TRUE(wait_event(63, 1, 120s)) << log();
    const auto results = tool_results(main_requests().back().body);
    // Guards the at() calls below, which would throw on a missing id.
    ASSERT_TRUE(results.count("c_dw")) << log();
    // One heading, no table and two pictures match the source above; the figure for the body text
    // is left open.
    EXPECT_NE(results.at("c_dw").find("\n[回读] 1 个标题, 0 个表格, 2 张图, 正文 "), std::string::npos) << results.at("c_dw");
}

}  // namespace
}  // namespace velmora::test
