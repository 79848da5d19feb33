// "docx_write" through the real approval gate and path locks with real
// pandoc: python-docx reads what was written, the reference document keeps
// pandoc's own entries, and a stand-in breaks the read-back.
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>

#include "ai/pdf_fixture.hpp"
#include "ai/tool_support.hpp"
#include "ai/tools/documents/document/doc_template.hpp"
#include "ai/tools/documents/document/pandoc.hpp"
#include "ai/tools/documents/tool_docx_write.hpp"
#include "ai/tools/tool_manager.hpp"
#include "approval_fixture.hpp"

namespace velmora::test {
namespace docx_write_test {

using json = nlohmann::json;
namespace ka = kiln_agent;
namespace kc = kiln_core;

// What a test sees of one tool call: the error's message if there was one, and the first piece of
// content as text.
struct Reply {
    std::optional<std::string> error;
    std::string text;
};

// Writes the script over any earlier check.py in `dir` and runs it with a single argument. A
// script that needs two paths gets them joined with '|' and splits them itself. Both paths stand
// in single quotes, so they must not contain one.
std::string python(const fs::path& dir, const std::string& script, const std::string& arg) {
    write_bytes(dir / "check.py", script);
    return shell_output("/usr/bin/python3 '" + (dir / "check.py").string() + "' '" + arg + "'");
}

// Drives the tool the way an agent would, through its kiln form and the approval gate. Tests swap
// the pandoc program with use(), start a call with launch(), or start one and wait for it with
// write().
class DocxWriteTool : public ApprovalGate {
protected:
    void SetUp() override {
        ApprovalGate::SetUp();
        // A skip or fatal failure inside the base SetUp returns from that function alone, so it
        // has to be looked for here before its members are used.
        if (IsSkipped() || HasFatalFailure()) return;
        data_env.emplace("VELMORA_DATA_DIR", dir.string());
        work = fs::path(tmp.path) / "work";
        fs::create_directories(work);
        manager = std::make_shared<ToolManager>();
        use("/usr/bin/pandoc");
    }
    // Builds a new converter and a new tool around the given program, so nothing the old converter
    // remembered carries over; what stays is on disk under `dir`. The lambda is a coroutine that
    // reads `pandoc` from its closure, so the stored function must outlive each run of it.
    void use(fs::path pandoc) {
        PandocOptions o;
        o.locate_pandoc = [pandoc]() -> boost::asio::awaitable<fs::path> { co_return pandoc; };
        o.data_dir = [d = dir] { return d; };
        converter = std::make_shared<PandocConverter>(std::move(o));
        tool.emplace(ToolDocxWrite(manager, converter, gate).as_kiln_tool(nullptr));
    }
    // Starts the call and returns at once, which lets a test answer the approval question while
    // the tool waits. The tool is copied into the coroutine, so a later use() does not touch a
    // call already under way.
    std::future<Reply> launch(std::shared_ptr<AiRunContext> ctx, json args, std::string call_id) {
        args["__internal_call_id"] = call_id;
        auto t = *tool;
        return boost::asio::co_spawn(
            boost::asio::make_strand(runtime::io()),
            [t, ctx, text = args.dump()]() -> boost::asio::awaitable<Reply> {
                ka::ToolContext tc;
                tc.insert(RunContextRef(ctx));
                auto out = co_await t.execute(text, tc);
                Reply r;
                // A failed tool is reported as a value and not thrown, so the future still
                // delivers a Reply.
                if (out.error) r.error = out.error->message();
                const auto& c = out.model_content();
                r.text = c.empty() ? "" : std::get<kc::Text>(c[0]).text;
                co_return r;
            },
            boost::asio::use_future);
    }
    // For calls that need no answer from the user, since it blocks until the tool is done. The
    // counter gives each call its own id.
    Reply write(std::shared_ptr<AiRunContext> ctx, json args) {
        auto f = launch(std::move(ctx), std::move(args), "call-" + std::to_string(++calls));
        EXPECT_EQ(f.wait_for(std::chrono::seconds(200)), std::future_status::ready);
        return f.get();
    }
    std::string p(const std::string& name) const { return (work / name).string(); }

