// The workbook and Word tools beside their named anchors, measured in the
// same run with alternating rounds; each figure is the ratio of the medians:
// - save_workbook of 100,000 rows of 10 cells beside a direct libxlsxwriter
//   program writing the same cells and formats;
// - the full text of that workbook beside a streaming parse (expat) of its
//   sheet XML alone;
// - the first docx_read of a 150-page document beside
//   `pandoc -f docx -t gfm --wrap=none` run on it directly.
#include <expat.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../tests/ai/pdf_fixture.hpp"
#include "ai/derived/derived_store.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/tools/documents/document/pandoc.hpp"
#include "ai/tools/documents/tool_docx_read.hpp"
#include "ai/tools/documents/tool_xlsx_read.hpp"
#include "ai/tools/documents/tool_xlsx_write.hpp"
#include "ai/tools/tool_manager.hpp"
#include "base/runtime.hpp"
#include "office_bench.hpp"

namespace {

using namespace velmora;
namespace fs = std::filesystem;
using bench::ms_of;
using bench::wait;
constexpr auto show = bench::report_medians;

constexpr int kRows = 100000, kCols = 10;

std::string text_cell(int r, int c) { return fmt::format("item {} {}", r, c); }
double number_cell(int r, int c) { return r * 1.25 + c; }

// The direct program: the same cells and formats, widths from a fixed guess.
void direct_write(const fs::path& out) {
    lxw_workbook* wb = workbook_new(out.c_str());
    lxw_format* head = workbook_add_format(wb);
    format_set_bold(head);
    format_set_bg_color(head, 0xD9D9D9);
    lxw_format* number = workbook_add_format(wb);
    format_set_num_format(number, "#,##0.##");
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Data");
    for (int c = 0; c < kCols; ++c) worksheet_write_string(ws, 0, lxw_col_t(c), fmt::format("col {}", c).c_str(), head);
    for (int r = 1; r < kRows; ++r) {
        for (int c = 0; c < kCols; ++c) {
            if (c % 2 == 0) {
                worksheet_write_string(ws, lxw_row_t(r), lxw_col_t(c), text_cell(r, c).c_str(), nullptr);
            } else {
                worksheet_write_number(ws, lxw_row_t(r), lxw_col_t(c), number_cell(r, c), number);
            }
        }
    }
    worksheet_freeze_panes(ws, 1, 0);
    worksheet_set_column(ws, 0, kCols - 1, 14, nullptr);
    workbook_close(wb);
}

// Counts the cells of the sheet part as it inflates: the parse alone.
std::size_t stream_sheet(const fs::path& book) {
    int err = 0;
    zip_t* z = zip_open(book.c_str(), ZIP_RDONLY, &err);
    zip_file_t* f = zip_fopen(z, "xl/worksheets/sheet1.xml", 0);
    XML_Parser p = XML_ParserCreate("UTF-8");
    std::size_t cells = 0;
    XML_SetUserData(p, &cells);
    XML_SetElementHandler(
        p, [](void* d, const char* name, const char**) { *static_cast<std::size_t*>(d) += name[0] == 'c' && !name[1]; },
        [](void*, const char*) {});
    XML_SetCharacterDataHandler(p, [](void*, const char*, int) {});
    std::vector<char> buf(1 << 16);
    for (zip_int64_t n; (n = zip_fread(f, buf.data(), buf.size())) > 0;) XML_Parse(p, buf.data(), int(n), 0);
    XML_Parse(p, nullptr, 0, 1);
    XML_ParserFree(p);
    zip_fclose(f);
    zip_discard(z);
    return cells;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    runtime::start();
    const fs::path dir = bench::work_dir("sheet");

    // 1. The save step beside the writer alone.
    std::vector<ToolXlsxWriteSheet> sheets(1);
    sheets[0].name = "Data";
    sheets[0].rows.reserve(kRows);
    {
        std::vector<json::Value> head;
        for (int c = 0; c < kCols; ++c) head.emplace_back(nlohmann::json(fmt::format("col {}", c)));
        sheets[0].rows.push_back(std::move(head));
    }
    for (int r = 1; r < kRows; ++r) {
        std::vector<json::Value> row;
        row.reserve(kCols);
        for (int c = 0; c < kCols; ++c)
            row.emplace_back(c % 2 == 0 ? nlohmann::json(text_cell(r, c)) : nlohmann::json(number_cell(r, c)));
        sheets[0].rows.push_back(std::move(row));
    }
    const fs::path ours_file = dir / "ours.xlsx", direct_file = dir / "direct.xlsx";
    std::vector<double> ours, theirs;
    for (int r = 0; r < rounds; ++r) {
        ours.push_back(ms_of([&] {
            if (auto e = ToolXlsxWrite::save_workbook(ours_file, sheets); !e.empty()) std::printf("save failed: %s\n", e.c_str());
        }));
        theirs.push_back(ms_of([&] { direct_write(direct_file); }));
    }
    show("save_workbook of 100,000 rows x 10", "libxlsxwriter directly", ours, theirs);

    // 2. The full text beside a parse of the sheet XML.
    ours.clear();
    theirs.clear();
    std::size_t cells = 0, chars = 0;
    for (int r = 0; r < rounds; ++r) {
        ours.push_back(ms_of([&] { chars = ToolXlsxRead::render_markdown(ours_file, ours_file).size(); }));
        theirs.push_back(ms_of([&] { cells = stream_sheet(ours_file); }));
    }
    std::printf("(%zu cells parsed, %zu bytes of full text)\n", cells, chars);
    show("full text of that workbook", "expat over the sheet XML", ours, theirs);

    // 3. The first docx_read of 150 pages beside pandoc on the file.
    const fs::path docx = dir / "long.docx";
    test::write_bytes(dir / "make.py", R"PY(import sys, docx
d = docx.Document()
for page in range(150):
    d.add_heading('Section %d' % page, 1)
    for p in range(12):
        d.add_paragraph('This paragraph is body text of the benchmark document, page %d, paragraph %d, ' % (page, p) * 3)
    t = d.add_table(rows=3, cols=3)
    for i in range(3):
        for j in range(3):
            t.cell(i, j).text = 'c%d%d' % (i, j)
    d.add_page_break()
d.save(sys.argv[1])
)PY");
    (void)std::system(("/usr/bin/python3 '" + (dir / "make.py").string() + "' '" + docx.string() + "'").c_str());
    PandocOptions options;
    options.locate_pandoc = []() -> boost::asio::awaitable<fs::path> { co_return fs::path("/usr/bin/pandoc"); };
    options.data_dir = [d = dir / "data"] { return d; };
    auto converter = std::make_shared<PandocConverter>(options);
    auto store = std::make_shared<DerivedStore>();
    auto sessions = std::make_shared<ChatSessionCacheManager>();
    auto run = std::make_shared<AiRunContext>(AiRunContext::make("req-1", kiln_agent::Agent{}, "", AiRunFlags{}, 0,
                                                                 nullptr, 1, std::string("chat-1"), nullptr, {}, {}));
    auto tool = std::make_shared<kiln_agent::DynamicTool>(
        ToolDocxRead(std::make_shared<ToolManager>(), store, converter, sessions).as_kiln_tool(nullptr));
    // refresh: every round converts as a first read does.
    const std::string args = nlohmann::json{{"path", docx.string()}, {"refresh", true}}.dump();
    auto call = [&] { bench::call_tool(tool, args, run); };
    const std::string shell = "/usr/bin/pandoc -f docx -t gfm --wrap=none '" + docx.string() + "' > /dev/null";
    ours.clear();
    theirs.clear();
    for (int r = 0; r < rounds; ++r) {
        ours.push_back(ms_of(call));
        theirs.push_back(ms_of([&] { (void)std::system(shell.c_str()); }));
    }
    show("first docx_read of 150 pages", "pandoc -f docx -t gfm --wrap=none", ours, theirs);

    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
