// "xlsx_write" through the real approval gate and path locks: what openpyxl
// and the npm xlsx package read back from the written workbook, the checks
// and the writer's refusals (each leaving an old target as it was), and two
// calls on one path.
#include <fmt/format.h>

#include "ai/pdf_fixture.hpp"
#include "ai/tool_support.hpp"
#include "ai/tools/documents/tool_xlsx_write.hpp"
#include "ai/tools/tool_manager.hpp"
#include "approval_fixture.hpp"
#include "support/mcp_peer.hpp"

namespace velmora::test {
namespace xlsx_write_test {

using json = nlohmann::json;
namespace ka = kiln_agent;
namespace kc = kiln_core;

// What one finished call left behind. A failed call fills both fields: error holds the bare
// message, and text holds the answer meant for the model, which the refusal cases expect to be
// "the tool failed: " followed by that message.
struct Reply {
    std::optional<std::string> error;
    std::string text;
};

// Runs the tool the way an agent run would. launch() starts a call and returns at once, so a test
// can answer the gate's question or hold a lock while the call is pending; write() is the blocking
// form for tests that need no question. python() then reads the workbook back with a reader
// independent of the writer.
class XlsxWriteTool : public ApprovalGate {
protected:
    void SetUp() override {
        ApprovalGate::SetUp();
        // A skip or fatal failure in the base SetUp() only returns from that function, so it has
        // to be checked here before anything builds on what the base prepared.
        if (IsSkipped() || HasFatalFailure()) return;
        data_env.emplace("VELMORA_DATA_DIR", dir.string());
        work = fs::path(tmp.path) / "work";
        fs::create_directories(work);
        // Built last and kept in an optional, because the tool needs the gate that the base
        // SetUp() prepares.
        tool.emplace(ToolXlsxWrite(manager, gate).as_kiln_tool(nullptr));
    }
    // An empty call_id leaves "__internal_call_id" out of the arguments altogether, which is how
    // the missing-id case is made. Each call gets its own strand, so two launched calls can be in
    // flight together.
    std::future<Reply> launch(std::shared_ptr<AiRunContext> ctx, json args, std::string call_id) {
        if (!call_id.empty()) args["__internal_call_id"] = call_id;
        // Copied so that the coroutine owns its tool, context and argument text; it goes on
        // running after launch() has returned.
        auto t = *tool;
        return boost::asio::co_spawn(
            boost::asio::make_strand(runtime::io()),
            [t, ctx, text = args.dump()]() -> boost::asio::awaitable<Reply> {
                ka::ToolContext tc;
                tc.insert(RunContextRef(ctx));
                auto out = co_await t.execute(text, tc);
                Reply r;
                if (out.error) r.error = out.error->message();
                const auto& c = out.model_content();
                // No content at all becomes an empty text. A first item that is not text makes
                // std::get throw, and the exception reaches the test through the future.
                r.text = c.empty() ? "" : std::get<kc::Text>(c[0]).text;
                co_return r;
            },
            boost::asio::use_future);
    }
    // The silent run is opened on first use and shared by all later writes of the test. The
    // counter gives each call its own id: call-1, call-2 and so on.
    Reply write(json args) {
        if (!silent) silent = open("r1", ConfirmMode::Silent);
        auto f = launch(silent, std::move(args), "call-" + std::to_string(++calls));
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(f.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        return f.get();
    }
    std::string p(const std::string& name) const { return (work / name).string(); }
    // Each call overwrites check.py. Standard error is merged into the result, so a Python
    // traceback shows up in the failed comparison. The argument is put between single quotes and
    // must not contain one itself.
    std::string python(const std::string& script, const std::string& arg) {
        write_bytes(work / "check.py", script);
        return shell_output("/usr/bin/python3 '" + (work / "check.py").string() + "' '" + arg + "' 2>&1");
    }

    ScratchDir tmp;
    std::optional<EnvVar> data_env;
    fs::path work;
    std::shared_ptr<ToolManager> manager = std::make_shared<ToolManager>();
    std::optional<ka::DynamicTool> tool;
    std::shared_ptr<AiRunContext> silent;
    int calls = 0;
};

// Each kind of JSON value appears as a cell: text, whole and fractional numbers, both booleans,
// null, an array and an object. {{"k", 1}} becomes an object because it is a list of pairs with a
// string first, while {1, "x"} stays an array. The spaces around ">" check that the operator is
// trimmed.
const json kUsers = {{"name", "Users"},
                     {"rows", {{"名称", "count", nullptr}, {"alpha", 1200, true}, {"beta", nullptr, {1, "x"}},
                               {"gamma", 99.5, {{"k", 1}}}, {"delta", 150, false}}},
                     {"highlight", {{"column", 1}, {"op", " > "}, {"value", 100}}}};

TEST_F(XlsxWriteTool, TwoSheetsAreWrittenWithTheirCellsAndStyles) {
    const std::string out = p("out/deep/book.xlsx");
    // Column 9999 and the operator "~" would both be refused on a sheet with data. With no rows
    // there is nothing to highlight, so the rule is passed over and the write succeeds.
    const json other = {{"name", "Empty"}, {"rows", json::array()}, {"highlight", {{"column", 9999}, {"op", "~"}, {"value", 0}}}};
    const auto r = write({{"path", out}, {"sheets", {kUsers, other}}});
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.text, "wrote 2 sheet(s) to " + out);

