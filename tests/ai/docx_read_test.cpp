// "docx_read" over real pandoc, a real derived store and session cache, with
// documents made by python-docx: the saved Markdown and its images, reuse
// until the content changes, line windows, batches and bad input.
#include <gtest/gtest.h>

#include <regex>

#include "ai/derived/derived_store.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/tools/documents/document/pandoc.hpp"
#include "ai/tools/documents/tool_docx_read.hpp"
#include "ai/tools/tool_manager.hpp"
#include "base/runtime.hpp"
#include "docx_fixture.hpp"
#include "kiln/agent/tool.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/mcp_peer.hpp"
#include "tool_support.hpp"

namespace velmora::test {
namespace docx_read_test {

using nlohmann::json;

// Drives the docx_read tool from JSON arguments to the text it returns, with real files under a
// scratch folder. The fixture wires one derived store, one pandoc converter and one session cache
// into the tool, and each call carries a run context whose request id matches a cached session.
// Replies split at their first blank line into a header, which names the saved file and tells of a
// cache hit, and the Markdown body. The tests then compare that body with the derived folder, the
// log and the store's material list.
class DocxRead : public testing::Test {
protected:
    // The session goes into the cache under "req-1", the request id that the run context below
    // also carries, and both name the chat "chat-1". Keep these ids in step: the first test asks
    // the store for the materials of "chat-1".
    void SetUp() override {
        runtime::start();
        auto ctx = std::make_shared<ReqChatContext>();
        ctx->ai_chat_id = "chat-1";
        entity::ai_provide::Model row;
        row.id = "main";
        sessions->insert("req-1", std::make_shared<ChatSessionCacheEntry>(
                                      "", 1000, std::make_shared<SharedHistory>(), row, "item-1",
                                      std::vector<entity::ai_chat_memory::MemoryTurn>{}, std::nullopt, ctx, ToolList{},
                                      CancellationToken{}));
        // The picture must lie in the same folder as the documents, because the scripts that build
        // them look for it beside their output file.
        write_bytes(tmp.path / "docs" / "pic.png", tiny_png());
    }

    // The error is set only when the call as a whole fails. A bad entry of a batch is an ordinary
    // item whose text starts with an error mark, and an item without a title gets "".
    struct Reply {
        std::optional<std::string> error;
        std::vector<std::pair<std::string, std::string>> items;
    };
    // Inserts the run context into a fresh tool context for each call, waits for the coroutine to
    // end, and takes the items from the dispatch result rather than from the returned text.
    Reply read(json args) {
        ka::ToolContext tc;
        tc.insert(run);
        auto out = run_async(tool.execute(args.dump(), tc));
        Reply r;
        if (out.error) r.error = out.error->message();
        if (const auto* items = tc.dispatch_result.get<WrapItems>()) {
            for (const auto& i : *items) r.items.emplace_back(i.title.value_or(""), i.text);
        }
        return r;
    }
    // For calls that must give exactly one item. The checks do not stop the test, so an empty list
    // yields "" instead of indexing past its end.
    std::string one(json args) {
        auto r = read(std::move(args));
        EXPECT_FALSE(r.error) << *r.error;
        EXPECT_EQ(r.items.size(), 1u);
        return r.items.empty() ? "" : r.items[0].second;
    }
    fs::path docs() const { return tmp.path / "docs"; }
    // A reply without a blank line gives a marker text, so that a lost separator cannot pass for
    // an empty body.
    static std::string body_of(const std::string& text) {
        const auto at = text.find("\n\n");
        return at == std::string::npos ? "<no blank line>" : text.substr(at + 2);
    }
    // Without a blank line, find returns npos and the whole reply counts as header.
    static std::string header_of(const std::string& text) { return text.substr(0, text.find("\n\n")); }
    static bool logged(const std::vector<std::string>& lines, const std::string& start) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
    }

