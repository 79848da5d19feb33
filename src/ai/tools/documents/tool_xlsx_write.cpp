/*
 * Builds a new workbook from rows of JSON values and puts it in the target's place. call() checks
 * the arguments, asks the approval gate, takes the path's lock and runs save_workbook() as a
 * blocking job. save_workbook() has build_workbook() fill a workbook bound to a staged file,
 * closes it and then commits it, in that order. Building and saving report errors as strings,
 * where an empty one from save means success, and call() turns them into AiToolError.
 */
#include "ai/tools/documents/tool_xlsx_write.hpp"

#include <xlsxwriter.h>

#include <cmath>
#include <cstdio>
#include <variant>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "ai/approval/tool_conflict_manager.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/shared/path_guard.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/keyed_lock.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"

namespace velmora {
// A sheet without a highlight leaves the key out when written as JSON, which keeps the arguments
// shown to the gate short.
VELMORA_JSON(ToolXlsxWriteHighlight, (column, op, value))
VELMORA_JSON(ToolXlsxWriteSheet, (name, rows, highlight))
VELMORA_JSON_OPTIONS(ToolXlsxWriteSheet, o) { o.omit_none({"highlight"}); }
// The call id has a different name in JSON and is not part of the schema in parameters().
VELMORA_JSON(ToolXlsxWriteArgs, (path, sheets, internal_call_id))
VELMORA_JSON_OPTIONS(ToolXlsxWriteArgs, o) { o.rename("internal_call_id", "__internal_call_id"); }
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolXlsxWriteHighlight);
VELMORA_JSON_IMPL(velmora::ToolXlsxWriteSheet);
VELMORA_JSON_IMPL(velmora::ToolXlsxWriteArgs);

