// "pdf_write" through the real approval gate and path locks: real pandoc and
// the PDF engine read back with poppler-utils, and stand-in converters
// (chosen through the converter's options) for the failures.
#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <fstream>
#include <regex>

#include "ai/tools/documents/document/pandoc.hpp"
#include "ai/tools/documents/tool_pdf_write.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/pdf_fixture.hpp"
#include "ai/tool_support.hpp"
#include "approval_fixture.hpp"
#include "support/process_list.hpp"

namespace velmora::test {
namespace pdf_write_test {

using json = nlohmann::json;
namespace ka = kiln_agent;
namespace kc = kiln_core;

// Drives the PDF tool through launch() and write(), which run it as a coroutine on the runtime and
// bring its outcome back as this plain struct. A test first calls use() with converter options,
// either real pandoc or a shell script from stand_in(), then opens a run context whose confirm
// mode decides whether a question must be answered. Scripts log the input path they were given,
// and expect_inputs_gone() later checks that those temporary files were removed. Targets lie in a
// work folder apart from the application data directory, where writes are refused.
struct Reply {
    std::optional<std::string> error;
    std::string text;
    std::vector<std::string> items;
};

// A file that cannot be opened reads as an empty string, so callers see a missing log as one with
// no lines.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class PdfWriteTool : public ApprovalGate {
protected:
    void SetUp() override {
        ApprovalGate::SetUp();
        // A skip or fatal failure inside the base SetUp only leaves that function, so it has to be
        // checked here before its members are used.
        if (IsSkipped() || HasFatalFailure()) return;
        data_env.emplace("VELMORA_DATA_DIR", dir.string());
        work = fs::path(tmp.path) / "work";
        fs::create_directories(work);
        manager = std::make_shared<ToolManager>();
    }

    // The path and the data directory are captured by value, so the options stay usable after this
    // call returns.
    PandocOptions options(fs::path pandoc = "/usr/bin/pandoc") {
        PandocOptions o;
        o.locate_pandoc = [pandoc]() -> boost::asio::awaitable<fs::path> { co_return pandoc; };
        o.data_dir = [d = dir] { return d; };
        return o;
    }
    void use(PandocOptions o) {
        converter = std::make_shared<PandocConverter>(std::move(o));
        tool.emplace(ToolPdfWrite(manager, converter, gate).as_kiln_tool(nullptr));
    }

