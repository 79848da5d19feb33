// Markdown of the document-writing tools: where it comes from, the output
// path, the normalisation table, the read-back counts and the answer text.
#include <gtest/gtest.h>

#include <fstream>

#include "ai/tools/documents/document/markdown_input.hpp"
#include "ai/tools/documents/document/markdown_normalize.hpp"
#include "ai/tools/documents/document/output_check.hpp"
#include "ai/tools/documents/document/pandoc.hpp"
#include "core/ai_tool_error.hpp"
#include "pdf_fixture.hpp"
#include "tool_support.hpp"

namespace velmora::test {
namespace markdown_doc_test {

// Gives success as a text of its own, so that accepted and refused inputs can share one table.
// Only AiToolError is caught; another exception leaves the function and fails the test.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const AiToolError& e) {
        return e.text();
    }
    return "no error";
}

using Issues = std::vector<std::string>;

TEST(MarkdownNormalize, TableOfCases) {
    ScratchDir tmp;
    // Three letters are no real image, yet the file must not be reported: being there is enough.
    write_bytes(tmp.path / "img" / "there.png", "png");
    const std::string base = tmp.path.string();
    // Raw blocks in pandoc's syntax, each passed through only to the output format it names. A
    // block for the wrong target would be dropped, so the break depends on the target.
    const std::string pdf_break = "```{=html}\n<div style=\"break-after: page\"></div>\n```";
    const std::string docx_break = "```{=openxml}\n<w:p><w:r><w:br w:type=\"page\"/></w:r></w:p>\n```";
    struct Case {
        std::string name, input;
        // The folder that relative image paths are joined to. Without one such a path stays as
        // written and is reported, since there is nothing to resolve it against.
        std::optional<fs::path> base;
        PageBreakTarget target;
        std::string output;
        Issues issues;
    };
    const auto P = PageBreakTarget::Pdf;
    // Four characters of marker and 50 letters make 54. The message keeps the first 40, the marker
    // and 36 letters, and adds an ellipsis, while the text itself stays whole.
    const std::string long_heading = "### " + std::string(50, 'h');
    // A heading is reported when it is more than one level below the heading before it; the first
    // may have any level, and going back up is fine. Pipes that are escaped or inside code don't
    // count as column borders. A br tag becomes a blank inside a table row, where a new line would
    // break the row, and a line break elsewhere.
    const std::vector<Case> cases = {
        {"crlf and final newline", "a\r\nb", {}, P, "a\nb\n", {}},
        {"empty", "", {}, P, "\n", {}},
        {"trailing blanks", "a\n\n\n\n", {}, P, "a\n\n", {}},
        {"heading jump", "# A\n\n### C\n", {}, P, "# A\n\n### C\n", {"标题跳级: 「### C」从 H1 直接到 H3"}},
        {"long heading shortened", "# A\n" + long_heading, {}, P, "# A\n" + long_heading + "\n",
         {"标题跳级: 「### " + std::string(36, 'h') + "\u2026」从 H1 直接到 H3"}},
        {"first heading any level, back up fine", "### C\n## B\n# A\n## B\n", {}, P, "### C\n## B\n# A\n## B\n", {}},
        {"not headings", "#tag\n#\n####### seven\n#\tx\n", {}, P, "#tag\n#\n####### seven\n#\tx\n", {}},
        {"five blanks become two", "a\n\n\n\n\n\nb", {}, P, "a\n\n\nb\n", {}},
        {"blanks in fences kept", "```\n\n\n\n\n```\n", {}, P, "```\n\n\n\n\n```\n", {}},
        {"tilde closes a backtick fence", "```\n# in\n~~~\n\n\n\n\nz", {}, P, "```\n# in\n~~~\n\n\nz\n", {}},
        {"page break pdf", "a\n  \\newpage  \nb", {}, P, "a\n" + pdf_break + "\nb\n", {}},
        {"page break docx", "a\n\\newpage\nb", {}, PageBreakTarget::Docx, "a\n" + docx_break + "\nb\n", {}},
        {"page break case", "\\NewPage\n", {}, P, "\\NewPage\n", {}},
        {"good table", "| a | b |\n| --- | --- |\n| 1 | 2 |\n| 3 | 4 |\n", {}, P,
         "| a | b |\n| --- | --- |\n| 1 | 2 |\n| 3 | 4 |\n", {}},
        {"header only", "| a | b |\n|---|---|\n\nx", {}, P, "| a | b |\n|---|---|\n\nx\n", {"表格只有表头没有数据行: 「| a | b |」"}},
        {"no separator", "| a | b |\n| 1 | 2 |\n", {}, P, "| a | b |\n| 1 | 2 |\n",
         {"表格缺少 | --- | 分隔行, 会被当成普通文字: 「| a | b |」"}},
        {"single row", "| lonely", {}, P, "| lonely\n", {"表格缺少 | --- | 分隔行, 会被当成普通文字: 「| lonely」"}},
        {"nine columns", "|1|2|3|4|5|6|7|8|9|\n|-|-|-|-|-|-|-|-|-|\n|a|b|c|d|e|f|g|h|i|\n", {}, P,
         "|1|2|3|4|5|6|7|8|9|\n|-|-|-|-|-|-|-|-|-|\n|a|b|c|d|e|f|g|h|i|\n",
         {"表格 9 列超过 8 列, 页宽放不下, 请拆表或改为分节描述: 「|1|2|3|4|5|6|7|8|9|」"}},
        {"differing row", "| a | b |\n| --- | --- |\n| 1 | 2 | 3 |\n", {}, P, "| a | b |\n| --- | --- |\n| 1 | 2 | 3 |\n",
         {"表格各行竖线数不一致(表头 2 列): 「| a | b |」"}},
        {"escaped and code pipes", "| a | b |\n| --- | --- |\n| x \\| y | z |\n| `p|q` | r |\n", {}, P,
         "| a | b |\n| --- | --- |\n| x \\| y | z |\n| `p|q` | r |\n", {}},
        {"br in a cell, br splits a line", "| a<br>b | c |\n| - | - |\n| 1 | 2 |\n\nx<br/>y<br />z", {}, P,
         "| a b | c |\n| - | - |\n| 1 | 2 |\n\nx\ny\nz\n", {}},
        {"table through a fence", "| a |\n| - |\n```\n```\n| 1 |\n", {}, P, "| a |\n| - |\n```\n```\n| 1 |\n", {}},
        {"bare html", "<div class=x>hi</div>\n<BR>\n<P>up</P>\n", {}, P, "<div class=x>hi</div>\n<BR>\n<P>up</P>\n",
         {"裸 HTML 会被丢弃: 「<div…」请改成 Markdown 结构", "裸 HTML 会被丢弃: 「<p>…」请改成 Markdown 结构"}},
        {"relative image joined", "see ![x](img/there.png) and ![y](<img/missing.png> \"T\")", fs::path(base), P,
         "see ![x](" + base + "/img/there.png) and ![y](" + base + "/img/missing.png \"T\")\n",
         {"图片不存在: " + base + "/img/missing.png"}},
        {"relative image without source", "![x](a.png)", {}, P, "![x](a.png)\n",
         {"图片用了相对路径但没有 source 可供解析, 请改为绝对路径: a.png"}},
        {"web and absolute images", "![w](https://h/x.png) ![a](" + base + "/img/there.png) ![m](/no/such.png)", {}, P,
         "![w](https://h/x.png) ![a](" + base + "/img/there.png) ![m](/no/such.png)\n", {"图片不存在: /no/such.png"}},
        {"same missing image twice", "![a](/gone.png)\n![b](/gone.png)\n", {}, P, "![a](/gone.png)\n![b](/gone.png)\n",
         {"图片不存在: /gone.png"}},
    };
    for (const auto& c : cases) {
        const auto got = markdown_normalize::normalize(c.input, c.base, c.target);
        // Reporting a problem does not repair it: a header-only table or a skipped level comes out
        // as it went in. A relative image path is still joined to the base when the file is
        // missing.
        EXPECT_EQ(got.text, c.output) << c.name;
        EXPECT_EQ(got.issues, c.issues) << c.name;
    }

    // Twelve different problems: the first eight are kept.
    std::string twelve;
    // Each path differs because a repeated problem is listed once, as the row with the same
    // missing image twice shows. Numbering from 0, the eighth is missing-7.
    for (int i = 0; i < 12; ++i) twelve += fmt::format("![i](/missing-{}.png)\n", i);
    const auto kept = markdown_normalize::normalize(twelve, std::nullopt, PageBreakTarget::Pdf);
    ASSERT_EQ(kept.issues.size(), 8u);
    EXPECT_EQ(kept.issues.back(), "图片不存在: /missing-7.png");
}

