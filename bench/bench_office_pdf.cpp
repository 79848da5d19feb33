// The PDF document tools beside their named anchors, measured in the same
// run with alternating rounds; each figure is the ratio of the medians:
// - text extraction of a 600-page text PDF beside pdftotext to /dev/null;
// - a cache-hit pdf_read of a 30 MiB PDF beside sha256sum of the file;
// - markdown_to_pdf of a 40-page Markdown beside pandoc run from the shell
//   with the same arguments.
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
#include <nlohmann/json.hpp>

#include "../tests/ai/pdf_fixture.hpp"
#include "ai/derived/derived_store.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/tools/documents/document/pandoc.hpp"
#include "ai/tools/documents/pdf/pdf_text.hpp"
#include "ai/tools/documents/tool_pdf_read.hpp"
#include "ai/tools/tool_manager.hpp"
#include "base/runtime.hpp"
#include "office_bench.hpp"

namespace {

using namespace velmora;
namespace fs = std::filesystem;
using bench::ms_of;
using bench::wait;
// Each of the three parts ends with one call of this, giving the label, the anchor's name and the
// two sample lists, ours first.
constexpr auto show = bench::report_medians;

}  // namespace

int main(int argc, char** argv) {
    // The first argument sets the number of rounds; without one there are 5.
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    runtime::start();
    const fs::path dir = bench::work_dir("pdf");

    // 1. Extraction.
    const fs::path text_pdf = dir / "text.pdf";
    test::write_bytes(text_pdf, test::make_pdf(test::numbered_pages(600, 40)));
    std::vector<double> ours, theirs;
    for (int r = 0; r < rounds; ++r) {
        // The range 0 to 600 covers every page generated above, so both sides go through the whole
        // document.
        ours.push_back(ms_of([&] { (void)pdf_text::extract_text(text_pdf, 0, 600); }));
        // std::system starts a shell, so the anchor's time includes starting a process as well as
        // the extraction.
        theirs.push_back(ms_of([&] { (void)std::system(("pdftotext '" + text_pdf.string() + "' /dev/null").c_str()); }));
    }
    show("extract_text of 600 pages", "pdftotext", ours, theirs);

    // 2. A cache-hit read of a 30 MiB file.
    const fs::path big = dir / "big.pdf";
    // 30u << 20 is 31,457,280 bytes.
    test::write_bytes(big, test::pdf_of_size(test::numbered_pages(600, 40), 30u << 20));
    auto store = std::make_shared<DerivedStore>();
    auto sessions = std::make_shared<ChatSessionCacheManager>();
    auto ctx = std::make_shared<ReqChatContext>();
    // This chat id and the request id "req-1" below are repeated in the run context, so the
    // session entry and the run name the same request and chat.
    ctx->ai_chat_id = "chat-1";
    entity::ai_provide::Model row;
    sessions->insert("req-1", std::make_shared<ChatSessionCacheEntry>(
                                  "", 1000, std::make_shared<SharedHistory>(), row, "item-1",
                                  std::vector<entity::ai_chat_memory::MemoryTurn>{}, std::nullopt, ctx, ToolList{},
                                  CancellationToken{}));
    auto run = std::make_shared<AiRunContext>(AiRunContext::make("req-1", kiln_agent::Agent{}, "", AiRunFlags{}, 0,
                                                                 nullptr, 1, std::string("chat-1"), nullptr, {}, {}));
    // One store serves the untimed first read and all timed ones. A new store for each round would
    // hold nothing saved, and the rounds would no longer measure a cache hit.
    auto tool = std::make_shared<kiln_agent::DynamicTool>(
        ToolPdfRead(std::make_shared<ToolManager>(), store, nullptr, sessions).as_kiln_tool(nullptr));
    const std::string args = nlohmann::json{{"path", big.string()}}.dump();
    auto call = [&] { bench::call_tool(tool, args, run); };
    call();  // the first read extracts and saves
    // The two lists are reused from part to part and must be emptied first, or the medians would
    // mix samples of different tasks.
    ours.clear();
    theirs.clear();
    for (int r = 0; r < rounds; ++r) {
        ours.push_back(ms_of(call));
        theirs.push_back(ms_of([&] { (void)std::system(("sha256sum '" + big.string() + "' > /dev/null").c_str()); }));
    }
    show("cache-hit pdf_read of 30 MiB", "sha256sum", ours, theirs);

    // 3. Markdown to PDF, 40 pages.
    std::string md = "# 性能测试文档\n\n";
    for (int page = 1; page <= 40; ++page) {
        md += "## 第 " + std::to_string(page) + " 节\n\n";
        for (int p = 0; p < 6; ++p) md += "这一段是中文正文 with some English words, 用来填满页面的文字。重复几次以占满版面。\n\n";
        md += "| 项目 | 数量 |\n| --- | --- |\n| 交换机 | 4 |\n| 路由器 | 2 |\n\n\\newpage\n\n";
    }
    PandocOptions options;
    // The path is fixed to the binary that the shell command names, so both sides run the same
    // pandoc.
    options.locate_pandoc = []() -> boost::asio::awaitable<fs::path> { co_return fs::path("/usr/bin/pandoc"); };
    // The lambda holds its own copy of the path. The directory lies inside the work directory, so
    // the cleanup at the end removes it too.
    options.data_dir = [d = dir / "data"] { return d; };
    PandocConverter converter(options);
    const fs::path out = dir / "out.pdf";
    const fs::path input = dir / "in.md";
    // Only the shell command reads this file; the converter is handed the same text as a string.
    test::write_bytes(input, md);
    // The shell side runs the same command line the converter builds.
    const auto [main_fonts, code_fonts] = PandocConverter::font_chains(wait(converter.available_fonts()));
    (void)wait(converter.markdown_to_pdf(md, out));
    std::string tmpl;
    // This lookup has to stay behind the untimed conversion, which is given the data directory;
    // directory_iterator throws if the folder does not exist. The loop keeps the last path it
    // meets, so it counts on the template being the one file there.
    for (const auto& e : fs::directory_iterator(dir / "data" / "tools" / "document")) tmpl = e.path().string();
    // The shell side writes shell.pdf and leaves the converter's out.pdf alone, while the page
    // title stays "out", the stem of the converter's output name.
    std::string shell = "/usr/bin/pandoc '" + input.string() +
                        "' --from=gfm+hard_line_breaks+raw_attribute --to=html5 --standalone --output '" +
                        (dir / "shell.pdf").string() + "' --pdf-engine /usr/bin/weasyprint --template '" + tmpl +
                        "' --metadata=pagetitle:out";
    // pandoc gathers repeated -V options of one name into a list, so the fonts reach the template
    // in the order of the chain.
    for (const auto& f : main_fonts) shell += " -V 'mainfont=" + f + "'";
    for (const auto& f : code_fonts) shell += " -V 'codefont=" + f + "'";
    shell += " 2>/dev/null";
    ours.clear();
    theirs.clear();
    // Half the rounds, but at least one: 5 rounds give 2 here, and 1 round still gives 1.
    for (int r = 0; r < std::max(1, rounds / 2); ++r) {
        ours.push_back(ms_of([&] { (void)wait(converter.markdown_to_pdf(md, out)); }));
        theirs.push_back(ms_of([&] { (void)std::system(shell.c_str()); }));
    }
    show("markdown_to_pdf of 40 pages", "pandoc from the shell", ours, theirs);

    // With an error code remove_all reports a failure here instead of throwing, so a failed
    // cleanup does not change the exit status.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