    // Starts a call and returns at once, so a test can answer the approval question or start a
    // second call while this one is pending. An empty call_id leaves the internal id out of the
    // arguments.
    std::future<Reply> launch(std::shared_ptr<AiRunContext> ctx, json args, std::string call_id) {
        if (!call_id.empty()) args["__internal_call_id"] = call_id;
        // The coroutine gets its own copy, so a later use() does not swap the tool under a running
        // call.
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
                r.text = c.empty() ? "" : std::get<kc::Text>(c[0]).text;
                // The items are taken only if the tool left a dispatch result; otherwise the list
                // stays empty.
                if (const auto* items = tc.dispatch_result.get<WrapItems>()) {
                    for (const auto& i : *items) r.items.push_back(i.text);
                }
                co_return r;
            },
            boost::asio::use_future);
    }
    // For calls that need no answer from the test, since it blocks until the result is there. The
    // counter gives each call its own id: call-1, call-2 and so on.
    Reply write(std::shared_ptr<AiRunContext> ctx, json args) {
        auto f = launch(std::move(ctx), std::move(args), "call-" + std::to_string(++calls));
        EXPECT_EQ(f.wait_for(std::chrono::seconds(200)), std::future_status::ready);
        return f.get();
    }
    // A stand-in for pandoc: `body` runs after the extension probe, with the
    // input's path recorded in `inputs`.
    fs::path stand_in(const std::string& name, const std::string& body) {
        const fs::path p = work / name;
        // The probe reports both extensions as off and exits before anything is logged, so only
        // real conversions appear in the log. The loop then shifts through the arguments to find
        // the value after --output. That leaves the body with $out set but with no positional
        // arguments. The body is passed to fmt as a value, so braces in it need no escaping.
        write_bytes(p, fmt::format("#!/bin/sh\n"
                                   "if [ \"$1\" = \"--list-extensions=gfm\" ]; then echo '-raw_attribute'; echo "
                                   "'-hard_line_breaks'; exit 0; fi\n"
                                   "echo \"$1\" >> '{}'\n"
                                   "while [ $# -gt 0 ]; do [ \"$1\" = \"--output\" ] && out=\"$2\"; shift; done\n{}\n",
                                   inputs().string(), body));
        fs::permissions(p, fs::perms(0755));
        return p;
    }
    fs::path inputs() const { return work / "inputs.log"; }
    std::vector<std::string> recorded_inputs() const {
        std::vector<std::string> out;
        std::istringstream in(slurp(inputs()));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // At least one input must have been recorded, or the loop would prove nothing.
    void expect_inputs_gone() {
        const auto seen = recorded_inputs();
        EXPECT_FALSE(seen.empty());
        for (const auto& p : seen) {
            EXPECT_TRUE(fs::path(p).filename().string().starts_with("velmora-pandoc-")) << p;
            EXPECT_FALSE(fs::exists(p)) << p;
        }
    }
    std::string p(const std::string& name) const { return (work / name).string(); }

    ScratchDir tmp;
    // Optional because its value, dir, is only ready once the base SetUp has run.
    std::optional<EnvVar> data_env;
    fs::path work;
    std::shared_ptr<ToolManager> manager;
    std::shared_ptr<PandocConverter> converter;
    std::optional<ka::DynamicTool> tool;
    int calls = 0;
};

TEST_F(PdfWriteTool, InlineMarkdownBecomesAnA4PdfWithItsTextAndChineseFont) {
    use(options());
    auto ctx = open("r1", ConfirmMode::Silent);
    const std::string out = p("out/report.pdf");
    // Two \newpage lines split the text into three pages, and the table and the code block put
    // text on known pages.
    const std::string md =
        "# 季度报告\n\n第一页的正文 alpha。\n\n| 项目 | 数量 |\n| --- | --- |\n| 交换机 | 4 |\n\n\\newpage\n\n## 第二页\n\n"
        "beta 文字\n\n\\newpage\n\n## 第三页\n\n```\ncode gamma\n```\n";
    const auto r = write(ctx, {{"path", out}, {"markdown", md}});
    ASSERT_FALSE(r.error) << *r.error;
    const auto bytes = fs::file_size(out);
    // Stops just before the character count, which depends on the layout and is not pinned. Any
    // further line after it would be a warning or an issue.
    const std::string head = fmt::format("[pdf_write] 已写入 {} ({} bytes) 字体 WenQuanYi Micro Hei\n[回读] 共 3 页, 文字层 ", out, bytes);
    EXPECT_TRUE(r.text.starts_with(head)) << r.text;
    EXPECT_EQ(r.text.find('\n', head.size()), std::string::npos) << "no issues, no warnings: " << r.text;
    EXPECT_EQ(r.items, std::vector<std::string>{r.text});

    const std::string info = shell_output("pdfinfo '" + out + "'");
    EXPECT_TRUE(std::regex_search(info, std::regex("Pages: +3\n"))) << info;
    // The digits after 595.2 are left open, so widths such as 595.28 and 595.276 both match.
    EXPECT_TRUE(std::regex_search(info, std::regex("Page size: +595\\.2[0-9]* x 841\\.89 pts \\(A4\\)"))) << info;
    EXPECT_NE(shell_output("pdffonts '" + out + "'").find("WenQuanYi"), std::string::npos);
    // Each text is tied to its page, so a page break that was ignored would fail here even if all
    // the text were present.
    const std::vector<std::pair<int, std::string>> pages = {{1, "季度报告"}, {1, "交换机"}, {2, "beta 文字"},
                                                            {3, "code gamma"}, {3, "3/3"}};
    for (const auto& [page, text] : pages) {
        std::string shown = shell_output(fmt::format("pdftotext -f {} -l {} '{}' -", page, page, out));
        // The footer's "n / N" comes out without its spaces.
        if (text == "3/3") shown.erase(std::remove(shown.begin(), shown.end(), ' '), shown.end());
        EXPECT_NE(shown.find(text), std::string::npos)
            << "page " << page << ": " << text;
    }
    // The template was written once under the data directory.
    std::size_t templates = 0;
    for (const auto& e : fs::directory_iterator(dir / "tools" / "document")) {
        templates += e.path().filename().string().starts_with("template-") && e.path().extension() == ".html";
    }
    EXPECT_EQ(templates, 1u);
}