    const std::string seen = python(R"PY(import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
print(wb.sheetnames)
ws = wb['Users']
for row in ws.iter_rows():
    print([(c.value, c.data_type) for c in row])
h = ws['A1']; n = ws['C1']
print('header', h.font.b, h.fill.fgColor.rgb, n.font.b, n.fill.fgColor.rgb, n.value)
print('number', ws['B2'].number_format, ws['A2'].number_format, ws['A2'].font.b)
print('freeze', ws.freeze_panes, wb['Empty'].freeze_panes, wb['Empty'].max_row)
for rng, rules in ws.conditional_formatting._cf_rules.items():
    for rule in rules:
        print('rule', rng.sqref, rule.type, rule.operator, rule.formula, rule.dxf.font.color.rgb)
print('widths', ws.column_dimensions['A'].width > 0, ws.column_dimensions['C'].width >= 9)
)PY", out);
    // The highlight column counts from zero, so column 1 is B; row 1 is the header and four data
    // rows follow, which gives B2:B5. C1 has no value but still carries the header style. Arrays
    // and objects arrive as compact JSON text. The empty sheet gets no frozen pane, and openpyxl
    // reports one row even for a sheet without cells.
    EXPECT_EQ(seen,
              "['Users', 'Empty']\n"
              "[('名称', 's'), ('count', 's'), (None, 'n')]\n"
              "[('alpha', 's'), (1200, 'n'), (True, 'b')]\n"
              "[('beta', 's'), (None, 'n'), ('[1,\"x\"]', 's')]\n"
              "[('gamma', 's'), (99.5, 'n'), ('{\"k\":1}', 's')]\n"
              "[('delta', 's'), (150, 'n'), (False, 'b')]\n"
              "header True FFD9D9D9 True FFD9D9D9 None\n"
              "number #,##0.## General False\n"
              "freeze A2 None 1\n"
              "rule B2:B5 cellIs greaterThan ['100'] FFFF0000\n"
              "widths True True\n");

    // The npm reader sees the same cells.
    write_bytes(work / "read.js", "const X = require(process.argv[2] + '/node_modules/xlsx');\n"
                                  "const wb = X.readFile(process.argv[3]);\n"
                                  "console.log(JSON.stringify(X.utils.sheet_to_json(wb.Sheets.Users, {header: 1})));\n");
    // With header: 1 the reader returns plain arrays. An empty cell at the end of a row is
    // dropped, so the header has two entries, while the one in the middle of the "beta" row stays
    // as null.
    EXPECT_EQ(shell_output(node_binary() + " '" + (work / "read.js").string() + "' '" + peers_dir().string() + "' '" + out + "'"),
              R"([["名称","count"],["alpha",1200,true],["beta",null,"[1,\"x\"]"],["gamma",99.5,"{\"k\":1}"],["delta",150,false]])"
              "\n");
}