    // Members are destroyed in reverse order, so the tool and the converter are gone before the
    // environment variable and the scratch folder.
    ScratchDir tmp;
    std::optional<EnvVar> data_env;
    fs::path work;
    std::shared_ptr<ToolManager> manager;
    std::shared_ptr<PandocConverter> converter;
    std::optional<ka::DynamicTool> tool;
    int calls = 0;
};

TEST_F(DocxWriteTool, MarkdownBecomesAWordFileWithOurStyles) {
    auto ctx = open("r1", ConfirmMode::Silent);
    // The `out` folder does not exist yet, so the tool must create it.
    const std::string out = p("out/report.docx");
    // Two headings, one table with one data row and one \newpage: the numbers the read-back line
    // and the python check below must find.
    const std::string md = "# 报告\n\n正文 alpha 中文\n\n## 数据\n\n| a | b |\n| --- | --- |\n| 1 | 2 |\n\nbefore\n\n\\newpage\n\nafter\n";
    const auto r = write(ctx, {{"path", out}, {"markdown", md}});
    ASSERT_FALSE(r.error) << *r.error;
    // The byte count is taken from the file on disk. The text stops just before the length of the
    // body, which is left open.
    const std::string head = fmt::format("[docx_write] 已写入 {} ({} bytes) 字体 PingFang SC\n[回读] 2 个标题, 1 个表格, 0 张图, 正文 ",
                                         out, fs::file_size(out));
    EXPECT_TRUE(r.text.starts_with(head)) << r.text;
    // No further line follows the read-back, so a sound document gets neither the anomaly line nor
    // the hint that the header-only table gets below.
    EXPECT_EQ(r.text.find('\n', head.size()), std::string::npos) << r.text;

    const std::string seen = python(work, R"PY(import sys, docx
from docx.oxml.ns import qn
d = docx.Document(sys.argv[1])
h = d.styles['Heading 1']
print('h1', h.font.size.pt, h.font.bold)
fonts = d.styles.element.find(qn('w:docDefaults')).find(qn('w:rPrDefault')).find(qn('w:rPr')).find(qn('w:rFonts'))
print('fonts', fonts.get(qn('w:ascii')), '|', fonts.get(qn('w:eastAsia')))
breaks = [b for b in d.element.body.iter(qn('w:br')) if b.get(qn('w:type')) == 'page']
print('breaks', len(breaks))
print('tables', len(d.tables), d.tables[0].cell(1, 0).text)
print('headings', [p.text for p in d.paragraphs if p.style.name.startswith('Heading')])
)PY", out);
    // Word stores sizes in half-points, so the 36 in the style sheet reads back as 18.0 pt.
    EXPECT_NE(seen.find("h1 18.0 True"), std::string::npos) << seen;
    EXPECT_NE(seen.find("fonts Helvetica Neue | PingFang SC"), std::string::npos) << seen;
    EXPECT_NE(seen.find("breaks 1"), std::string::npos) << seen;
    // One table, and its cell in the second row and first column holds "1", so the data row
    // survived and not just the header.
    EXPECT_NE(seen.find("tables 1 1"), std::string::npos) << seen;
    EXPECT_NE(seen.find("headings ['报告', '数据']"), std::string::npos) << seen;

    // A table with only its header row is reported.
    const auto header_only = write(ctx, {{"path", p("h.DOCX")}, {"markdown", "# T\n\n| a | b |\n| --- | --- |\n"}});
    // The name ended in .DOCX, so the extension check ignores case.
    ASSERT_FALSE(header_only.error) << *header_only.error;
    EXPECT_NE(header_only.text.find("\n[回读] 异常: 1 个表格只有表头没有数据行"), std::string::npos) << header_only.text;
    EXPECT_NE(header_only.text.find("[规范提示]"), std::string::npos);
}

TEST_F(DocxWriteTool, TheReferenceKeepsPandocsEntriesAndIsMadeOnce) {
    const fs::path log = work / "pandoc.log";
    const fs::path stand_in = work / "pandoc";
    write_bytes(stand_in, "#!/bin/sh\necho \"$@\" >> '" + log.string() + "'\nexec /usr/bin/pandoc \"$@\"\n");
    fs::permissions(stand_in, fs::perms(0755));
    use(stand_in);
    auto ctx = open("r1", ConfirmMode::Silent);
    ASSERT_FALSE(write(ctx, {{"path", p("a.docx")}, {"markdown", "one"}}).error);
    use(stand_in);  // a fresh converter, as after a restart
    ASSERT_FALSE(write(ctx, {{"path", p("b.docx")}, {"markdown", "two"}}).error);
    std::ifstream in(log);
    std::vector<std::string> runs;
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    // Two documents were written by two converters, yet the default reference was fetched once.
    // The second converter can have learned of it only from the file under `dir`.
    EXPECT_EQ(std::count_if(runs.begin(), runs.end(),
                            [](const std::string& l) { return l.find("--print-default-data-file") != std::string::npos; }),
              1);

    // The version line starts with "pandoc ", which is seven characters, and the next four are the
    // version the reference file is named after.
    const std::string name = doc_template::reference_docx_name(
        shell_output("/usr/bin/pandoc --version").substr(7, 4));  // "2.17"
    const fs::path reference = dir / "tools" / "document" / name;
    ASSERT_TRUE(fs::exists(reference)) << reference;
    shell_output("/usr/bin/pandoc --print-default-data-file reference.docx > '" + (work / "default.docx").string() + "'");
    // Compares the entries' order and names, and for each entry the checksum, both sizes and the
    // compression method. An entry that was merely compressed again would show up as different if
    // its size changed.
    const std::string compared = python(work, R"PY(import sys, zipfile
a = zipfile.ZipFile(sys.argv[1].split('|')[0]); b = zipfile.ZipFile(sys.argv[1].split('|')[1])
names = [i.filename for i in a.infolist()]
print('same names', names == [i.filename for i in b.infolist()])
for i in a.infolist():
    j = b.getinfo(i.filename)
    same = (i.CRC, i.compress_size, i.file_size, i.compress_type) == (j.CRC, j.compress_size, j.file_size, j.compress_type)
    if not same: print('differs', i.filename)
print('styles', b'Helvetica Neue' in a.read('word/styles.xml'))
)PY", reference.string() + "|" + (work / "default.docx").string());
    // The whole output is compared, so a second entry that differs would fail the test.
    EXPECT_EQ(compared, "same names True\ndiffers word/styles.xml\nstyles True\n");
}

TEST_F(DocxWriteTool, AFailedReadBackOnlyLogs) {
    const fs::path stand_in = work / "pandoc";
    // Fails only when it is asked to read a docx. Writing the document still works, so the failure
    // hits the read-back alone.
    write_bytes(stand_in, "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = \"--from=docx\" ] && { echo boom >&2; exit 2; }; done\n"
                          "exec /usr/bin/pandoc \"$@\"\n");
    fs::permissions(stand_in, fs::perms(0755));
    use(stand_in);
    auto ctx = open("r1", ConfirmMode::Silent);
    // A temporary folder of this test's own: other tests' checks share /tmp.
    const fs::path tmp = work / "tmp";
    fs::create_directories(tmp);
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    const std::string old_tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);
    // Restores TMPDIR from a destructor, so it also happens when an ASSERT leaves the test early.
    // A variable that was unset is unset again.
    struct Restore {
        std::string value;
        ~Restore() { value.empty() ? ::unsetenv("TMPDIR") : ::setenv("TMPDIR", value.c_str(), 1); }
    } restore{old_tmp};
    LogCapture logs;
    const std::string out = p("x.docx");
    const auto r = write(ctx, {{"path", out}, {"markdown", "# x"}});
    ASSERT_FALSE(r.error) << *r.error;
    // Full equality: the call succeeds and the reply simply lacks the read-back line. The cause
    // goes to the log, with pandoc's exit code and its stderr text.
    EXPECT_EQ(r.text, fmt::format("[docx_write] 已写入 {} ({} bytes) 字体 PingFang SC", out, fs::file_size(out)));
    const auto lines = logs.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[ai] 回读失败 path=" + out + " error=pandoc exit code 2: boom"),
              lines.end());
    // Without this the loop could look into a folder nobody used and pass for nothing.
    ASSERT_EQ(fs::temp_directory_path(), tmp);
    for (const auto& e : fs::directory_iterator(tmp)) {
        EXPECT_FALSE(e.path().filename().string().starts_with("velmora-docx-check-")) << e.path();
    }

