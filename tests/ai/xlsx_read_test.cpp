// "xlsx_read" over a real derived store and session cache, with workbooks
// written by openpyxl (dates, errors, long and far sheets) and by the npm
// xlsx package (one table in all four formats): the saved full text, the JSON
// window, reuse until the bytes change, bad input and the bounds.
#include <gtest/gtest.h>

#include <zip.h>

#include "ai/derived/derived_store.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/tools/documents/sheet/workbook_reader.hpp"
#include "ai/tools/documents/tool_xlsx_read.hpp"
#include "ai/tools/tool_manager.hpp"
#include "base/runtime.hpp"
#include "pdf_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/mcp_peer.hpp"
#include "tool_support.hpp"

namespace velmora::test {
namespace xlsx_read_test {

using nlohmann::json;

// Runs `body` with openpyxl imported and `wb` a new workbook, then saves it as argv[1].
bool make_xlsx(const fs::path& out, const std::string& body) {
    // The script sits beside the workbook under the full file name plus .py, so book.xlsx gets
    // book.xlsx.py. The output folder must already exist.
    const auto script = out.parent_path() / (out.filename().string() + ".py");
    write_bytes(script, "import sys, datetime, openpyxl\nwb = openpyxl.Workbook()\nws = wb.active\n" + body +
                            "\nwb.save(sys.argv[1])\n");
    // A Python exception, in the body or in the save, gives a non-zero exit status and so false.
    // Callers assert on it, because a stale or absent workbook would make the later checks
    // meaningless.
    return std::system(("/usr/bin/python3 '" + script.string() + "' '" + out.string() + "'").c_str()) == 0;
}

// Each value aims at one conversion: a pipe and a line break inside a cell, a date and a date with
// a time, a whole float, a number too large for plain integers, an error and a boolean. In this
// raw string the \n is a Python escape, so the cell holds a real line break. Long has 20001 rows,
// one more than the full text keeps for a sheet.
const std::string kBook = R"(ws.title = 'Data'
ws.append(['name', 'when', 'ratio', 'note'])
ws.append(['a|b\n', datetime.date(2024, 1, 1), 2.5, None])
ws.append(['err', datetime.datetime(2024, 1, 1, 12, 0), 3.0, 1e21])
ws['A4'] = '#DIV/0!'
ws['B4'] = True
long = wb.create_sheet('Long')
for i in range(20001):
    long.append([i, 'r%d' % i])
)";

// Every test gets its own data folder, store, session and tool. Calls go through the tool's JSON
// interface, and the saved text is then read back from disk to compare with the reply.
class XlsxRead : public testing::Test {
protected:
    void SetUp() override {
        runtime::start();
        auto ctx = std::make_shared<ReqChatContext>();
        ctx->ai_chat_id = "chat-1";
        entity::ai_provide::Model row;
        row.id = "main";
        // The key req-1 is the request id that run carries, and the context's chat-1 is the chat
        // under which the store's materials are looked up later. Change these ids together.
        sessions->insert("req-1", std::make_shared<ChatSessionCacheEntry>(
                                      "", 1000, std::make_shared<SharedHistory>(), row, "item-1",
                                      std::vector<entity::ai_chat_memory::MemoryTurn>{}, std::nullopt, ctx, ToolList{},
                                      CancellationToken{}));
        fs::create_directories(docs());
    }
    // Arguments are passed as JSON text along with the run context, so argument parsing is tested
    // as well as the reading itself.
    ToolReply read(json args) {
        ka::ToolContext tc;
        tc.insert(run);
        return call_tool(tool, args.dump(), tc);
    }
    std::string ok(json args) {
        auto r = read(std::move(args));
        // The streamed *r.error is evaluated only when the expectation fails, which is exactly
        // when the optional holds a value.
        EXPECT_FALSE(r.error) << *r.error;
        return r.text;
    }
    // From the call's own item: the model's copy may be cut to the budget.
    json window(json args) {
        auto r = read(std::move(args));
        EXPECT_FALSE(r.error) << *r.error;
        // A reply without items becomes empty text, which has no blank line, so the function
        // returns a null JSON value instead of reading past the end.
        const std::string text = r.items && !r.items->empty() ? r.items->front().text : "";
        const auto at = text.find("\n\n");
        // The JSON starts after the first blank line. Parsing with exceptions off yields a
        // discarded value for malformed text, so the caller's checks fail rather than the test
        // throwing.
        return at == std::string::npos ? json() : json::parse(text.substr(at + 2), nullptr, false);
    }
    // Without a blank line, find gives npos and the whole text counts as the header.
    static std::string header_of(const std::string& text) { return text.substr(0, text.find("\n\n")); }
    // Only the start of a line is compared, so fields logged after the given text do not matter.
    static bool logged(const std::vector<std::string>& lines, const std::string& start) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
    }
    fs::path docs() const { return tmp.path / "docs"; }
    static std::string read_file(const fs::path& p) { return shell_output("cat '" + p.string() + "'"); }