TEST_F(XlsxWriteTool, RulesLimitsAndNames) {
    const std::string out = p("keep.xlsx");
    ASSERT_FALSE(write({{"path", out}, {"sheets", {{{"name", "old"}, {"rows", {{"old"}}}}}}}).error);
    // The bytes of a good workbook, compared again after each refusal to show that a failed call
    // never touches an existing target.
    const std::string before = shell_output("cat '" + out + "'");
    // A null highlight leaves the key out, so the sheet has no rule at all.
    auto sheet = [](std::string name, json rows, json highlight = nullptr) {
        json s = {{"name", std::move(name)}, {"rows", std::move(rows)}};
        if (!highlight.is_null()) s["highlight"] = std::move(highlight);
        return s;
    };
    // One cell above the limit of 512; max_row below sits exactly on it and has to pass.
    json wide_row = json::array();
    for (int i = 0; i < 513; ++i) wide_row.push_back(i);
    json max_row = json::array();
    for (int i = 0; i < 512; ++i) max_row.push_back(i);
    json many_rows = json::array();
    // Empty rows are enough here, since the row count alone has to trigger the refusal.
    for (int i = 0; i < 100001; ++i) many_rows.push_back(json::array());
    const json two = {{"h"}, {1}};
    json thirty_three = json::array();
    // The names s0 to s32 are all valid and different, so only the number of sheets can be at
    // fault.
    for (int i = 0; i < 33; ++i) thirty_three.push_back(sheet(fmt::format("s{}", i), json::array()));
    struct Case {
        std::string name;
        json args;
        std::string error;
    };
    // Each case breaks one rule and keeps the rest valid, so the exact message shows which check
    // answered. Rows and columns are counted from zero: the wide row comes after three short ones
    // and is reported as row 3, and column 512 is already the 513th. The path is not trimmed, so a
    // leading space makes it relative, whereas the operator is trimmed before it is quoted in the
    // message.
    const std::vector<Case> cases = {
        {"no sheets", {{"path", out}, {"sheets", json::array()}}, "sheets is empty"},
        {"33 sheets", {{"path", out}, {"sheets", thirty_three}}, "sheets 33 exceed limit 32"},
        {"leading space", {{"path", " " + out}, {"sheets", {sheet("a", two)}}}, "path must be absolute:  " + out},
        {"xls", {{"path", p("a.xls")}, {"sheets", {sheet("a", two)}}}, "path must end with .xlsx: " + p("a.xls")},
        {"hidden name", {{"path", p(".xlsx")}, {"sheets", {sheet("a", two)}}}, "path must end with .xlsx: " + p(".xlsx")},
        {"blank name", {{"path", out}, {"sheets", {sheet("   ", two)}}}, "sheet name is empty"},
        {"colon", {{"path", out}, {"sheets", {sheet("a:b", two)}}},
         "sheet `a:b`: Worksheet name cannot contain invalid characters: '[ ] : * ? / \\'"},
        {"32 characters", {{"path", out}, {"sheets", {sheet(std::string(32, 'n'), two)}}},
         "sheet `" + std::string(32, 'n') + "`: Worksheet name exceeds Excel's limit of 31 characters."},
        {"names equal but for case", {{"path", out}, {"sheets", {sheet("Data", two), sheet("DATA", two)}}},
         "sheet `DATA`: Worksheet name is already in use."},
        {"513 cells", {{"path", out}, {"sheets", {sheet("w", {{1}, {1}, {1}, wide_row})}}},
         "sheet `w` row 3 cols 513 exceed limit 512"},
        {"100001 rows", {{"path", out}, {"sheets", {sheet("m", many_rows)}}}, "sheet `m` rows 100001 exceed limit 100000"},
        {"column 512", {{"path", out}, {"sheets", {sheet("c", two, {{"column", 512}, {"op", ">"}, {"value", 1}})}}},
         "sheet `c` highlight: highlight column 512 exceeds limit 512"},
        {"op >=", {{"path", out}, {"sheets", {sheet("o", two, {{"column", 0}, {"op", " >= "}, {"value", 1}})}}},
         "sheet `o` highlight: unsupported highlight op `>=`, expected one of >, <, =="},
    };
    for (const auto& c : cases) {
        const auto r = write(c.args);
        // error is an optional, so a call that wrongly succeeds fails this comparison too.
        EXPECT_EQ(r.error, c.error) << c.name;
        EXPECT_EQ(r.text, "the tool failed: " + c.error) << c.name;
        EXPECT_EQ(shell_output("cat '" + out + "'"), before) << c.name;
    }
    EXPECT_FALSE(fs::exists(p("a.xls")));

    // What passes: 512 cells, column 511, "=" as "==", an invalid rule on a header-only sheet, capitals.
    const auto fine = write({{"path", p("FINE.XLSX")},
                             {"sheets",
                              {sheet("max", {max_row, max_row}, {{"column", 511}, {"op", "="}, {"value", 5}}),
                               sheet("head", {{"h"}}, {{"column", 9999}, {"op", ">="}, {"value", 0}})}}});
    ASSERT_FALSE(fine.error) << *fine.error;
    // Column 511 counted from zero is the 512th, which Excel names SR (19 * 26 + 18 = 512). The
    // sheet has a header and one data row, so the rule covers the single cell SR2.
    EXPECT_EQ(python(R"PY(import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb['max']
print(ws.max_column, [(r.sqref, x.operator) for r, xs in ws.conditional_formatting._cf_rules.items() for x in xs])
print(wb['head'].freeze_panes, len(wb['head'].conditional_formatting._cf_rules))
)PY", p("FINE.XLSX")),
              "512 [(<MultiCellRange [SR2]>, 'equal')]\nA2 0\n");

    // A call without its id is refused before the gate; a refused question writes nothing.
    auto none = launch(open("r0", ConfirmMode::Silent), {{"path", out}, {"sheets", {sheet("a", two)}}}, "");
    EXPECT_EQ(none.get().error, "internal_call_id of the tool call is missing");
    auto manual = open("r2", ConfirmMode::Manual);
    // Neither new nor deep exists yet, so the check at the end can also show that no directory is
    // created before approval.
    auto refused = launch(manual, {{"path", p("new/deep/y.xlsx")}, {"sheets", {sheet("a", two)}}}, "call-no");
    ASSERT_TRUE(asked("call-no"));
    const auto question = settled("call-no", 1);
    ASSERT_FALSE(question.empty());
    // The question shows the arguments as they were launched, except that the internal call id is
    // blanked to null.
    EXPECT_EQ(question[0]["event"]["args"],
              json::parse(R"({"__internal_call_id":null,"path":")" + p("new/deep/y.xlsx") +
                          R"(","sheets":[{"name":"a","rows":[["h"],[1]]}]})"));
    ASSERT_EQ(answer("call-no", AgentAnswerCode::Reject), "ok");
    EXPECT_EQ(refused.get().error, "tool denied: user rejected this operation");
    EXPECT_FALSE(fs::exists(work / "new"));
}

