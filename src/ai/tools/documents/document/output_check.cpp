/*
 * Reads a finished document back and reduces it to a summary line and a list of issues. A PDF is
 * judged by its page count and text layer. Markdown is scanned once, line by line, with the table
 * state carried from one line to the next. Both give a DocCheck, whose describe() makes the text
 * for the answer.
 */
#include "ai/tools/documents/document/output_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "ai/tools/documents/pdf/pdf_text.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

std::string DocCheck::describe() const {
    std::string out = fmt::format("[回读] {}", summary);
    for (const auto& i : issues) out += fmt::format("\n[回读] 异常: {}", i);
    return out;
}

DocCheck check_pdf(const std::filesystem::path& pdf) {
    const auto extract = pdf_text::extract_text(pdf, 0, 600);
    DocCheck out;
    // A PDF without pages gets just this issue, since its empty text layer follows from it.
    if (extract.total_pages == 0) out.issues.emplace_back("PDF 没有任何页面");
    else if (extract.chars == 0) out.issues.emplace_back("PDF 文字层为空, 内容可能没有渲染出来");
    out.summary = fmt::format("共 {} 页, 文字层 {} 字", extract.total_pages, extract.chars);
    return out;
}

namespace {

// `<img` as a tag name, in any case: pandoc writes a sized image as an HTML tag.
std::uint64_t img_tags(std::string_view line) {
    std::uint64_t n = 0;
    for (std::size_t at = line.find('<'); at != std::string_view::npos; at = line.find('<', at + 1)) {
        if (line.size() - at < 4) break;
        const std::string_view name = line.substr(at + 1, 3);
        const bool img = std::equal(name.begin(), name.end(), "img", [](char a, char b) {
            return static_cast<char>(std::tolower(static_cast<unsigned char>(a))) == b;
        });
        // A tag broken after its name still counts.
        const char next = at + 4 < line.size() ? line[at + 4] : ' ';
        // The character after the name decides: `<img/>` counts and `<imgs>` does not. A closing
        // `</img>` fails earlier, as its three characters are "/im".
        if (img && (next == ' ' || next == '\t' || next == '/' || next == '>')) ++n;
    }
    return n;
}

}  // namespace

DocCheck inspect_markdown(std::string_view text) {
    std::uint64_t headings = 0, tables = 0, images = 0, chars = 0, header_only = 0, data_rows = 0;
    bool in_table = false;
    // A table is judged when it ends, so this runs on a line without a leading pipe and once more
    // after the last line.
    auto end_table = [&] {
        if (in_table && data_rows == 0) ++header_only;
        in_table = false;
    };
    std::size_t pos = 0;
    auto one = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string_view t = utf8_util::trim(line);
        if (t.starts_with('#')) ++headings;
        for (std::size_t at = t.find("!["); at != std::string_view::npos; at = t.find("![", at + 2)) ++images;
        images += img_tags(t);
        // Steps by code point, so 中文 adds 2 and not its 6 bytes. Markdown signs count too.
        for (std::size_t p = 0; p < t.size();) {
            const auto step = utf8_util::decode_at(t, p);
            if (!utf8_util::is_white_space(step.cp)) ++chars;
            p += step.len;
        }
        if (!t.empty() && t.front() == '|') {
            if (!in_table) {
                ++tables;
                data_rows = 0;
            } else {
                // "| a |", "|---|", "| 1 |" give one table with one data row: the first line opens
                // it, the second is all separator signs, the third counts. Without the third,
                // data_rows stays 0 and the table is header only.
                std::string_view inner = t;
                while (!inner.empty() && inner.front() == '|') inner.remove_prefix(1);
                while (!inner.empty() && inner.back() == '|') inner.remove_suffix(1);
                const bool separator = !inner.empty() && std::all_of(inner.begin(), inner.end(), [](char c) {
                    return c == ' ' || c == '-' || c == ':' || c == '|';
                });
                if (!separator) ++data_rows;
            }
            in_table = true;
            return;
        }
        end_table();
    };
    // With <=, an empty text or one ending in a newline gives a last empty line, which adds
    // nothing but closes an open table.
    while (pos <= text.size()) {
        const std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            one(text.substr(pos));
            break;
        }
        one(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    end_table();
    DocCheck out;
    if (chars == 0) out.issues.emplace_back("正文为空, 文件里没有可读文字");
    if (header_only > 0) out.issues.push_back(fmt::format("{} 个表格只有表头没有数据行", header_only));
    out.summary = fmt::format("{} 个标题, {} 个表格, {} 张图, 正文 {} 字", headings, tables, images, chars);
    return out;
}

}  // namespace velmora