TEST_F(PdfWriteTool, ProblemsOfTheMarkdownAreListedAfterTheWrite) {
    use(options());
    auto ctx = open("r1", ConfirmMode::Silent);
    std::string md = "# T\n\n### skip\n\n";
    // Eleven missing images and one skipped heading level make 12 problems, while the answer lists
    // 8: the heading and images 0 to 6. That is why missing-7 must be absent below.
    for (int i = 0; i < 11; ++i) md += fmt::format("![i](/missing-{}.png)\n", i);
    write_bytes(work / "src" / "doc.md", md);
    const std::string out = p("issues.PDF");
    // The spaces around the source path must be trimmed, and source must win over markdown: the
    // text "ignored" has none of these problems. The upper-case .PDF ending is accepted as well.
    const auto r = write(ctx, {{"path", out}, {"source", " " + p("src/doc.md") + " "}, {"markdown", "ignored"}});
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_NE(r.text.find("\n[规范提示] 文件已生成, 但 Markdown 有 8 处不合规"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("\n- 标题跳级: 「### skip」从 H1 直接到 H3\n- 图片不存在: /missing-0.png\n"), std::string::npos);
    EXPECT_EQ(r.text.find("- 图片不存在: /missing-7.png"), std::string::npos);
    // The problems are dashed lines, so this looks at the numbered list that closes the answer,
    // whose last entry is 8.
    EXPECT_TRUE(r.text.substr(r.text.rfind('\n') + 1).starts_with("8. ")) << r.text;
    EXPECT_TRUE(fs::exists(out));
}

TEST_F(PdfWriteTool, StandInsForTheConverterFailures) {
    auto ctx = open("r1", ConfirmMode::Silent);
    PdfSpec blank;
    blank.pages = {{}, {}, {}};
    write_bytes(work / "blank.pdf", make_pdf(blank));
    PdfSpec text;
    // The text layer is counted without spaces: 4 + 5 + 4 gives the 13 expected in the "warn"
    // case.
    text.pages = {{"some words here"}};
    write_bytes(work / "text.pdf", make_pdf(text));
    write_bytes(work / "garbage.pdf", "not a pdf at all");
    struct Case {
        std::string name, body;
        // Compared whole in both branches, so an extra line in the answer fails the case.
        std::string want;  // the error, or the start of the answer
        bool error;
    };
    const std::string out = p("o.pdf");
    // The cases cover a failing exit code, a clean exit without output, a warning on stderr, a PDF
    // without text and a file that is no PDF. In the last three a file was produced, so the call
    // succeeds and the trouble is at most reported. Text from stderr is expected trimmed: '  x'
    // becomes "x".
    const std::vector<Case> cases = {
        {"fail", "printf '  x\\n' >&2; exit 1", "the tool failed: pandoc exit code 1: x", true},
        {"nothing", "exit 0",
         "the tool failed: conversion did not produce " + out + ": No such file or directory", true},
        {"warn", "echo ' careful: one ' >&2; cp '" + p("text.pdf") + "' \"$out\"",
         fmt::format("[pdf_write] 已写入 {} ({} bytes) 字体 WenQuanYi Micro Hei\n[回读] 共 1 页, 文字层 13 字\n转换警告:\ncareful: one",
                     out, make_pdf(text).size()),
         false},
        {"blank", "cp '" + p("blank.pdf") + "' \"$out\"",
         fmt::format("[pdf_write] 已写入 {} ({} bytes) 字体 WenQuanYi Micro Hei\n[回读] 共 3 页, 文字层 0 字\n[回读] 异常: "
                     "PDF 文字层为空, 内容可能没有渲染出来",
                     out, make_pdf(blank).size()),
         false},
        {"garbage", "cp '" + p("garbage.pdf") + "' \"$out\"",
         fmt::format("[pdf_write] 已写入 {} (16 bytes) 字体 WenQuanYi Micro Hei", out), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both are cleared for each case, so neither an input logged earlier nor a PDF from a
        // previous case can satisfy the checks.
        fs::remove(inputs());
        fs::remove(out);
        use(options(stand_in(c.name + ".sh", c.body)));
        LogCapture logs;
        const auto r = write(ctx, {{"path", out}, {"markdown", "# hello\n"}});
        if (c.error) {
            EXPECT_EQ(r.text, c.want);
        } else {
            ASSERT_FALSE(r.error) << *r.error;
            EXPECT_EQ(r.text, c.want);
        }
        expect_inputs_gone();
        // A file that cannot be read back still counts as written: the answer has no read-back
        // line, and the reason goes to the log alone.
        if (c.name == "garbage") {
            const auto lines = logs.lines();
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
                return l.starts_with("[ai] 回读失败 path=" + out + " error=load pdf: ");
            }));
        }
    }

    // Past a shortened limit the child is killed.
    fs::remove(inputs());
    // Known by its arguments: in its sandbox its own pid is not the one seen here.
    auto slow = options(stand_in("slow.sh", "exec sleep 60.0421"));
    // Set before use(), which hands the options to the converter. Two seconds is far below the 60
    // that the script sleeps.
    slow.limit = std::chrono::seconds(2);
    use(slow);
    const auto r = write(ctx, {{"path", out}, {"markdown", "# hello\n"}});
    EXPECT_EQ(r.text, "the tool failed: pandoc did not finish within 2s");
    // The odd duration makes the process easy to recognise. The 2 second limit and this 20 second
    // wait end well before the sleep would, so its disappearance means it was killed.
    EXPECT_TRUE(eventually([] { return !process_running({"sleep", "60.0421"}); }, std::chrono::seconds(20)))
        << "the child is gone";
    expect_inputs_gone();
}

