/*
 * Rewrites Markdown line by line into a form suited to the chosen output and collects hints about
 * structure that may render badly. normalize() feeds lines in order to a Normalizer, whose fence,
 * blank-run, heading and table state decides how the next line is treated; finish() closes the
 * last table and joins the result. Problems found here do not stop the conversion: they travel as
 * issues to describe_result(), which lists them in the answer together with the writing rules.
 */
#include "ai/tools/documents/document/markdown_normalize.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "ai/tools/documents/document/output_check.hpp"
#include "ai/tools/documents/document/pandoc.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxColumns = 8;

// Raw blocks that pandoc hands through to the named output format, so each break works only for
// its own target.
constexpr std::string_view kPdfBreak = "```{=html}\n<div style=\"break-after: page\"></div>\n```";
constexpr std::string_view kDocxBreak = "```{=openxml}\n<w:p><w:r><w:br w:type=\"page\"/></w:r></w:p>\n```";

// Replaces from left to right without rescanning inserted text. `from` must not be empty: the
// search position would then stop advancing.
std::string replace_all(const std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, pos)) {
        out.append(text, pos, at - pos);
        out.append(to);
        pos = at + from.size();
    }
    out.append(text, pos, std::string::npos);
    return out;
}

// Matches these three lowercase spellings only; other forms of the tag stay as they are.
std::string break_tags(std::string text, std::string_view to) {
    text = replace_all(text, "<br/>", to);
    text = replace_all(text, "<br />", to);
    return replace_all(text, "<br>", to);
}

std::string_view strip_bars(std::string_view t) {
    while (!t.empty() && t.front() == '|') t.remove_prefix(1);
    while (!t.empty() && t.back() == '|') t.remove_suffix(1);
    return t;
}

// Counts cells as one more than the inner bars that are neither escaped nor inside backticks. For
// "| a \| b | c |" the outer bars go, the escaped bar is skipped and the remaining one gives 2.
std::size_t column_count(std::string_view row) {
    const std::string_view inner = strip_bars(utf8_util::trim(row));
    if (inner.empty()) return 1;
    std::size_t n = 1;
    bool escaped = false;
    bool code = false;
    for (char c : inner) {
        if (c == '\\') {
            // Toggling makes a doubled backslash cancel out, so a bar after it separates cells
            // again.
            escaped = !escaped;
        } else if (c == '`') {
            if (!escaped) code = !code;
            escaped = false;
        } else if (c == '|') {
            if (!escaped && !code) ++n;
            escaped = false;
        } else {
            escaped = false;
        }
    }
    return n;
}

// Running tally of the table being read; rows themselves go straight to the output, and the tally
// serves only the hints.
struct OpenTable {
    std::string header;
    std::size_t columns = 0;
    std::size_t data_rows = 0;
    bool separator = false;
    bool differs = false;
};

// Holds the state between lines. It keeps a reference to the base folder, so that optional must
// outlive the object.
class Normalizer {
public:
    Normalizer(const std::optional<fs::path>& base, PageBreakTarget target) : base_(base), target_(target) {}

    void push_issue(std::string issue) {
        // Both the cap and the duplicate test drop the hint silently, which also bounds the linear
        // search.
        if (issues_.size() >= markdown_normalize::kMaxIssues) return;
        if (std::find(issues_.begin(), issues_.end(), issue) != issues_.end()) return;
        issues_.push_back(std::move(issue));
    }

    // Called wherever a table can end, and does nothing when none is open. A table without a
    // separator row gets that one hint alone, since the remaining checks presume a real table.
    void finish_table() {
        if (!table_) return;
        const OpenTable t = std::move(*table_);
        table_.reset();
        const std::string s = markdown_normalize::shorten(t.header);
        if (!t.separator) {
            push_issue(fmt::format("表格缺少 | --- | 分隔行, 会被当成普通文字: 「{}」", s));
            return;
        }
        if (t.differs) push_issue(fmt::format("表格各行竖线数不一致(表头 {} 列): 「{}」", t.columns, s));
        if (t.columns > kMaxColumns) {
            push_issue(fmt::format("表格 {} 列超过 {} 列, 页宽放不下, 请拆表或改为分节描述: 「{}」", t.columns,
                                   kMaxColumns, s));
        }
        if (t.data_rows == 0) push_issue(fmt::format("表格只有表头没有数据行: 「{}」", s));
    }