    // Members are built in the order they are declared, and that order matters: the folder comes
    // first, the variable pointing into it second, then the objects that work there, and the tool
    // last because it takes the store, converter and sessions.
    ScratchDir tmp;
    EnvVar data{"VELMORA_DATA_DIR", (tmp.path / "data").string()};
    std::shared_ptr<DerivedStore> store = std::make_shared<DerivedStore>();
    std::shared_ptr<ChatSessionCacheManager> sessions = std::make_shared<ChatSessionCacheManager>();
    CancellationToken cancel;
    // The run is built with the fixture's cancellation token, so a test can cancel its own calls
    // through the cancel member.
    RunContextRef run = std::make_shared<AiRunContext>(AiRunContext::make(
        "req-1", ka::Agent{}, "", AiRunFlags{}, 0, nullptr, 1, std::string("chat-1"), nullptr, {}, cancel));
    // Pandoc is taken from a fixed path, so a machine without /usr/bin/pandoc cannot run the
    // conversions. The folder is captured by value, which leaves the stored callback without a
    // pointer to the fixture.
    std::shared_ptr<PandocConverter> converter = [this] {
        PandocOptions o;
        o.locate_pandoc = []() -> boost::asio::awaitable<fs::path> { co_return fs::path("/usr/bin/pandoc"); };
        o.data_dir = [d = tmp.path / "data"] { return d; };
        return std::make_shared<PandocConverter>(std::move(o));
    }();
    ka::DynamicTool tool =
        ToolDocxRead(std::make_shared<ToolManager>(), store, converter, sessions).as_kiln_tool(nullptr);
};

// Python lines that run between creating and saving the document. Each construct matches a piece
// of Markdown checked later: headings, bold and italic runs, a break inside a paragraph, a CRLF in
// the text, a table and a picture. The picture's folder is cut from sys.argv[1], the output path.
const std::string kReport = R"(d.add_heading('Report', 1)
d.add_heading('Part one', 2)
p = d.add_paragraph('plain ')
p.add_run('bold').bold = True
p.add_run(' and ')
p.add_run('italic').italic = True
q = d.add_paragraph('first line')
q.add_run().add_break()
q.add_run('second line')
d.add_paragraph('carriage\r\nreturn')
t = d.add_table(rows=2, cols=2)
t.cell(0, 0).text = 'Name'
t.cell(0, 1).text = 'Count'
t.cell(1, 0).text = 'switch'
t.cell(1, 1).text = '4'
d.add_picture(sys.argv[1].rsplit('/', 1)[0] + '/pic.png')
)";

// Reads one path four times and another spelling once, with the file rewritten before the last
// read. The cache mark in the header tells whether the saved text was used.
TEST_F(DocxRead, FirstReadConvertsAndSavesLaterReadsReuseTheText) {
    const auto doc = docs() / "Report.docx";
    ASSERT_TRUE(make_docx(doc, kReport));
    LogCapture logs;
    const std::string first = one({{"path", doc.string()}});
    // The derived folder depends on the file's key alone, so the test can work out where the text
    // must have been saved.
    const fs::path folder = DerivedStore::dir_for(DerivedStore::file_key(doc));
    const fs::path md = folder / "content.md";
    EXPECT_TRUE(header_of(first).starts_with("[全文已保存 · Word 文本] " + md.string() + "\n来源: " + doc.string() + " | "))
        << first;
    const std::string body = body_of(first);
    // Two spaces before the line end are Markdown's hard break, which is how the break inside the
    // paragraph has to come out.
    for (const std::string part : {"# Report", "## Part one", "plain **bold** and *italic*", "first line  \nsecond line",
                                   "| switch | 4     |", "<img src=\"./media/"}) {
        EXPECT_NE(body.find(part), std::string::npos) << part << "\n" << body;
    }
    EXPECT_EQ(body.find('\r'), std::string::npos);
    // The image lies beside the saved text, referred to relatively.
    const auto at = body.find("<img src=\"") + 10;
    // The 10 added above is the length of the tag's opening up to and including its quote, so the
    // cut runs from the first character of the image path to the closing quote.
    const std::string image = body.substr(at, body.find('"', at) - at);
    EXPECT_TRUE(fs::is_regular_file(folder / image)) << image;
    EXPECT_TRUE(logged(logs.lines(), "[ai] 文档全文已落盘 kind=Docx path=" + doc.string() + " derived=" + md.string() + " lines="));
    EXPECT_EQ(store->materials("chat-1").size(), 1u);

    // Another spelling of the same file (same key) and the same bytes: the saved text.
    fs::create_symlink(doc, docs() / "REPORT.docx");
    // The link makes the upper-case name exist on a file system that tells case apart.
    const std::string again = one({{"path", (docs() / "REPORT.docx").string()}});
    // The line end after the mark lies inside the header, so at least one more header line follows
    // it on a cache hit.
    EXPECT_NE(header_of(again).find(" | 命中缓存\n"), std::string::npos) << again;
    // Compares only as far as the second body reaches.
    EXPECT_EQ(body_of(again), body_of(first).substr(0, body_of(again).size()));
    EXPECT_TRUE(logged(logs.lines(), "[ai] 命中文档缓存 kind=Docx path=" + (docs() / "REPORT.docx").string()));

    // With refresh set, the file is converted again although its bytes have not changed, so the
    // mark is absent.
    EXPECT_EQ(header_of(one({{"path", doc.string()}, {"refresh", true}})).find("命中缓存"), std::string::npos);
    ASSERT_TRUE(make_docx(doc, "d.add_paragraph('changed text')"));
    const std::string changed = one({{"path", doc.string()}});
    EXPECT_EQ(header_of(changed).find("命中缓存"), std::string::npos);
    // Whole equality also shows that the body ends without a line feed.
    EXPECT_EQ(body_of(changed), "changed text");
}