    ScratchDir tmp;
    // Members are built in declaration order: the scratch folder, then the variable that points
    // into it, then the store and the tool. Moving this below them would let them be built with
    // the data directory not yet redirected.
    EnvVar data{"VELMORA_DATA_DIR", (tmp.path / "data").string()};
    std::shared_ptr<DerivedStore> store = std::make_shared<DerivedStore>();
    std::shared_ptr<ChatSessionCacheManager> sessions = std::make_shared<ChatSessionCacheManager>();
    RunContextRef run = run_context("req-1", std::string("chat-1"));
    ka::DynamicTool tool = ToolXlsxRead(store, sessions, std::make_shared<ToolManager>()).as_kiln_tool(nullptr);
};

TEST_F(XlsxRead, TheFullTextIsSavedOnceAndTheWindowIsCompactJson) {
    const auto book = docs() / "book.xlsx";
    ASSERT_TRUE(make_xlsx(book, kBook));
    LogCapture logs;
    const std::string first = ok({{"path", book.string()}});
    // The same path is read again after the workbook is rewritten, so the test also relies on the
    // file key staying the same when the bytes change.
    const fs::path md = DerivedStore::dir_for(DerivedStore::file_key(book)) / "content.md";
    EXPECT_TRUE(header_of(first).starts_with("[全文已保存 · Excel 文本] " + md.string() + "\n来源: " + book.string() + " | "))
        << first;
    EXPECT_TRUE(logged(logs.lines(), "[ai] 文档全文已落盘 kind=Xlsx path=" + book.string() + " derived=" + md.string()));
    const std::string body = first.substr(first.find("\n\n") + 2);
    // Dates arrive as serial day numbers in strings: 2024-01-01 is "45292" and noon adds half a
    // day, "45292.5". Plain numbers stay JSON numbers. The last row has only two cells and is
    // padded with nulls to the sheet's width of four.
    EXPECT_EQ(body,
              R"({"offset":0,"rows":[["name","when","ratio","note"],["a|b\n","45292",2.5,null],)"
              R"(["err","45292.5",3.0,1e+21],["#ERROR:Div0",true,null,null]],"sheet":"Data",)"
              R"("sheet_names":["Data","Long"],"total_rows":4})");

    const std::string full = read_file(md);
    // In the Markdown table the pipe is escaped and the line break turns into a space, hence the
    // two spaces after a\|b. Empty cells stay blank and 1e21 is written out in digits. The first
    // row serves as table header even when it is data, as with 0 and r0 in Long.
    EXPECT_TRUE(full.starts_with("## Sheet: Data (4 行)\n\n| name | when | ratio | note |\n| --- | --- | --- | --- |\n"
                                 "| a\\|b  | 45292 | 2.5 |  |\n| err | 45292.5 | 3 | 1000000000000000000000 |\n"
                                 "| #ERROR:Div0 | true |  |  |\n\n## Sheet: Long (20001 行)\n\n| 0 | r0 |\n| --- | --- |\n"))
        << full.substr(0, 600);
    // Rows 0 to 19999 are saved, which leaves 20001 - 20000 = 1 row. The note names offset 20000,
    // the first row left out, so a reader can carry on from there.
    EXPECT_TRUE(full.ends_with("| 19999 | r19999 |\n... 其余 1 行未落盘, 用 xlsx_read sheet=Long offset=20000 读取\n\n"))
        << full.substr(full.size() - 200);
    EXPECT_EQ(store->materials("chat-1").size(), 1u);

    // Unchanged bytes: the saved text; changed bytes or refresh: parsed again.
    const std::string again = ok({{"path", book.string()}, {"sheet", "Long"}, {"offset", 20000}});
    // The reply is marked as a cache hit, yet row 20000 is not in the saved text, so the window
    // cannot have been cut from that text.
    EXPECT_NE(header_of(again).find(" | 命中缓存\n"), std::string::npos) << again;
    EXPECT_TRUE(logged(logs.lines(), "[ai] 命中文档缓存 kind=Xlsx path=" + book.string()));
    EXPECT_TRUE(again.ends_with(R"("rows":[[20000.0,"r20000"]],"sheet":"Long","sheet_names":["Data","Long"],"total_rows":20001})"))
        << again.substr(again.size() - 200);
    // The bytes are still the same here, so only the refresh flag can explain the absent cache
    // mark.
    EXPECT_EQ(header_of(ok({{"path", book.string()}, {"refresh", true}})).find("命中缓存"), std::string::npos);
    ASSERT_TRUE(make_xlsx(book, "ws.title = 'New'\nws['A1'] = 'changed'"));
    const std::string changed = ok({{"path", book.string()}});
    EXPECT_EQ(header_of(changed).find("命中缓存"), std::string::npos);
    // Comparing the whole file shows that nothing of the old Data and Long sheets is left. A
    // single row gives a header and its separator with no body.
    EXPECT_EQ(read_file(md), "## Sheet: New (1 行)\n\n| changed |\n| --- |\n\n");
}