    // Joins relative image targets to the base folder and leaves alt text and titles alone. With
    // base "/docs", `![a](img/x.png "t")` splits at the first space into `img/x.png` and ` "t"`,
    // giving `![a](/docs/img/x.png "t")`. An incomplete image ends the loop, and the rest of the
    // line is copied as is.
    std::string rewrite_images(std::string_view line) {
        std::string out;
        std::size_t pos = 0;
        while (true) {
            const std::size_t bang = line.find("![", pos);
            if (bang == std::string_view::npos) break;
            const std::size_t open = line.find("](", bang + 2);
            if (open == std::string_view::npos) break;
            const std::size_t close = line.find(')', open + 2);
            if (close == std::string_view::npos) break;
            const std::string_view target = line.substr(open + 2, close - open - 2);
            const std::size_t space = target.find(' ');
            const std::string_view url = space == std::string_view::npos ? target : target.substr(0, space);
            const std::string_view rest = space == std::string_view::npos ? std::string_view{} : target.substr(space);
            // Angle brackets are stripped for classifying and joining; web, data and absolute
            // targets are written back with them.
            std::string_view u = url;
            while (!u.empty() && (u.front() == '<' || u.front() == '>')) u.remove_prefix(1);
            while (!u.empty() && (u.back() == '<' || u.back() == '>')) u.remove_suffix(1);
            std::string new_url(url);
            if (u.starts_with("http://") || u.starts_with("https://") || u.starts_with("data:")) {
            } else if (fs::path(std::string(u)).is_absolute()) {
                if (!exists(fs::path(std::string(u)))) push_issue(fmt::format("图片不存在: {}", u));
            } else if (base_) {
                std::string joined = utf8_util::to_lossy((*base_ / std::string(u)).native());
                // Uses forward slashes because a backslash is an escape character in Markdown.
                std::replace(joined.begin(), joined.end(), '\\', '/');
                if (!exists(fs::path(joined))) push_issue(fmt::format("图片不存在: {}", joined));
                new_url = std::move(joined);
            } else {
                push_issue(fmt::format("图片用了相对路径但没有 source 可供解析, 请改为绝对路径: {}", u));
            }
            out.append(line.substr(pos, open + 2 - pos));
            out += new_url;
            out.append(rest);
            out += ')';
            pos = close + 1;
        }
        out.append(line.substr(pos));
        return out;
    }

    void table_row(std::string r) {
        // A line break would split the row, so the tag becomes a space here, unlike in ordinary
        // text.
        r = break_tags(std::move(r), " ");
        const std::size_t n = column_count(r);
        const std::string_view t = utf8_util::trim(r);
        if (!table_) {
            // The first row sets the column count that later rows, the separator included, are
            // compared with.
            table_ = OpenTable{std::string(t), n, 0, false, false};
        } else {
            const std::string_view inner = strip_bars(t);
            // After the separator every row is data, even one made of dashes. The empty test
            // matters before it too: all_of is true for an empty range, so a row of bare bars
            // would otherwise pass as the separator.
            if (table_->separator || inner.empty()) {
                ++table_->data_rows;
            } else if (std::all_of(inner.begin(), inner.end(),
                                   [](char c) { return c == ' ' || c == '-' || c == ':' || c == '|'; })) {
                table_->separator = true;
            } else {
                ++table_->data_rows;
            }
            if (n != table_->columns) table_->differs = true;
        }
        out_.push_back(std::move(r));
    }

    void line(std::string_view raw) {
        const std::string_view t = utf8_util::trim(raw);
        // Fences are tested first so that code is copied verbatim: no image, tag, heading or
        // blank-line handling applies until the next marker line.
        if (t.starts_with("```") || t.starts_with("~~~")) {
            out_.emplace_back(raw);
            fence_ = !fence_;
            blanks_ = 0;
            return;
        }
        if (fence_) {
            out_.emplace_back(raw);
            return;
        }
        if (t.empty()) {
            // Keeps at most two blank lines in a row; a blank line also ends a table.
            if (++blanks_ <= 2) out_.emplace_back();
            finish_table();
            return;
        }
        if (t == "\\newpage") {
            finish_table();
            out_.emplace_back(target_ == PageBreakTarget::Pdf ? kPdfBreak : kDocxBreak);
            blanks_ = 0;
            return;
        }
        std::size_t hashes = 0;
        while (hashes < t.size() && t[hashes] == '#') ++hashes;
        // Needs one to six hashes and then a space, so "#tag" and seven hashes are ordinary text.
        if (hashes >= 1 && hashes <= 6 && hashes < t.size() && t[hashes] == ' ') {
            finish_table();
            // Zero means no heading yet, so the first may have any level. After H1, an H3 is
            // reported because 3 > 1 + 1; going back up is fine.
            if (last_level_ != 0 && hashes > last_level_ + 1) {
                push_issue(fmt::format("标题跳级: 「{}」从 H{} 直接到 H{}", markdown_normalize::shorten(t),
                                       last_level_, hashes));
            }
            last_level_ = hashes;
            out_.emplace_back(raw);
            blanks_ = 0;
            return;
        }
        // Runs before the table branch, so images inside cells are resolved as well.
        std::string r = raw.find("![") != std::string_view::npos ? rewrite_images(raw) : std::string(raw);
        if (t.starts_with('|')) {
            table_row(std::move(r));
        } else {
            finish_table();
            r = break_tags(std::move(r), "\n");
            const std::string lower = ascii_lower(t);
            // "<p " and "<p>" are listed apart so that "<pre" does not match. Only the start of
            // the line is tested, and one hint per line is enough.
            for (std::string_view prefix : {"<table", "<div", "<span", "<p ", "<p>", "<img", "<ul", "<ol"}) {
                if (lower.starts_with(prefix)) {
                    push_issue(fmt::format("裸 HTML 会被丢弃: 「{}…」请改成 Markdown 结构", prefix));
                    break;
                }
            }
            out_.push_back(std::move(r));
        }
        blanks_ = 0;
    }