    // After the approval the extension is checked; a refusal writes nothing.
    EXPECT_EQ(write(ctx, {{"path", p("old.doc")}, {"markdown", "x"}}).error, "path must end with .docx: " + p("old.doc"));
    auto manual = open("r2", ConfirmMode::Manual);
    // Uses launch() because write() would block before the question could be answered.
    auto refused = launch(manual, {{"path", p("new/deep/y.docx")}, {"markdown", "# y"}}, "call-no");
    ASSERT_TRUE(asked("call-no"));
    ASSERT_EQ(answer("call-no", AgentAnswerCode::Reject), "ok");
    EXPECT_EQ(refused.get().error, "tool denied: user rejected this operation");
    // Not even the parent folders exist, so nothing is created before the approval.
    EXPECT_FALSE(fs::exists(work / "new"));
}

TEST(WordStyles, TheRenderedSheetHoldsTheStyleTable) {
    ScratchDir tmp;
    const std::string styles = doc_template::rendered_styles();
    EXPECT_NE(styles.find("fonts: Helvetica Neue (Latin), PingFang SC (East Asian), Menlo (code)"), std::string::npos);
    // A leftover "{{" would be a placeholder that was not filled in.
    EXPECT_EQ(styles.find("{{"), std::string::npos);
    write_bytes(tmp.path / "styles.xml", styles);
    // styleId, the property's path below the style, attribute, value.
    const std::string table = R"(Heading1|w:rPr/w:sz|val|36
Heading1|w:pPr/w:spacing|before|400
Heading2|w:rPr/w:sz|val|30
Heading3|w:rPr/w:sz|val|26
Heading4|w:rPr/w:sz|val|23
Heading6|w:rPr/w:color|val|595959
Title|w:pPr/w:jc|val|center
Title|w:rPr/w:sz|val|44
SourceCode|w:pPr/w:shd|fill|F5F5F5
SourceCode|w:rPr/w:rFonts|ascii|Menlo
SourceCode|w:rPr/w:rFonts|eastAsia|PingFang SC
VerbatimChar|w:rPr/w:shd|fill|F2F2F2
Table|w:tblPr/w:tblBorders/w:insideH|color|BFBFBF
Table|w:tblStylePr/w:tcPr/w:shd|fill|F2F2F2
Hyperlink|w:rPr/w:color|val|0B57D0
BlockText|w:pPr/w:ind|left|360
TOCHeading|w:pPr/w:outlineLvl|val|9
)";
    // w:sz counts half-points, so the headings 36, 30, 26 and 23 are 18, 15, 13 and 11.5 pt.
    // Spacing and indents count twentieths of a point: 400 is 20 pt. Outline level 9 means body
    // text, which keeps the contents heading out of the outline.
    write_bytes(tmp.path / "table.txt", table);
    // ElementTree wants the full namespace in each step of a path, hence the replacement of "w:".
    // A missing property counts as a mismatch and prints a line. A missing style ends the script
    // with an exception, so the count line never appears.
    write_bytes(tmp.path / "check.py", R"PY(import sys, xml.etree.ElementTree as ET
W = '{http://schemas.openxmlformats.org/wordprocessingml/2006/main}'
root = ET.parse(sys.argv[1] + '/styles.xml').getroot()
styles = {s.get(W + 'styleId'): s for s in root.findall(W + 'style')}
for line in open(sys.argv[1] + '/table.txt').read().split('\n'):
    if not line: continue
    sid, path, attr, want = line.split('|')
    node = styles[sid].find(path.replace('w:', W))
    got = None if node is None else node.get(W + attr)
    if got != want: print('mismatch', sid, path, attr, got, want)
print('count', len(styles), 'Normal default', styles['Normal'].get(W + 'default'))
)PY");
    // A mismatch would print its line before the count, so equality also proves that the whole
    // table matched.
    EXPECT_EQ(shell_output("/usr/bin/python3 '" + (tmp.path / "check.py").string() + "' '" + tmp.path.string() + "'"),
              "count 50 Normal default 1\n");
}

}  // namespace
}  // namespace velmora::test