TEST_F(PdfWriteTool, WithoutACandidateFontNoFontIsPassed) {
    const fs::path lister = work / "fc-list";
    // Neither line names a candidate font, so the search comes up empty whatever is installed on
    // the machine.
    write_bytes(lister, "#!/bin/sh\necho 'DejaVu Sans,DejaVu Sans Light'\necho 'Some Serif'\n");
    fs::permissions(lister, fs::perms(0755));
    const fs::path args_log = work / "args.log";
    // This call supplies the path and the executable bit; the script's text is replaced below
    // before it runs.
    auto o = options(stand_in("args.sh", "printf '%s\\n' \"$@\" > '" + args_log.string() + "'; cp '" +
                                             p("text.pdf") + "' \"$out\""));
    // The stand-in's own arguments are gone after its loop; record them before.
    write_bytes(work / "args.sh", "#!/bin/sh\n"
                                  "if [ \"$1\" = \"--list-extensions=gfm\" ]; then echo '-raw_attribute -hard_line_breaks'; exit 0; fi\n"
                                  "echo \"$1\" >> '" + inputs().string() + "'\n"
                                  "printf '%s\\n' \"$@\" > '" + args_log.string() + "'\n"
                                  "while [ $# -gt 0 ]; do [ \"$1\" = \"--output\" ] && out=\"$2\"; shift; done\n"
                                  "cp '" + p("text.pdf") + "' \"$out\"\n");
    PdfSpec text;
    text.pages = {{"words"}};
    write_bytes(work / "text.pdf", make_pdf(text));
    o.font_lister = lister;
    use(o);
    auto ctx = open("r1", ConfirmMode::Silent);
    LogCapture logs;
    const std::string out = p("plain.pdf");
    const auto r = write(ctx, {{"path", out}, {"markdown", "hello"}});
    ASSERT_FALSE(r.error) << *r.error;
    // The answer has no font part after the byte count, and "words" gives the 5 characters.
    EXPECT_EQ(r.text, fmt::format("[pdf_write] 已写入 {} ({} bytes)\n[回读] 共 1 页, 文字层 5 字", out, make_pdf(text).size()));
    const std::string args = slurp(args_log);
    // The log holds one argument per line, so the newlines on both sides match -V only as a whole
    // argument.
    EXPECT_EQ(args.find("\n-V\n"), std::string::npos) << args;
    // Printed into the writer's private folder under the target's name, then moved onto the target.
    const std::string head = "\n--from=gfm+hard_line_breaks+raw_attribute\n--to=html5\n--standalone\n--output\n";
    const auto at = args.find(head);
    ASSERT_NE(at, std::string::npos) << args;
    // Cuts out the single line after --output: it starts where head ends and runs up to the next
    // newline.
    const std::string printed = args.substr(at + head.size(), args.find('\n', at + head.size()) - at - head.size());
    EXPECT_EQ(fs::path(printed).filename(), "plain.pdf");
    // The file lies two levels below "staging", in a folder of its own, so the name can equal the
    // target's without clashing with another call.
    EXPECT_EQ(fs::path(printed).parent_path().parent_path().filename(), "staging") << printed;
    EXPECT_NE(args.find(printed + "\n--pdf-engine\n/usr/bin/weasyprint\n--template\n"), std::string::npos) << args;
    EXPECT_FALSE(fs::exists(printed)) << "the private copy was left";
    const auto lines = logs.lines();
    // The missing font does not fail the call, but the log must name the candidates that were
    // tried.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("[ai] 本机没有找到候选中日韩字体") &&
               l.find("\"PingFang SC\", \"Hiragino Sans GB\"") != std::string::npos &&
               l.find("\"WenQuanYi Micro Hei\"") != std::string::npos;
    }));
}