TEST(MarkdownInput, SourcesMarkdownAndTheConfirmRecord) {
    ScratchDir tmp;
    write_bytes(tmp.path / "doc.md", "# from file\n");
    // The limit is 20 * 1024 * 1024 = 20971520 bytes. A file of exactly that size is still read
    // and one byte more is refused, so the two files stand on either side of the edge.
    write_bytes(tmp.path / "exact.md", std::string(20971520, 'a'));
    write_bytes(tmp.path / "over.md", std::string(20971521, 'a'));
    // The bytes FF and FE cannot occur in UTF-8, so this file fails as text although it can be
    // opened.
    write_bytes(tmp.path / "bad.md", "\xff\xfe");
    fs::create_directories(tmp.path / "folder");
    const std::string t = tmp.path.string();
    struct Case {
        // A source that isn't blank wins and the markdown beside it is ignored. A blank source
        // counts as absent. The source is trimmed, but inline markdown keeps its outer blanks and
        // is refused only when it holds nothing else.
        std::optional<std::string> source, markdown;
        std::string want;  // the text or the error
    };
    const std::vector<Case> cases = {
        {"  " + t + "/doc.md  ", "ignored", "# from file\n"},
        {"rel/doc.md", "x", "error: source must be absolute: rel/doc.md"},
        {"  ", "  keep me ", "  keep me "},
        {std::nullopt, "   ", "error: at least one of source or markdown is required"},
        {t + "/folder", std::nullopt, "error: source is not a file: " + t + "/folder"},
        {t + "/over.md", std::nullopt, "error: source too large (max 20971520 bytes): " + t + "/over.md"},
        {t + "/missing.md", std::nullopt, "error: source " + t + "/missing.md: No such file or directory"},
    };
    for (const auto& c : cases) {
        MarkdownInput in{c.source, c.markdown};
        std::string got;
        try {
            got = in.load();
        } catch (const AiToolError& e) {
            // The prefix keeps a thrown message apart from loaded text that happens to read the
            // same.
            got = "error: " + e.text();
        }
        EXPECT_EQ(got, c.want) << c.source.value_or("-");
    }
    // Only the size is compared, so a failure prints two numbers and not 20 MB of text.
    EXPECT_EQ((MarkdownInput{t + "/exact.md", std::nullopt}.load().size()), 20971520u);
    // The match is tied to position 0, so the message must begin with the path; the reason after
    // it is left open.
    EXPECT_EQ(error_of([&] { (void)MarkdownInput{t + "/bad.md", std::nullopt}.load(); }).rfind("read " + t + "/bad.md: ", 0), 0u);

    const MarkdownInput inline_text{std::nullopt, "中文ab"};
    const auto confirm = inline_text.confirm("/out/x.pdf");
    EXPECT_EQ(confirm.path, "/out/x.pdf");
    // Characters are counted, not bytes: "中文ab" is four characters in eight bytes.
    EXPECT_EQ(confirm.markdown_chars, 4u);
    EXPECT_FALSE(confirm.source);
    // With a source and no inline text the count is 0, and the file need not exist: nothing here
    // creates /a/b.md.
    EXPECT_EQ((MarkdownInput{" /a/b.md", std::nullopt}.confirm("p").markdown_chars), 0u);
    // The source is trimmed before its parent folder is taken, or the leading blank would make the
    // path relative.
    EXPECT_EQ((MarkdownInput{" /a/b.md", std::nullopt}.base_dir()), fs::path("/a"));
    EXPECT_FALSE((MarkdownInput{"  ", "x"}.base_dir()));
}