namespace velmora {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using Json = nlohmann::json;

namespace {

[[noreturn]] void fail(std::string text) { throw AiToolError::execution(std::move(text)); }

// Columns of a cell's text as a spreadsheet shows it: wide characters take two.
std::size_t display_width(std::string_view text) {
    std::size_t w = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        // Steps by whole characters, not bytes. "编号A" counts 2 + 2 + 1 = 5, although it takes 7
        // bytes in UTF-8.
        const auto step = utf8_util::decode_at(text, pos);
        const char32_t cp = step.cp;
        const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                          (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                          (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                          (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1FAFF) || (cp >= 0x20000);
        w += wide ? 2 : 1;
        pos += step.len;
    }
    return w;
}

// The width "#,##0.##" gives a number: its integral digits with separators and up to two decimals.
std::size_t number_width(double v) {
    if (!std::isfinite(v)) return 3;
    const double a = std::fabs(v);
    // Values under 1 show a single 0 before the point; they are split off because log10 is
    // negative there and minus infinity at 0.
    std::size_t digits = a < 1 ? 1 : std::size_t(std::floor(std::log10(a))) + 1;
    // One separator per full group of three after the first digit. For 1234567.5 that is 7 digits
    // and (7 - 1) / 3 = 2 commas, so 9, and the decimals below bring it to 12. A minus sign adds
    // one more.
    std::size_t w = digits + (digits - 1) / 3 + (v < 0 ? 1 : 0);
    // A fraction that rounds to 0 or to 100 hundredths shows no decimals: 2.999 is displayed as a
    // whole 3. Otherwise a point and two digits are counted, even if the second digit is not
    // shown.
    const double cents = std::round((a - std::floor(a)) * 100);
    if (cents != 0 && cents != 100) w += 3;
    return w;
}

std::string writer_text(lxw_error e) { return lxw_strerror(e); }

// The formats belong to the workbook and are freed with it, so nothing here releases them and they
// must not be used after it is closed.
struct Styles {
    lxw_format* header;
    lxw_format* number;
    lxw_format* red;
};

}  // namespace

// Frees a workbook that was never saved, as when build_workbook() returns early with an error.
// Freeing writes no file; the library produces it on close.
BuiltWorkbook::~BuiltWorkbook() {
    if (wb_) lxw_workbook_free(wb_);
}

// Writes the file by closing the workbook and returns the error text, empty on success. It gives
// up the workbook, so it is meant to be called once, after the last change.
std::string BuiltWorkbook::save() {
    lxw_workbook* wb = wb_;
    wb_ = nullptr;  // closing frees it, whatever the outcome
    const lxw_error e = workbook_close(wb);
    return e == LXW_NO_ERROR ? std::string() : writer_text(e);
}

// Refuses a blank path first, then a relative one, then what the guard forbids, and last a wrong
// extension. "/data/Budget.XLSX" passes because case is ignored, while "/data/budget.xls" does
// not.
fs::path ToolXlsxWrite::resolve_path(std::string_view path) {
    if (utf8_util::trim(path).empty()) fail("path is empty");
    const fs::path p{std::string(path)};
    if (!p.is_absolute()) fail(fmt::format("path must be absolute: {}", path));
    // The guard first: a protected file is refused as that, whatever its name ends with.
    PathGuard::ensure_writable(p);
    // ".xlsx" alone is a hidden name without an extension.
    const std::string ext = p.extension().string();
    if (ext.size() != 5 || utf8_util::to_lower(ext) != ".xlsx") fail(fmt::format("path must end with .xlsx: {}", path));
    return p;
}

// Fills a workbook bound to `file` and returns it unsaved, or returns the text of the first error.
// On an error `built` goes out of scope and frees what was made so far.
std::variant<BuiltWorkbook, std::string> ToolXlsxWrite::build_workbook(const std::vector<ToolXlsxWriteSheet>& sheets,
                                                                       const fs::path& file) {
    BuiltWorkbook built(workbook_new(file.c_str()));
    lxw_workbook* wb = built.get();
    if (!wb) return std::string("cannot create a workbook");
    // `red` sets nothing but the font colour, so a highlighted cell keeps its own number format
    // and fill.
    Styles st{workbook_add_format(wb), workbook_add_format(wb), workbook_add_format(wb)};
    format_set_bold(st.header);
    format_set_bg_color(st.header, 0xD9D9D9);
    format_set_num_format(st.number, "#,##0.##");
    format_set_font_color(st.red, 0xFF0000);

    for (const auto& sheet : sheets) {
        const std::string& name = sheet.name;
        if (utf8_util::trim(name).empty()) return std::string("sheet name is empty");
        if (sheet.rows.size() > kMaxRows)
            return fmt::format("sheet `{}` rows {} exceed limit {}", name, sheet.rows.size(), kMaxRows);
        // The writer checks a name (and its uniqueness, case ignored) as the sheet is added.
        if (const lxw_error e = workbook_validate_sheet_name(wb, name.c_str()); e != LXW_NO_ERROR)
            return fmt::format("sheet `{}`: {}", name, writer_text(e));
        lxw_worksheet* ws = workbook_add_worksheet(wb, name.c_str());
        if (!ws) return fmt::format("sheet `{}`: cannot add the worksheet", name);
        // A sheet without rows stays in the workbook as a blank one, with no frozen row, highlight
        // or widths.
        if (sheet.rows.empty()) continue;

        std::vector<std::size_t> widths;
        for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
            const auto& row = sheet.rows[r];
            if (row.size() > kMaxCols)
                return fmt::format("sheet `{}` row {} cols {} exceed limit {}", name, r, row.size(), kMaxCols);
            // Rows may differ in length; the widths grow to the longest one, and new columns start
            // at 0.
            if (widths.size() < row.size()) widths.resize(row.size(), 0);
            const bool head = r == 0;
            for (std::size_t c = 0; c < row.size(); ++c) {
                const Json& v = row[c].raw();
                // The limits on rows and columns were checked before these casts, which could
                // otherwise cut a large index down to a wrong cell.
                const auto rr = lxw_row_t(r);
                const auto cc = lxw_col_t(c);
                lxw_error e = LXW_NO_ERROR;
                std::size_t w = 0;
                if (v.is_null()) {
                    // An empty header cell is still written so that it gets the grey fill;
                    // elsewhere null leaves the cell unwritten.
                    if (head) e = worksheet_write_blank(ws, rr, cc, st.header);
                } else if (v.is_boolean()) {
                    e = worksheet_write_boolean(ws, rr, cc, v.get<bool>(), head ? st.header : nullptr);
                    // Room for "FALSE", the longer of the two words.
                    w = 5;
                } else if (v.is_number()) {
                    // A worksheet stores numbers as doubles, so JSON integers are exact up to
                    // 2^53.
                    const double d = v.get<double>();
                    e = worksheet_write_number(ws, rr, cc, d, head ? st.header : st.number);
                    w = number_width(d);
                } else {
                    // Arrays and objects are stored as their JSON text. Since this goes through
                    // the string writer, a text such as "=A1" stays text and does not become a
                    // formula.
                    const std::string text = v.is_string() ? v.get_ref<const std::string&>() : v.dump();
                    e = worksheet_write_string(ws, rr, cc, text.c_str(), head ? st.header : nullptr);
                    w = display_width(text);
                }
                // Row and column in the message count from 0, as in the caller's array.
                if (e != LXW_NO_ERROR) return fmt::format("sheet `{}` row {} col {}: {}", name, r, c, writer_text(e));
                widths[c] = std::max(widths[c], w);
            }
        }
        worksheet_freeze_panes(ws, 1, 0);

        // With the header alone there is nothing to highlight, and the range below would run from
        // row 1 back to row 0.
        if (sheet.highlight && sheet.rows.size() >= 2) {
            const auto& h = *sheet.highlight;
            // The lambda gives the rule's error text, empty on success, so that each failure gets
            // the sheet's name added in one place.
            auto rule = [&]() -> std::string {
                // Checked before the column is narrowed to lxw_col_t, where a large value could
                // wrap round to another column.
                if (h.column >= kMaxCols) return fmt::format("highlight column {} exceeds limit {}", h.column, kMaxCols);
                const std::string op(utf8_util::trim(h.op));
                lxw_conditional_format cf{};
                cf.type = LXW_CONDITIONAL_TYPE_CELL;
                if (op == "==" || op == "=") {
                    cf.criteria = LXW_CONDITIONAL_CRITERIA_EQUAL_TO;
                } else if (op == ">") {
                    cf.criteria = LXW_CONDITIONAL_CRITERIA_GREATER_THAN;
                } else if (op == "<") {
                    cf.criteria = LXW_CONDITIONAL_CRITERIA_LESS_THAN;
                } else {
                    return fmt::format("unsupported highlight op `{}`, expected one of >, <, ==", op);
                }
                cf.value = h.value;
                cf.format = st.red;
                const auto col = lxw_col_t(h.column);
                const lxw_error e =
                    worksheet_conditional_format_range(ws, 1, col, lxw_row_t(sheet.rows.size() - 1), col, &cf);
                return e == LXW_NO_ERROR ? std::string() : writer_text(e);
            }();
            if (!rule.empty()) return fmt::format("sheet `{}` highlight: {}", name, rule);
        }

        for (std::size_t c = 0; c < widths.size(); ++c) {
            // A column holding nothing but nulls or empty strings keeps the default width. Others
            // get two spare characters and stop at 100, so 12 gives 14 and 300 gives 100.
            if (widths[c] == 0) continue;
            worksheet_set_column(ws, lxw_col_t(c), lxw_col_t(c), double(std::min<std::size_t>(widths[c] + 2, 100)),
                                 nullptr);
        }
    }
    return built;
}

// Returns the error text, empty once the file is committed. A failure to build or close returns
// before commit(), so an incomplete workbook is not committed over the target.
std::string ToolXlsxWrite::save_workbook(const fs::path& target, const std::vector<ToolXlsxWriteSheet>& sheets) {
    // An optional, because construction can throw inside the try block while the object has to
    // outlive it. Declared before `built`, it is also destroyed after the workbook that uses its
    // file.
    std::optional<StagedWrite> staged;
    try {
        staged.emplace(StagedWrite::at(target));
    } catch (const AiToolError& e) {
        return e.text();
    }
    auto built = build_workbook(sheets, staged->file());
    if (auto* error = std::get_if<std::string>(&built)) return *error;
    std::string error = std::get<BuiltWorkbook>(built).save();
    if (!error.empty()) return error;
    try {
        staged->commit();
    } catch (const AiToolError& e) {
        return e.text();
    }
    return error;
}

// Checks everything it can before the gate, so that the user is not asked about a request that
// would be refused anyway.
awaitable<std::string> ToolXlsxWrite::call(Args args, kiln_agent::ToolContext& ctx) const {
    const AiRunContext& run = require_run_context(ctx);
    if (!args.internal_call_id) fail("internal_call_id of the tool call is missing");
    if (args.sheets.empty()) fail("sheets is empty");
    if (args.sheets.size() > kMaxSheets) fail(fmt::format("sheets {} exceed limit {}", args.sheets.size(), kMaxSheets));
    const fs::path target = resolve_path(args.path);
    const std::size_t count = args.sheets.size();
    // Shared ownership lets the job keep the rows without a further copy; the count was taken
    // first because the move empties args.sheets.
    auto sheets = std::make_shared<const std::vector<ToolXlsxWriteSheet>>(std::move(args.sheets));
    // The gate is shown the arguments without the call id.
    const ToolXlsxWriteArgs asked{args.path, *sheets, std::nullopt};
    co_await gate_->confirm_before_execute(run, *args.internal_call_id, std::string(kName), asked);

    // The lock is taken after the approval, so waiting for the user does not block other work on
    // the same path.
    KeyedLocks::Guard guard = co_await manager_->lock_path(ToolManager::local_path_key(target));
    // The job holds the lock itself: it ends when the write does, even if this call is gone by then.
    auto error = std::make_shared<std::string>();
    // The job owns or shares all it uses: the lock, the rows, the target and the error slot. It is
    // mutable so that it can release the guard as soon as the save is done.
    std::function<void()> job = [guard = std::move(guard), sheets, target, error]() mutable {
        *error = save_workbook(target, *sheets);
        guard.reset();
    };
    co_await runtime::blocking_void(std::move(job));
    if (!error->empty()) fail(*error);
    std::string text = fmt::format("wrote {} sheet(s) to {}", count, target.string());
    publish_items(ctx, {WrapItem::wrap_item(std::nullopt, text)});
    co_return text;
}

std::string ToolXlsxWrite::description() const {
    return "在本应用所在宿主机上写入或覆盖 .xlsx 文件，适合纯数据表的快捷导出。表头用真实列名和单位，多类数据分表，不要无表头裸"
           "数字。sheets 为多张工作表，每张工作表的 rows 是二维数组；单元格类型按 JSON 类型自动写入：string→文本、number→数字、"
           "boolean→布尔、null→空单元格。第一行按表头处理（加粗、浅灰底、冻结），列宽自动适配，数字列保留数值类型并用千分位格式；"
           "可选 highlight 按某一列的数值条件把命中单元格文字标红（如 {column: 2, op: \">\", value: 100}）。需要公式、复杂样式、"
           "合并单元格、图表、数据校验或修改已有 xlsx 时，改用 script_run 写脚本（exceljs 或 openpyxl）。执行前会请求用户确认，"
           "成功后会覆盖原文件。";
}

// The limit of 32 sheets is typed into the description, so it must be changed together with
// kMaxSheets, which call() enforces.
kiln_agent::Value ToolXlsxWrite::parameters() const {
    const Json highlight = {
        {"type", "object"},
        {"description", "可选：按数值条件把某一列命中的单元格文字标红（表头行不参与）"},
        {"properties",
         {{"column", {{"type", "integer"}, {"description", "列下标，从 0 开始"}}},
          {"op", {{"type", "string"}, {"enum", {">", "<", "=="}}, {"description", "比较运算符"}}},
          {"value", {{"type", "number"}, {"description", "比较阈值"}}}}},
        {"required", {"column", "op", "value"}}};
    // The items schema of a cell is left empty, since a cell may be a string, number, boolean or
    // null.
    const Json sheet = {
        {"type", "object"},
        {"properties",
         {{"name", {{"type", "string"}, {"description", "工作表名"}}},
          {"rows",
           {{"type", "array"},
            {"items", {{"type", "array"}, {"items", Json::object()}}},
            {"description", "二维数组，行→列；第一行视为表头（加粗、冻结）；单元格值按 JSON 类型写入"}}},
          {"highlight", highlight}}},
        {"required", {"name", "rows"}}};
    return kiln_agent::Value(Json{
        {"type", "object"},
        {"properties",
         {{"path", {{"type", "string"}, {"description", ".xlsx 文件绝对路径"}}},
          {"sheets", {{"type", "array"}, {"items", sheet}, {"description", "工作表列表，最多 32 张"}}}}},
        {"required", {"path", "sheets"}},
    });
}

kiln_agent::DynamicTool ToolXlsxWrite::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolXlsxWrite::start() {
    // The manager gets a copy that shares this object's manager and gate.
    manager_->register_tool(std::make_shared<ToolXlsxWrite>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolXlsxWrite, 200, [](AppRegistry& app) {
    return std::make_shared<ToolXlsxWrite>(app.require<ToolManager>(), app.require<ToolConflictManager>());
});

}  // namespace velmora