TEST_F(PdfWriteTool, BadInputIsRefusedBeforeAnythingIsWritten) {
    // Any run of this script would leave a line in the inputs log, which must not exist after the
    // loop.
    use(options(stand_in("never.sh", "exit 3")));
    auto ctx = open("r1", ConfirmMode::Silent);
    // One byte over the limit of 20 * 1024 * 1024 = 20971520.
    write_bytes(work / "big.md", std::string(20971521, 'a'));
    fs::create_directories(work / "folder");
    write_bytes(work / "existing.pdf", "old bytes");
    // Each entry is wrong in one way, so the message shows which check refused it. Markdown of
    // spaces alone counts as missing, and the .docx target lies in a folder that does not exist,
    // which shows that the refusal comes before any folder is made.
    const std::vector<std::pair<json, std::string>> cases = {
        {{{"path", p(".git/x.pdf")}, {"markdown", "x"}},
         "refusing to write inside protected path: " + p(".git/x.pdf") + " (path is inside a .git directory)"},
        {{{"path", (dir / "x.pdf").string()}, {"markdown", "x"}},
         "refusing to write inside protected path: " + (dir / "x.pdf").string() +
             " (path is inside the application data directory)"},
        {{{"path", p("a.pdf")}, {"source", "rel.md"}}, "source must be absolute: rel.md"},
        {{{"path", p("a.pdf")}, {"source", p("folder")}}, "source is not a file: " + p("folder")},
        {{{"path", p("a.pdf")}, {"source", p("big.md")}}, "source too large (max 20971520 bytes): " + p("big.md")},
        {{{"path", p("a.pdf")}, {"markdown", "   "}}, "at least one of source or markdown is required"},
        {{{"path", p("sub/a.docx")}, {"markdown", "x"}}, "path must end with .pdf: " + p("sub/a.docx")},
    };
    for (const auto& [args, want] : cases) {
        SCOPED_TRACE(args.dump());
        const auto r = write(ctx, args);
        EXPECT_EQ(r.error, want);
        // The model sees the same message as the error, behind a fixed prefix.
        EXPECT_EQ(r.text, "the tool failed: " + want);
    }
    EXPECT_FALSE(fs::exists(work / "sub"));
    EXPECT_FALSE(fs::exists(inputs())) << "pandoc never ran";
    // The id is required even in a silent run, where no question is asked.
    const auto no_id = launch(ctx, {{"path", p("a.pdf")}, {"markdown", "x"}}, "").get();
    EXPECT_EQ(no_id.error, "internal_call_id of the tool call is missing");

    // Refused at the gate: the old file stays, no folder is made.
    auto manual = open("r2", ConfirmMode::Manual);
    // launch() rather than write(), since the call stays pending until the question is answered
    // below.
    auto refused = launch(manual, {{"path", p("existing.pdf")}, {"markdown", "# new"}}, "call-no");
    ASSERT_TRUE(asked("call-no"));
    ASSERT_EQ(answer("call-no", AgentAnswerCode::Reject), "ok");
    EXPECT_EQ(refused.get().error, "tool denied: user rejected this operation");
    // Neither "made" nor "deep" exists, so a folder created before the approval would be left
    // behind and found at the end.
    auto refused_deep = launch(manual, {{"path", p("made/deep/x.pdf")}, {"markdown", "# new"}}, "call-no2");
    ASSERT_TRUE(asked("call-no2"));
    const auto questions = settled("call-no2", 1);
    ASSERT_FALSE(questions.empty());
    // The question carries the length of the markdown instead of its text: "# new" is 5
    // characters. A source that was not given appears as null.
    EXPECT_EQ(questions[0]["event"]["args"], (json{{"path", p("made/deep/x.pdf")}, {"source", nullptr}, {"markdown_chars", 5}}));
    ASSERT_EQ(answer("call-no2", AgentAnswerCode::Reject), "ok");
    EXPECT_TRUE(refused_deep.get().error);
    // Checked after both rejected calls have finished, when nothing is left that could still
    // write.
    EXPECT_EQ(slurp(work / "existing.pdf"), "old bytes");
    EXPECT_FALSE(fs::exists(work / "made"));
}