// Checks the line window first on a plain string, then through the tool. Offsets count from 0, so
// 500 is already past the end of 500 lines.
TEST_F(DocxRead, LineWindows) {
    std::string text;
    for (int i = 0; i < 500; ++i) text += fmt::format("line {}\r\n", i);
    // Gives the first line of a window and its line count. Lines are joined without a closing line
    // feed, hence the plus one; an empty window would then count as 1, so it is handled first.
    auto lines = [&](std::uint64_t offset, std::uint64_t limit) {
        const std::string w = ToolDocxRead::window_lines(text, offset, limit);
        if (w.empty()) return std::pair<std::string, std::size_t>("", 0);
        return std::pair<std::string, std::size_t>(w.substr(0, w.find('\n')), std::count(w.begin(), w.end(), '\n') + 1);
    };
    EXPECT_EQ(lines(0, 200), std::make_pair(std::string("line 0"), std::size_t(200)));
    EXPECT_EQ(lines(450, 100), std::make_pair(std::string("line 450"), std::size_t(50)));
    EXPECT_EQ(lines(500, 10).second, 0u);
    // Five lines are asked for and two are left. The closing CRLF of the text does not make an
    // extra empty line, and the CRs are gone from the result.
    EXPECT_EQ(ToolDocxRead::window_lines(text, 498, 5), "line 498\nline 499");

    // Through the tool: absent, 0 and over 2000 limits.
    std::string body = "d.add_paragraph('p0')\n";
    // Pandoc puts a blank line between paragraphs, so 3000 of them give well over 2000 lines and
    // the upper limit is what cuts the window.
    for (int i = 1; i < 3000; ++i) body += fmt::format("d.add_paragraph('p{}')\n", i);
    const auto doc = docs() / "long.docx";
    ASSERT_TRUE(make_docx(doc, body));
    auto count = [&](json args) {
        args["path"] = doc.string();
        const std::string b = body_of(one(args));
        return b.empty() ? std::size_t(0) : std::size_t(std::count(b.begin(), b.end(), '\n') + 1);
    };
    // Without a limit 200 lines come back; 0 is raised to 1 and 5000 is lowered to 2000.
    EXPECT_EQ(count(json::object()), 200u);
    EXPECT_EQ(count({{"limit", 0}}), 1u);
    EXPECT_EQ(count({{"limit", 5000}}), 2000u);
    EXPECT_EQ(count({{"offset", 100000}}), 0u);
    const std::string empty = one({{"path", doc.string()}, {"offset", 100000}});
    // A window past the end is no error: the header and its blank line still come, with nothing
    // after them.
    EXPECT_TRUE(empty.ends_with("\n\n"));
}