TEST(MarkdownInput, OutputPathsAreCheckedAndNoFolderMadeYet) {
    ScratchDir tmp;
    const std::string t = tmp.path.string();
    // The rows follow the checks: blank first, then absolute, then the ending. The ending is
    // compared without regard to case, so UP.PDF passes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" ", "path is empty"},
        {"out.pdf", "path must be absolute: out.pdf"},
        {t + "/a/b.docx", "path must end with .pdf: " + t + "/a/b.docx"},
        {t + "/noext", "path must end with .pdf: " + t + "/noext"},
        {t + "/new/deep/UP.PDF", "no error"},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(error_of([&] { resolve_output(path, "pdf"); }), want) << path;
    // The path under new was accepted and its folders still don't exist, so whoever writes the
    // file later has to create them.
    EXPECT_FALSE(fs::exists(tmp.path / "new"));
    EXPECT_FALSE(fs::exists(tmp.path / "a"));
}

TEST(DocCheck, MarkdownCountsAndTheirLines) {
    struct Case {
        std::string text, summary;
        Issues issues;
    };
    // The character count leaves out white space but includes markup: "| a |", "| - |" and "x"
    // give 3 + 3 + 1 = 7. Neighbouring lines that start with a pipe form one table, and a blank
    // line begins another. Unlike the normaliser, this count takes "#word" as a heading.
    const std::vector<Case> cases = {
        {"", "0 个标题, 0 个表格, 0 张图, 正文 0 字", {"正文为空, 文件里没有可读文字"}},
        {"| a |\n| - |\n\nx", "0 个标题, 1 个表格, 0 张图, 正文 7 字", {"1 个表格只有表头没有数据行"}},
        {"| a |\n| - |\n| 1 |\n", "0 个标题, 1 个表格, 0 张图, 正文 9 字", {}},
        {"| a |\n| 1 |\n\n| b |\n| 2 |", "0 个标题, 2 个表格, 0 张图, 正文 12 字", {}},
        {"| a |\n| 1 |\n| b |\n| 2 |", "0 个标题, 1 个表格, 0 张图, 正文 12 字", {}},
        {"x\n| lone", "0 个标题, 1 个表格, 0 张图, 正文 6 字", {"1 个表格只有表头没有数据行"}},
        {"#word\n![a](b) ![c](d)\n", "1 个标题, 0 个表格, 2 张图, 正文 19 字", {}},
        // Sized images come back as tags; other tags whose names start alike are no images.
        {"<img src=\"a.png\" style=\"width:2cm\" /> ![c](d)\n<IMG\tsrc=x><img>", "0 个标题, 0 个表格, 4 张图, 正文 56 字", {}},
        {"<image src=a> <imgs> <im <img", "0 个标题, 0 个表格, 1 张图, 正文 25 字", {}},
    };
    for (const auto& c : cases) {
        const auto got = inspect_markdown(c.text);
        EXPECT_EQ(got.summary, c.summary) << c.text;
        EXPECT_EQ(got.issues, c.issues) << c.text;
    }
    // Each issue gets a line of its own and no newline follows the last, so the text can be joined
    // to other parts.
    EXPECT_EQ((DocCheck{"s", {"one", "two"}}.describe()), "[回读] s\n[回读] 异常: one\n[回读] 异常: two");
}