TEST_F(XlsxRead, WindowsAndSheets) {
    const auto book = docs() / "book.xlsx";
    ASSERT_TRUE(make_xlsx(book, kBook));
    struct Case {
        json args;
        std::size_t rows;
        std::uint64_t offset;
    };
    // In order: the default of 200 rows, a limit of 5000 cut to 2000, a limit of 0, a window cut
    // by the end of the sheet (20001 - 19990 = 11 rows) and an offset past the end. The last gives
    // no rows but still echoes its offset and the true total.
    const std::vector<Case> cases = {
        {{{"sheet", "Long"}}, 200, 0},
        {{{"sheet", "Long"}, {"limit", 5000}}, 2000, 0},
        {{{"sheet", "Long"}, {"limit", 0}}, 0, 0},
        {{{"sheet", "Long"}, {"offset", 19990}, {"limit", 50}}, 11, 19990},
        {{{"sheet", "Long"}, {"offset", 30000}}, 0, 30000},
    };
    // Each case is copied because the path is added to its arguments.
    for (auto c : cases) {
        c.args["path"] = book.string();
        const json w = window(c.args);
        ASSERT_TRUE(w.is_object()) << c.args;
        EXPECT_EQ(w["rows"].size(), c.rows) << c.args;
        EXPECT_EQ(w["offset"], c.offset) << c.args;
        EXPECT_EQ(w["total_rows"], 20001) << c.args;
        // Row i of Long holds i and "r" followed by i, so the first row proves that the window
        // starts at its offset. Empty windows have no first row to check.
        if (c.rows) EXPECT_EQ(w["rows"][0], json::array({double(c.offset), fmt::format("r{}", c.offset)})) << c.args;
    }
    // A sheet the workbook lacks (an empty name is used as given) fails; the full text stays saved.
    for (const std::string name : {"Nope", ""}) {
        const auto r = read({{"path", book.string()}, {"sheet", name}});
        EXPECT_EQ(r.error, "sheet `" + name + "`: Worksheet not found");
        EXPECT_EQ(r.text, "the tool failed: sheet `" + name + "`: Worksheet not found");
    }
    EXPECT_TRUE(fs::exists(DerivedStore::dir_for(DerivedStore::file_key(book)) / "content.md"));
}