    Normalized finish() {
        // A table that runs to the end of the text has no following line to close it.
        finish_table();
        std::string text;
        for (std::size_t i = 0; i < out_.size(); ++i) {
            if (i) text += '\n';
            text += out_[i];
        }
        while (text.ends_with("\n\n")) text.pop_back();
        text += '\n';
        return Normalized{std::move(text), std::move(issues_)};
    }

private:
    static bool exists(const fs::path& p) {
        // The error_code overload returns false instead of throwing, so a path that cannot be
        // examined is reported as a missing image.
        std::error_code ec;
        return fs::exists(p, ec);
    }
    static std::string ascii_lower(std::string_view t) {
        std::string out(t);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }

    const std::optional<fs::path>& base_;
    PageBreakTarget target_;
    bool fence_ = false;
    std::size_t blanks_ = 0;
    std::size_t last_level_ = 0;
    std::optional<OpenTable> table_;
    std::vector<std::string> issues_;
    std::vector<std::string> out_;
};

// Rule 2 spells out the column limit as text; keep it in step with kMaxColumns.
constexpr std::string_view kConventions =
    "[Markdown 结构约定] 版式（字体/表格边框/代码块底色/页边距）由模板自动套用，不用在 Markdown 里控制；只需守住结构：\n"
    "1. 标题从 # 开始逐级递进，不跳级。\n"
    "2. 表格用管道表：表头行 + | --- | 分隔行 + 数据行，每行竖线数一致；单元格内不换行、不放列表；超过 8 列拆表。\n"
    "3. 图片写 ![说明](绝对路径或 https 链接)；相对路径只在传了 source 时才能解析。\n"
    "4. 不写裸 HTML（<table>/<div>/<span style> 会被丢弃）；<br> 会被自动替换成换行。\n"
    "5. 代码块用三反引号并标语言；行内代码用单反引号。\n"
    "6. 分页独占一行写 \\newpage。\n"
    "7. 封面、页眉页脚、分栏、指定字体字号不是 Markdown 能力，改用 script_run（python-docx / docx / pptxgenjs）。\n"
    "8. 内容必须是可交付成品：开头有标题和摘要或结论，中间按节展开，数据用表格，不要无标题流水账。";

}  // namespace

namespace markdown_normalize {

// Cuts on a character boundary after 40 decoded characters. Text of exactly 40 comes back whole;
// 41 gives the first 40 plus an ellipsis.
std::string shorten(std::string_view text) {
    std::size_t pos = 0;
    std::size_t chars = 0;
    while (pos < text.size() && chars < 40) {
        pos += utf8_util::decode_at(text, pos).len;
        ++chars;
    }
    if (pos >= text.size()) return std::string(text);
    return std::string(text.substr(0, pos)) + "\u2026";
}

Normalized normalize(std::string_view text, const std::optional<fs::path>& base_dir, PageBreakTarget target) {
    Normalizer n(base_dir, target);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(pos, end - pos);
        // Dropping the carriage return turns CRLF input into LF output. A final newline adds no
        // extra empty line, because the loop stops at the end of the text.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        n.line(line);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    return n.finish();
}

}  // namespace markdown_normalize

// Font, check, warnings and hints appear only when present; the conventions are appended only with
// hints, so a clean document gets a short answer.
std::string describe_result(std::string_view label, const ConvertReport& report,
                            const std::vector<std::string>& issues, const std::optional<DocCheck>& check) {
    std::string out = fmt::format("[{}] 已写入 {} ({} bytes)", label, report.path.string(), report.bytes);
    if (report.font) out += fmt::format(" 字体 {}", *report.font);
    if (check) {
        out += '\n';
        out += check->describe();
    }
    const std::string_view warnings = utf8_util::trim(report.warnings);
    if (!warnings.empty()) {
        out += "\n转换警告:\n";
        out += warnings;
    }
    if (!issues.empty()) {
        out += fmt::format("\n[规范提示] 文件已生成, 但 Markdown 有 {} 处不合规, 版式可能受影响; 需要修正时按下面的约定改 "
                           "Markdown 后重新生成:",
                           issues.size());
        for (const auto& i : issues) {
            out += "\n- ";
            out += i;
        }
        out += '\n';
        out += kConventions;
    }
    return out;
}

}  // namespace velmora
