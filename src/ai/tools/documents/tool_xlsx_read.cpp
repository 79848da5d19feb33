/*
 * Answers with a window of one sheet's rows as JSON, and keeps a Markdown full text of the whole
 * workbook beside it. call() checks the path, opens the file once, has the store make or reuse the
 * full text through render_markdown(), and then reads the window from the workbook itself with
 * read_window(). Both readers go through sheet::read_rows, so an offset printed in the full text
 * can be passed back to the tool. Reader errors are turned into AiToolError on the way out.
 */
#include "ai/tools/documents/tool_xlsx_read.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "ai/derived/derived_store.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/shared/path_guard.hpp"
#include "ai/tools/documents/document/opened_source.hpp"
#include "ai/tools/documents/sheet/workbook_reader.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"

namespace velmora {
VELMORA_JSON(ToolXlsxReadArgs, (path, sheet, offset, limit, refresh))
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolXlsxReadArgs);

namespace velmora {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using Json = nlohmann::json;
using sheet::Cell;

namespace {

// Marked noreturn so that functions ending in a catch block that calls it, such as open(), need no
// return value there.
[[noreturn]] void fail(std::string text) { throw AiToolError::execution(std::move(text)); }

// Writes the shortest digits that read back as the same double, without an exponent: 1e21 becomes
// a 1 and 21 zeros. NaN and the infinities are named first.
std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // Fixed notation can be long: the largest double has 309 digits before the point, and the
    // smallest one needs over 320 characters after it. 400 bytes hold either, with a sign.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

// `path` is where the bytes are read, `named` the name whose extension tells the format.
std::unique_ptr<sheet::Workbook> open(const fs::path& path, const fs::path& named) {
    try {
        return sheet::open_workbook(path, named);
    } catch (const sheet::ReadError& e) {
        fail(e.what());
    }
}

}  // namespace

// Gives a cell as text for one Markdown table row. An empty cell falls out of the switch and
// yields an empty string.
std::string ToolXlsxRead::cell_to_text(const Cell& c) {
    switch (c.kind) {
        case Cell::Kind::Int: return std::to_string(c.integer);
        case Cell::Kind::Float:
        case Cell::Kind::DateTime: return float_text(c.number);
        case Cell::Kind::Text: {
            std::string out;
            out.reserve(c.text.size());
            // A line break would end the table row and a bare pipe would start a new column, so
            // "a|b" followed by a newline and "c" becomes "a\|b c". Working by bytes is fine in
            // UTF-8, where neither character occurs inside a longer sequence.
            for (const char ch : c.text) {
                if (ch == '\n') {
                    out += ' ';
                } else if (ch == '|') {
                    out += "\\|";
                } else {
                    out += ch;
                }
            }
            return out;
        }
        case Cell::Kind::Bool: return c.flag ? "true" : "false";
        case Cell::Kind::IsoDateTime:
        case Cell::Kind::IsoDuration: return c.text;
        case Cell::Kind::Error: return fmt::format("#ERROR:{}", sheet::error_name(c.error));
        case Cell::Kind::Empty: break;
    }
    return {};
}

json::Value ToolXlsxRead::cell_to_json(const Cell& c) {
    switch (c.kind) {
        case Cell::Kind::Int: return nlohmann::json(c.integer);
        // JSON has no NaN or infinity, so such a number becomes null.
        case Cell::Kind::Float: return std::isfinite(c.number) ? nlohmann::json(c.number) : nlohmann::json();
        case Cell::Kind::Text:
        case Cell::Kind::IsoDateTime:
        case Cell::Kind::IsoDuration: return nlohmann::json(c.text);
        case Cell::Kind::Bool: return nlohmann::json(c.flag);
        // Dates held as numbers and error cells go out as strings, in the same form as in the full
        // text: a date stored as 45000.5 gives "45000.5".
        case Cell::Kind::DateTime:
        case Cell::Kind::Error: return nlohmann::json(cell_to_text(c));
        case Cell::Kind::Empty: break;
    }
    return {};
}

// Trimming serves just the blank test; the path itself is used as given, so one with a leading
// space is refused as not absolute.
fs::path ToolXlsxRead::resolve_path(std::string_view path) {
    if (utf8_util::trim(path).empty()) fail("path is empty");
    const fs::path p{std::string(path)};
    if (!p.is_absolute()) fail(fmt::format("path must be absolute: {}", path));
    PathGuard::ensure_readable(p);
    return p;
}

// Makes one section per sheet, with the first row as the table's header.
std::string ToolXlsxRead::render_markdown(const fs::path& path, const fs::path& named) {
    auto book = open(path, named);
    std::string out;
    for (const auto& name : book->sheet_names()) {
        sheet::SheetRows rows;
        try {
            rows = sheet::read_rows(*book, name, 0, kFullTextRows, kMaxCells);
        } catch (const sheet::ReadError&) {
            // One unreadable sheet is left out and the rest are still rendered; a workbook that
            // cannot be opened fails as a whole.
            continue;
        }
        fmt::format_to(std::back_inserter(out), "## Sheet: {} ({} 行)\n\n", name, rows.height);
        for (std::size_t k = 0; k < rows.rows.size(); ++k) {
            out += "| ";
            const auto& row = rows.rows[k];
            for (std::size_t c = 0; c < row.size(); ++c) {
                if (c > 0) out += " | ";
                out += cell_to_text(row[c]);
            }
            out += " |\n";
            // Markdown needs a separator line under the header row. Two cells give "| --- | ---
            // |", and a row without cells still gets one column.
            if (k == 0) {
                out += '|';
                for (std::size_t c = 0; c < std::max<std::size_t>(row.size(), 1); ++c) out += " --- |";
                out += '\n';
            }
        }
        // The count comes from the rows actually returned, so it holds whichever limit stopped the
        // read. With 25000 rows and 20000 returned, the note says 5000 remain and gives
        // offset=20000, the first missing row since offsets start at 0.
        if (rows.rows.size() < rows.height) {
            const std::uint64_t k = rows.rows.size();
            fmt::format_to(std::back_inserter(out), "... 其余 {} 行未落盘, 用 xlsx_read sheet={} offset={} 读取\n",
                           rows.height - k, name, k);
        }
        out += '\n';
    }
    return out;
}

std::string ToolXlsxRead::read_window(const fs::path& path, const fs::path& named,
                                      const std::optional<std::string>& wanted, std::uint64_t offset,
                                      std::uint64_t limit) {
    auto book = open(path, named);
    const auto& names = book->sheet_names();
    if (names.empty()) fail("workbook has no sheet");
    // Without a requested sheet the first one is read; the check above makes front() valid.
    const std::string name = wanted ? *wanted : names.front();
    sheet::SheetRows rows;
    try {
        rows = sheet::read_rows(*book, name, offset, limit, kMaxCells);
    } catch (const sheet::ReadError& e) {
        fail(fmt::format("sheet `{}`: {}", name, e.what()));
    }
    Json out_rows = Json::array();
    for (const auto& row : rows.rows) {
        Json r = Json::array();
        for (const auto& c : row) r.push_back(cell_to_json(c).raw());
        out_rows.push_back(std::move(r));
    }
    // total_rows is the height of the whole sheet, not of the window, so a caller can tell whether
    // to go on: offset 200 with 200 rows out of 450 leaves the next window at 400.
    const Json window = {{"offset", offset},
                         {"rows", std::move(out_rows)},
                         {"sheet", name},
                         {"sheet_names", names},
                         {"total_rows", rows.height}};
    // Invalid UTF-8 in a cell or sheet name is replaced; the default handler of dump() would throw
    // instead.
    return window.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Makes sure the full text exists before reading the window, because the answer opens with the
// stored document's header.
awaitable<std::string> ToolXlsxRead::call(Args args, kiln_agent::ToolContext& ctx) const {
    const AiRunContext& run = require_run_context(ctx);
    const fs::path path = resolve_path(args.path);
    // Opened once and judged by its descriptor; every later read goes through
    // it, so a link flipped after the checks by name reads nothing else.
    const auto file = open_document_source(path, args.path, kMaxBytes,
                                            [&](const std::string&) { return fmt::format("file not found: {}", args.path); });
    // The descriptor's path need not carry the workbook's extension, so the original `path` goes
    // along with it as `named`.
    const fs::path source = file->proc_path();
    const std::uint64_t offset = args.offset.value_or(0);
    // No limit gives 200, 5000 is cut to 2000, and 0 stays 0.
    const std::uint64_t limit = args.limit ? std::min(*args.limit, kMaxWindow) : kWindow;

    // The job captures `file` as well as its path, which keeps the opened file alive for as long
    // as the conversion holds the lambda.
    DerivedStore::ConvertBlocking render = [file, source, path] { return render_markdown(source, path); };
    std::optional<std::pair<Derived, std::string>> doc;
    std::optional<std::string> failure;
    try {
        doc = co_await store_->ensure_file_document(path, DerivedKind::Xlsx, args.refresh.value_or(false),
                                                    std::move(render), source);
    } catch (const AiToolError& e) {
        failure = e.text();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Past this line `doc` is set, as the try block either filled it or left a failure text.
    if (failure) fail(*failure);
    // A run without a chat id still gets its answer; the document is just not recorded for a chat.
    if (auto chat = sessions_->chat_id(run.req_id)) co_await store_->record_material(*chat, doc->first);
    const fs::path root = DerivedStore::root();
    std::function<std::string()> window = [&] { return read_window(source, path, args.sheet, offset, limit); };
    const std::string rows = co_await runtime::blocking(window);
    std::string text = fmt::format("{}\n\n{}", doc->first.header(root), rows);
    publish_items(ctx, {WrapItem::wrap_item(std::nullopt, text)});
    co_return text;
}

// The default of 200 and the maximum of 2000 are typed into this text and into parameters(), so
// they must be changed together with kWindow and kMaxWindow.
std::string ToolXlsxRead::description() const {
    return "读取本应用所在宿主机上的 Excel 文件（.xlsx/.xls/.xlsm/.xlsb/.ods）。可指定 sheet（工作表名，不填时读第一张）、"
           "offset（起始行 0-based）、limit（最多返回行数，默认 200，最大 2000）。返回 JSON：{sheet_names, sheet, total_rows, "
           "rows}，rows 是二维数组，单元格类型按原始 JSON 类型返回（字符串/数字/布尔/null）。首次读取会把整个工作簿保存为一份 "
           "Markdown 全文（返回开头给出路径，每张表一节 `## Sheet: 名称`），之后翻页、用 code_search/code_semantic 找内容可直接对"
           "那个路径操作；文件内容变了自动重新解析，也可传 refresh=true 强制。";
}

kiln_agent::Value ToolXlsxRead::parameters() const {
    return kiln_agent::Value(Json{
        {"type", "object"},
        {"properties",
         {{"path", {{"type", "string"}, {"description", "Excel 文件绝对路径"}}},
          {"sheet", {{"type", "string"}, {"description", "工作表名；不传时使用第一张"}}},
          {"offset", {{"type", "integer"}, {"description", "起始行 0-based，默认 0"}}},
          {"limit", {{"type", "integer"}, {"description", "最多返回行数，默认 200，最大 2000"}}},
          {"refresh", {{"type", "boolean"}, {"description", "true 忽略已保存的全文重新解析；默认 false"}}}}},
        {"required", {"path"}},
    });
}

kiln_agent::DynamicTool ToolXlsxRead::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolXlsxRead::start() {
    // The registered copy shares the store, sessions and manager with this object through shared
    // pointers.
    manager_->register_tool(std::make_shared<ToolXlsxRead>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolXlsxRead, 200, [](AppRegistry& app) {
    // The arguments follow the constructor's order, with the manager last, unlike in the two
    // writing tools.
    return std::make_shared<ToolXlsxRead>(app.require<DerivedStore>(), app.require<ChatSessionCacheManager>(),
                                          app.require<ToolManager>());
});

}  // namespace velmora