TEST(DocCheck, PdfPagesAndTextLayer) {
    ScratchDir tmp;
    PdfSpec blank;
    // Three pages without any text: the pages are counted and the empty text layer is the one
    // issue.
    blank.pages = {{}, {}, {}};
    write_bytes(tmp.path / "blank.pdf", make_pdf(blank));
    const auto empty_layer = check_pdf(tmp.path / "blank.pdf");
    EXPECT_EQ(empty_layer.summary, "共 3 页, 文字层 0 字");
    EXPECT_EQ(empty_layer.issues, Issues{"PDF 文字层为空, 内容可能没有渲染出来"});
    // No pages at all gives its own message and not the one about an empty text layer.
    write_bytes(tmp.path / "none.pdf", make_pdf(PdfSpec{}));
    EXPECT_EQ(check_pdf(tmp.path / "none.pdf").issues, Issues{"PDF 没有任何页面"});
    PdfSpec long_doc;
    // 700 pages of five characters hold 3500, yet the summary below says 3000, which is 600 pages'
    // worth: the page count is complete while the text count stops early.
    for (int i = 0; i < 700; ++i) long_doc.pages.push_back({"abcde"});
    write_bytes(tmp.path / "long.pdf", make_pdf(long_doc));
    const auto long_check = check_pdf(tmp.path / "long.pdf");
    EXPECT_EQ(long_check.summary, "共 700 页, 文字层 3000 字");
    EXPECT_TRUE(long_check.issues.empty());
}

TEST(DescribeResult, LinesInTheirOrder) {
    // With no warnings, font, issues or read-back the answer is a single line, without the
    // Markdown conventions.
    ConvertReport plain{"/o/x.pdf", 1234, "", std::nullopt};
    EXPECT_EQ(describe_result("pdf_write", plain, {}, std::nullopt), "[pdf_write] 已写入 /o/x.pdf (1234 bytes)");
    // The warnings carry outer blanks and a newline to show that they are trimmed before they are
    // put in.
    ConvertReport full{"/o/x.pdf", 9, "  warn one\n", std::string("WenQuanYi Micro Hei")};
    // Eight is also the most that normalize keeps, so this is the longest list it can hand on.
    Issues eight;
    for (int i = 1; i <= 8; ++i) eight.push_back(fmt::format("problem {}", i));
    const std::string got = describe_result("pdf_write", full, eight, DocCheck{"共 3 页, 文字层 10 字", {}});
    EXPECT_TRUE(got.starts_with("[pdf_write] 已写入 /o/x.pdf (9 bytes) 字体 WenQuanYi Micro Hei\n[回读] 共 3 页, 文字层 10 字\n"
                                "转换警告:\nwarn one\n[规范提示] 文件已生成, 但 Markdown 有 8 处不合规, 版式可能受影响; "
                                "需要修正时按下面的约定改 Markdown 后重新生成:\n- problem 1\n"))
        << got;
    // The conventions follow straight after the last problem.
    EXPECT_NE(got.find("- problem 8\n[Markdown 结构约定] "), std::string::npos);
    // Taking what follows the last newline also shows that the answer doesn't end with one.
    const auto last = got.substr(got.rfind('\n') + 1);
    EXPECT_TRUE(last.starts_with("8. 内容必须是可交付成品")) << last;
    // The convention names the same marker that normalize turns into a page break, so the two have
    // to change together.
    EXPECT_NE(got.find("\n6. 分页独占一行写 \\newpage。\n"), std::string::npos);
}

}  // namespace
}  // namespace velmora::test