// One batch mixes good and bad entries, and each must answer in its own place. After it come calls
// that fail as a whole: too many files, no path, and a cancelled run.
TEST_F(DocxRead, BadEntriesFailAloneAndBadCallsFailWhole) {
    const auto good = docs() / "good.docx";
    ASSERT_TRUE(make_docx(good, "d.add_paragraph('fine')"));
    // The name and size are acceptable, so this one fails only inside pandoc, as the expected exit
    // code shows.
    write_bytes(docs() / "random.docx", std::string("\x13\x37 not a zip at all \x01\x02", 22));
    write_bytes(docs() / "a.doc", "x");
    fs::create_directories(docs() / "d.docx");
    write_bytes(docs() / "huge.docx", "x");
    // One byte over the limit of 33554432. The file has to exist before it can be resized, which
    // is why a byte is written first.
    fs::resize_file(docs() / "huge.docx", 33554433);
    // A package whose image relationship points two folders up.
    const auto crafted = docs() / "crafted.docx";
    ASSERT_TRUE(make_docx(docs() / "base.docx", "d.add_picture(sys.argv[1].rsplit('/', 1)[0] + '/pic.png')"));
    // Copies the package entry by entry, changes only the image target in the relationships part,
    // and adds an entry for the picture.
    write_bytes(docs() / "craft.py", R"PY(import re, sys, zipfile
src = zipfile.ZipFile(sys.argv[1])
out = zipfile.ZipFile(sys.argv[2], 'w')
for i in src.infolist():
    b = src.read(i.filename)
    if i.filename == 'word/_rels/document.xml.rels':
        b = re.sub(rb'Target="media/[^"]+"', b'Target="../../escape.png"', b)
    out.writestr(i.filename, b)
out.writestr('escape.png', b'png')
out.close()
)PY");
    ASSERT_EQ(std::system(("/usr/bin/python3 '" + (docs() / "craft.py").string() + "' '" + (docs() / "base.docx").string() +
                           "' '" + crafted.string() + "'")
                              .c_str()),
              0);
    const std::string d = docs().string();
    // Eight entries are exactly the most a batch may hold. The third path starts with a space,
    // which makes it relative; the message repeats it untrimmed, hence the two spaces in the
    // expected text.
    auto r = read({{"files",
                    {{{"path", good.string()}},
                     {{"path", d + "/random.docx"}},
                     {{"path", " " + d + "/abs.docx"}},
                     {{"path", d + "/a.doc"}},
                     {{"path", d + "/d.docx"}},
                     {{"path", d + "/huge.docx"}},
                     {{"path", crafted.string()}},
                     {{"path", good.string()}, {"offset", 0}}}}});
    ASSERT_FALSE(r.error) << *r.error;
    ASSERT_EQ(r.items.size(), 8u);
    EXPECT_EQ(body_of(r.items[0].second), "fine");
    // A dot does not match a line feed in this regex grammar, so the whole error has to be a
    // single line.
    EXPECT_TRUE(std::regex_match(r.items[1].second, std::regex("<error> pandoc exit code [0-9]+: .+"))) << r.items[1].second;
    EXPECT_EQ(r.items[2].second, "<error> path must be absolute:  " + d + "/abs.docx");
    EXPECT_EQ(r.items[3].second, "<error> not a docx file: " + d + "/a.doc");
    EXPECT_EQ(r.items[4].second, "<error> not a file: " + d + "/d.docx");
    EXPECT_EQ(r.items[5].second, "<error> file too large (max 33554432 bytes): " + d + "/huge.docx");
    EXPECT_EQ(r.items[6].second, "<error> docx has an unsafe media path: ../../escape.png");
    EXPECT_EQ(body_of(r.items[7].second), "fine");
    // A failed conversion leaves no content.md behind that a later read could take for a finished
    // text.
    EXPECT_FALSE(fs::exists(DerivedStore::dir_for(DerivedStore::file_key(docs() / "random.docx")) / "content.md"));
    EXPECT_FALSE(fs::exists(DerivedStore::dir_for(DerivedStore::file_key(crafted)) / "content.md"));
    EXPECT_FALSE(fs::exists(tmp.path / "data" / "escape.png"));
    EXPECT_FALSE(fs::exists(tmp.path / "data" / "derived" / "escape.png"));

    json nine = json::array();
    for (int i = 0; i < 9; ++i) nine.push_back({{"path", good.string()}});
    // A ninth file fails the whole call; the list is not cut down to eight.
    EXPECT_EQ(read({{"files", nine}}).error, "too many files: 9 exceeds 8");
    EXPECT_EQ(read(json::object()).error, "path is empty (single file), or pass files=[...] for batch");
    // This comes last because the run context shared by the reads of this test carries the token.
    cancel.cancel();
    const auto cancelled = read({{"path", good.string()}});
    EXPECT_EQ(cancelled.error, "tool cancelled: docx_read batch cancelled");
    EXPECT_TRUE(cancelled.items.empty());
}