TEST_F(XlsxRead, OneTableReadsTheSameInAllFourFormats) {
    const std::string script = R"JS(const X = require(process.argv[2] + '/node_modules/xlsx');
const rows = [['name', 'ratio', 'count'], ['alpha', 0.25, 2.0], ['beta', -1.5, 3], ['中文 | x', 1e-3, 7]];
const wb = X.utils.book_new();
X.utils.book_append_sheet(wb, X.utils.aoa_to_sheet(rows), 'Table');
// FreeXL cannot read a workbook stream small enough for the compound file's mini stream.
X.utils.book_append_sheet(wb, X.utils.aoa_to_sheet(Array.from({length: 400}, (_, i) => ['filler ' + i])), 'Other');
for (const [ext, type] of [['xlsx', 'xlsx'], ['xlsb', 'xlsb'], ['xls', 'biff8'], ['ods', 'ods']])
  X.writeFile(wb, process.argv[3] + '/t.' + ext, {bookType: type});
)JS";
    write_bytes(docs() / "make.js", script);
    // Node puts itself and the script in argv[0] and argv[1], so the folder with node_modules is
    // argv[2] and the output folder argv[3].
    ASSERT_EQ(std::system((node_binary() + " '" + (docs() / "make.js").string() + "' '" + peers_dir().string() + "' '" +
                           docs().string() + "'")
                              .c_str()),
              0);
    // JSON comparison treats 3 and 3.0 as equal, so this checks values only. Whether a number is
    // written as a float is checked on the reply's text below.
    const json want = json::parse(R"([["name","ratio","count"],["alpha",0.25,2.0],["beta",-1.5,3.0],["中文 | x",0.001,7.0]])");
    for (const std::string ext : {"xlsx", "xlsb", "xls", "ods"}) {
        const auto path = docs() / ("t." + ext);
        // No sheet is named, so the window comes from Table, the first one, and not from the
        // filler sheet.
        const json w = window({{"path", path.string()}});
        EXPECT_EQ(w["rows"], want) << ext;
        EXPECT_EQ(w["sheet_names"], json::array({"Table", "Other"})) << ext;
        // Floats stay floats: 2 is written 2.0 in the window and 2 in the full text.
        const std::string text = ok({{"path", path.string()}});
        EXPECT_NE(text.find(R"(["alpha",0.25,2.0])"), std::string::npos) << ext << text;
        const std::string full = read_file(DerivedStore::dir_for(DerivedStore::file_key(path)) / "content.md");
        EXPECT_NE(full.find("| alpha | 0.25 | 2 |\n| beta | -1.5 | 3 |\n| 中文 \\| x | 0.001 | 7 |\n"), std::string::npos)
            << ext << full;
    }
    // A workbook under a name with no known extension is found by trying the readers.
    fs::copy_file(docs() / "t.xlsb", docs() / ".data");
    // A file name that only starts with a dot has no extension in std::filesystem, so .data gives
    // no hint about its format.
    EXPECT_EQ(window({{"path", (docs() / ".data").string()}})["rows"], want);
}

TEST_F(XlsxRead, BadInputFailsWithItsText) {
    const std::string d = docs().string();
    fs::create_directories(docs() / "d.xlsx");
    write_bytes(docs() / "huge.xlsx", "x");
    // One byte over the limit of 33554432. The size error is expected although the content is no
    // workbook either, so the size has to be checked before parsing.
    fs::resize_file(docs() / "huge.xlsx", 33554433);
    write_bytes(docs() / "random.bin", "no workbook in here at all");
    ASSERT_TRUE(make_xlsx(docs() / "good.xlsx", "ws['A1'] = 1"));
    const std::string good = shell_output("cat '" + d + "/good.xlsx'");
    // A zip archive keeps its directory at the end, so the first half of a good workbook can no
    // longer be opened as one.
    write_bytes(docs() / "cut.xlsx", good.substr(0, good.size() / 2));
    struct Case {
        std::string path, error;
    };
    // A path of blanks counts as empty, but a leading space is not trimmed away: that path fails
    // as not absolute and the message keeps both spaces.
    const std::vector<Case> cases = {
        {"   ", "path is empty"},
        {" " + d + "/good.xlsx", "path must be absolute:  " + d + "/good.xlsx"},
        {"rel/good.xlsx", "path must be absolute: rel/good.xlsx"},
        {d + "/missing.xlsx", "file not found: " + d + "/missing.xlsx"},
        {d + "/d.xlsx", "not a file: " + d + "/d.xlsx"},
        {d + "/huge.xlsx", "file too large (max 33554432 bytes): " + d + "/huge.xlsx"},
        {d + "/random.bin", "Cannot detect file format"},
        {d + "/cut.xlsx", "Not a zip archive"},
    };
    for (const auto& c : cases) {
        const auto r = read({{"path", c.path}});
        EXPECT_EQ(r.error, c.error) << c.path;
        EXPECT_EQ(r.text, "the tool failed: " + c.error) << c.path;
    }
    // A workbook that fails to parse must not leave a derived folder behind.
    EXPECT_FALSE(fs::exists(DerivedStore::dir_for(DerivedStore::file_key(docs() / "random.bin"))));
}