TEST_F(XlsxWriteTool, TwoCallsOnOnePathWaitForItsLock) {
    const std::string out = p("shared.xlsx");
    // The test takes the lock first, under the key the tool manager derives for this path, and
    // keeps it in an optional so that it can be released halfway through.
    auto held = std::optional<KeyedLocks::Guard>(run_async(manager->lock_path(ToolManager::local_path_key(out))));
    auto ctx = open("r1", ConfirmMode::Manual);
    // The two calls write different sheet names, so the file tells whose content was left in the
    // end.
    auto first = launch(ctx, {{"path", out}, {"sheets", {{{"name", "one"}, {"rows", {{"1"}}}}}}}, "call-a");
    auto second = launch(ctx, {{"path", out}, {"sheets", {{{"name", "two"}, {"rows", {{"2"}}}}}}}, "call-b");
    ASSERT_TRUE(asked("call-a"));
    ASSERT_TRUE(asked("call-b"));
    ASSERT_EQ(answer("call-a", AgentAnswerCode::Allow), "ok");
    ASSERT_EQ(answer("call-b", AgentAnswerCode::Allow), "ok");
    // Both approved, both queued behind the lock: nothing is written yet.
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_FALSE(fs::exists(out));
    // From here the calls can take the lock one after the other, and both have to finish without
    // an error.
    held.reset();
    ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(first.get().error);
    EXPECT_FALSE(second.get().error);
    const std::string names = python("import sys, openpyxl\nprint(openpyxl.load_workbook(sys.argv[1]).sheetnames)\n", out);
    // Which call gets the lock first is not fixed, so either name is right. What counts is one
    // complete workbook with one sheet, not a mixture or a damaged file.
    EXPECT_TRUE(names == "['one']\n" || names == "['two']\n") << names;
    // The target lies directly in work, so a temporary file left beside it would be found here.
    for (const auto& e : fs::directory_iterator(work)) EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

}  // namespace
}  // namespace velmora::test