// A document of another writer (the npm docx package): its headings, runs,
// break, table, image and CRLF text come through pandoc as they do from
// python-docx.
TEST_F(DocxRead, ADocumentOfTheNpmWriterReadsTheSame) {
    write_bytes(docs() / "make.js", R"JS(const D = require(process.argv[2] + '/node_modules/docx');
const fs = require('fs');
const cell = (t) => new D.TableCell({ children: [new D.Paragraph(t)] });
const doc = new D.Document({ sections: [{ children: [
  new D.Paragraph({ text: 'Report', heading: D.HeadingLevel.HEADING_1 }),
  new D.Paragraph({ text: 'Part one', heading: D.HeadingLevel.HEADING_2 }),
  new D.Paragraph({ children: [new D.TextRun('plain '), new D.TextRun({ text: 'bold', bold: true }),
                               new D.TextRun(' and '), new D.TextRun({ text: 'italic', italics: true })] }),
  new D.Paragraph({ children: [new D.TextRun('first line'), new D.TextRun({ text: 'second line', break: 1 })] }),
  new D.Paragraph({ text: 'carriage\r\nreturn' }),
  new D.Table({ rows: [new D.TableRow({ children: [cell('Name'), cell('Count')] }),
                       new D.TableRow({ children: [cell('switch'), cell('4')] })] }),
  new D.Paragraph({ children: [new D.ImageRun({ type: 'png', data: fs.readFileSync(process.argv[3] + '/pic.png'),
                                                transformation: { width: 10, height: 10 } })] }),
] }] });
D.Packer.toBuffer(doc).then((b) => fs.writeFileSync(process.argv[3] + '/npm.docx', b));
)JS");
    // The script gets the folder holding node_modules as its first argument and the documents
    // folder as its second, and writes npm.docx into the latter.
    ASSERT_EQ(std::system((node_binary() + " '" + (docs() / "make.js").string() + "' '" + peers_dir().string() + "' '" +
                           docs().string() + "'")
                              .c_str()),
              0);
    const auto doc = docs() / "npm.docx";
    const std::string body = body_of(one({{"path", doc.string()}}));
    // The table row is checked only up to the space after the 4, since the column width may differ
    // from the other writer's.
    for (const std::string part : {"# Report", "## Part one", "plain **bold** and *italic*", "first line  \nsecond line",
                                   "| switch | 4 ", "carriage"}) {
        EXPECT_NE(body.find(part), std::string::npos) << part << "\n" << body;
    }
    EXPECT_EQ(body.find('\r'), std::string::npos);
    const fs::path folder = DerivedStore::dir_for(DerivedStore::file_key(doc));
    std::size_t images = 0;
    // The comparison adds 1 for each PNG found at any depth, so the total shows that the one
    // picture was stored once.
    for (const auto& e : fs::recursive_directory_iterator(folder)) images += e.path().extension() == ".png";
    EXPECT_EQ(images, 1u);
    EXPECT_NE(body.find("./media/"), std::string::npos) << body;
}
}  // namespace
}  // namespace velmora::test