TEST_F(XlsxRead, AFarCellAndAnInflatingPartStayWithinBounds) {
    // A1 and XFD1048576: the full text stops after 4,000,000 cells.
    const auto far = docs() / "far.xlsx";
    // The two cells are opposite corners of the largest sheet, 1048576 rows by 16384 columns.
    // Filling that whole rectangle would take about 17 billion cells.
    ASSERT_TRUE(make_xlsx(far, "ws.title = 'Far'\nws['A1'] = 'top'\nws['XFD1048576'] = 'bottom'"));
    const json w = window({{"path", far.string()}, {"limit", 1}});
    EXPECT_EQ(w["total_rows"], 1048576);
    ASSERT_EQ(w["rows"].size(), 1u);
    // Even a row with one value is padded to the sheet's full width, which is why the limit is 1
    // here.
    EXPECT_EQ(w["rows"][0].size(), 16384u);
    const std::string full = read_file(DerivedStore::dir_for(DerivedStore::file_key(far)) / "content.md");
    // Only whole rows are written: 4,000,000 / 16384 gives 244 rows, and 1048576 - 244 = 1048332
    // remain.
    EXPECT_TRUE(full.ends_with("... 其余 1048332 行未落盘, 用 xlsx_read sheet=Far offset=244 读取\n\n"))
        << full.substr(full.size() - 200);

    // A sheet part that inflates past the bound fails its sheet instead of filling memory.
    const auto bomb = docs() / "bomb.xlsx";
    ASSERT_TRUE(make_xlsx(bomb, "ws['A1'] = 1"));
    {
        int err = 0;
        zip_t* z = zip_open(bomb.c_str(), 0, &err);
        ASSERT_NE(z, nullptr);
        std::string sheet = "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
        // Three MiB of spaces compress to very little, so the file stays under 100000 bytes while
        // the part is three times the 1 MiB bound used below.
        sheet += std::string(3 << 20, ' ') + "</sheetData></worksheet>";
        // The last argument 0 leaves the buffer with the caller. libzip reads it only in
        // zip_close, so the string must live until then.
        zip_source_t* src = zip_source_buffer(z, sheet.data(), sheet.size(), 0);
        ASSERT_GE(zip_file_add(z, "xl/worksheets/sheet1.xml", src, ZIP_FL_OVERWRITE), 0);
        ASSERT_EQ(zip_close(z), 0);
    }
    ASSERT_LT(fs::file_size(bomb), 100000u);
    // Opening stands outside the try block, so it has to succeed under the small bound. The
    // failure is expected only when the sheet's rows are read.
    auto book = sheet::open_workbook(bomb, sheet::ReadLimits{1 << 20});
    try {
        sheet::read_rows(*book, "Sheet", 0, 10, 100);
        ADD_FAILURE() << "no error";
    } catch (const sheet::ReadError& e) {
        EXPECT_STREQ(e.what(), "part exceeds 1048576 bytes");
    }
    // With the default limits the same file reads as an empty sheet, which shows that the bound
    // caused the error and not the rewritten part.
    EXPECT_EQ(sheet::read_rows(*sheet::open_workbook(bomb), "Sheet", 0, 10, 100).height, 0u);
}

TEST(SheetDates, NumberFormatsThatShowDates) {
    // The first four ids come with no format code, so the id alone must decide. For the ids from
    // 164 the code decides: a d inside quotes, after a backslash or in [Red] is no date, nor is
    // the E of an exponent, while [h] counts as time and a [$-409] prefix does not hide the date
    // behind it.
    const std::vector<std::tuple<std::uint32_t, std::string, bool>> cases = {
        {14, "", true},        {22, "", true},          {45, "", true},           {47, "", true},
        {0, "General", false}, {2, "0.00", false},      {164, "yyyy-mm-dd", true}, {165, "[h]:mm:ss", true},
        {166, "0.00%", false}, {167, "\"day\" 0", false}, {168, "[Red]0.00", false}, {169, "#,##0\\d", false},
        {170, "0.00E+00", false}, {171, "[$-409]mmm d", true},
    };
    for (const auto& [id, code, date] : cases) EXPECT_EQ(sheet::is_date_format(id, code), date) << id << " " << code;
}

}  // namespace
}  // namespace velmora::test