TEST_F(PdfWriteTool, TwoCallsOnOnePathConvertOneAfterTheOther) {
    const fs::path order = work / "order.log";
    PdfSpec text;
    text.pages = {{"words"}};
    write_bytes(work / "text.pdf", make_pdf(text));
    // The one second pause leaves room for an overlap: without the path lock the log could read
    // start, start, end, end.
    use(options(stand_in("turns.sh", "echo start >> '" + order.string() + "'; sleep 1; cp '" + p("text.pdf") +
                                         "' \"$out\"; echo end >> '" + order.string() + "'")));
    auto ctx = open("r1", ConfirmMode::Manual);
    const std::string out = p("shared.pdf");
    auto first = launch(ctx, {{"path", out}, {"markdown", "one"}}, "call-a");
    auto second = launch(ctx, {{"path", out}, {"markdown", "two"}}, "call-b");
    // Both questions must be open before either is answered, so a call waiting for approval does
    // not keep another one on the same path from asking.
    ASSERT_TRUE(asked("call-a"));
    ASSERT_TRUE(asked("call-b"));
    // Both are allowed back to back, so the two conversions are free to start together and only
    // the lock on the path keeps them apart.
    ASSERT_EQ(answer("call-a", AgentAnswerCode::Allow), "ok");
    ASSERT_EQ(answer("call-b", AgentAnswerCode::Allow), "ok");
    ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(first.get().error);
    EXPECT_FALSE(second.get().error);
    // Two unbroken pairs show that the second conversion started after the first had ended. Which
    // call went first is left open.
    EXPECT_EQ(slurp(order), "start\nend\nstart\nend\n");
}

}  // namespace
}  // namespace velmora::test
