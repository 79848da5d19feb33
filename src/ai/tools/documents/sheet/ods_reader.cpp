// OpenDocument spreadsheets: the tables of content.xml. Repeated rows and
// cells are passed on as blocks, so a row repeated a million times costs
// one row; dates and times stay the ISO texts the file holds.
#include <algorithm>
#include <charconv>

#include "ai/tools/documents/sheet/package.hpp"

namespace velmora::sheet {

namespace {

// A missing, malformed or out-of-range count gives 1, since from_chars leaves n untouched on
// failure; an explicit 0 is raised to 1. The result is therefore at least 1, and positions keep
// advancing.
std::uint32_t repeat_of(const XmlAttrs& a, std::string_view name) {
    const auto v = a.get(name);
    if (!v) return 1;
    std::uint32_t n = 1;
    std::from_chars(v->data(), v->data() + v->size(), n);
    return std::max<std::uint32_t>(n, 1);
}

// Walks content.xml; with a sheet name it passes that table's cells on,
// without one it only collects the names.
struct OdsHandler : XmlHandler {
    std::vector<std::string> names;
    // Unset means names are collected. It is a view, so the string behind it must outlive the
    // parse, and sink must be set along with it.
    std::optional<std::string_view> wanted;
    CellSink* sink = nullptr;
    bool found = false;

    bool in_table = false;
    // 1 is the cell itself, and each element nested in it adds one, so the matching end tags can
    // be told from the cell's own.
    int depth_in_cell = 0;  // > 0 inside a cell
    std::uint64_t row = 0, col = 0;
    std::uint32_t row_repeat = 1, col_repeat = 1;
    // Cells wait here with their start column until the row ends; row_col_repeats holds the column
    // repeat at the same index, so both must grow and clear together.
    std::vector<std::pair<std::uint64_t, Cell>> row_cells;
    std::vector<std::uint32_t> row_col_repeats;
    Cell cell;
    std::string type;
    std::string chars_;
    int paragraphs = 0;
    bool in_p = false;

    void start(std::string_view local, const XmlAttrs& a) override {
        if (local == "table" && !in_table) {
            const std::string name(a.get("name").value_or(""));
            if (!wanted) {
                names.push_back(name);
                // in_table stays false in this mode, which turns the rest of the handler off.
                return;
            }
            if (name == *wanted) {
                in_table = true;
                found = true;
                row = 0;
            }
            return;
        }
        if (!in_table) return;
        // The depth test keeps rows of a table nested inside a cell from resetting the outer row.
        if (local == "table-row" && depth_in_cell == 0) {
            row_repeat = repeat_of(a, "number-rows-repeated");
            col = 0;
            row_cells.clear();
            row_col_repeats.clear();
        } else if ((local == "table-cell" || local == "covered-table-cell") && depth_in_cell == 0) {
            // Covered cells, hidden under a merged one, take the same path because they still
            // occupy columns.
            depth_in_cell = 1;
            col_repeat = repeat_of(a, "number-columns-repeated");
            type = std::string(a.get("value-type").value_or(""));
            chars_.clear();
            paragraphs = 0;
            cell = Cell{};
            auto number = [&](std::string_view v) {
                double d = 0;
                const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
                // The whole text must be a number: "12.5" is stored, while "12abc" leaves the cell
                // empty.
                if (ec == std::errc() && end == v.data() + v.size()) cell = Cell::of_float(d);
            };
            // Walks the raw name and value pairs up to the null end, because get() ignores
            // prefixes and could not tell this attribute from another value-type.
            for (const char** p = a.raw; p && *p; p += 2) {
                const std::string_view key(p[0]);
                if (key == "calcext:value-type" && std::string_view(p[1]) == "error") type = "error";
            }
            if (type == "float" || type == "percentage" || type == "currency") {
                number(a.get("value").value_or(""));
            } else if (type == "date") {
                cell = Cell::of_text(std::string(a.get("date-value").value_or("")), Cell::Kind::IsoDateTime);
            } else if (type == "time") {
                cell = Cell::of_text(std::string(a.get("time-value").value_or("")), Cell::Kind::IsoDuration);
            } else if (type == "boolean") {
                const auto v = a.get("boolean-value").value_or("false");
                cell = Cell::of_bool(v == "true" || v == "1");
            } else if (type == "string") {
                // The attribute takes precedence over the visible paragraphs, which are used at
                // the cell's end only if it left the cell empty.
                if (auto v = a.get("string-value")) cell = Cell::of_text(std::string(*v));
            }
        } else if (depth_in_cell > 0) {
            ++depth_in_cell;
            if (local == "p") {
                // The separator goes before every paragraph but the first, so "a" and "b" give
                // "a\nb" with no trailing line feed.
                if (paragraphs++ > 0) chars_ += '\n';
                in_p = true;
            } else if (in_p && local == "s") {
                // Runs of spaces are written as an element with a count: c="3" appends three
                // spaces, no count appends one.
                chars_.append(repeat_of(a, "c"), ' ');
            } else if (in_p && local == "tab") {
                chars_ += '\t';
            } else if (in_p && local == "line-break") {
                chars_ += '\n';
            }
        }
    }

    void end(std::string_view local) override {
        if (!in_table) return;
        if (depth_in_cell > 1) {
            --depth_in_cell;
            if (local == "p") in_p = false;
            return;
        }
        if (depth_in_cell == 1 && (local == "table-cell" || local == "covered-table-cell")) {
            depth_in_cell = 0;
            if (type == "string" && cell.empty() && !chars_.empty()) cell = Cell::of_text(chars_);
            if (type == "error") {
                const auto e = error_from_text(chars_);
                // An error text that is not recognised is kept as plain text rather than lost.
                cell = e ? Cell::of_error(*e) : Cell::of_text(chars_);
            }
            if (type.empty() && !chars_.empty()) cell = Cell::of_text(chars_);
            // Reduces empty text, such as a date without its date-value, to an empty cell so that
            // it is not passed on.
            if (cell.kind == Cell::Kind::Text && cell.text.empty()) cell = Cell{};
            if (!cell.empty()) {
                row_cells.emplace_back(col, std::move(cell));
                row_col_repeats.push_back(col_repeat);
            }
            // Advances for empty cells too: an empty cell repeated 3 times from column 0 puts the
            // next one in column 3.
            col += col_repeat;
            return;
        }
        if (local == "table-row") {
            // Positions are counted in 64 bits and checked before narrowing; otherwise a start
            // beyond 32 bits would wrap round onto an early row.
            if (row < (std::uint64_t(1) << 32)) {
                for (std::size_t i = 0; i < row_cells.size(); ++i) {
                    if (row_cells[i].first >= (std::uint64_t(1) << 32)) continue;
                    // One call describes a whole block: a cell with column repeat 2 in a row
                    // repeated 5 times stands for 10 cells.
                    sink->cell(std::uint32_t(row), std::uint32_t(row_cells[i].first), row_cells[i].second, row_repeat,
                               row_col_repeats[i]);
                }
            }
            // Rows without content also move the position: row 2 repeated 5 times makes the next
            // row 7.
            row += row_repeat;
        } else if (local == "table") {
            in_table = false;
            // Stops the parse after the wanted table, so later sheets are not read.
            done = true;
        }
    }

    void text(std::string_view chars) override {
        // Appends because expat may deliver one text in several pieces; characters outside a
        // paragraph, such as indentation, are dropped.
        if (in_p) chars_.append(chars);
    }
};

// Parses content.xml once on opening for the sheet names and again from the start for each scan,
// so no cells are kept between calls.
class OdsBook : public Workbook {
public:
    explicit OdsBook(std::shared_ptr<Package> pkg) : pkg_(std::move(pkg)) {
        if (!pkg_->has("content.xml")) throw ReadError("not an OpenDocument spreadsheet: no content.xml");
        // The mimetype part is optional, but one that is present must name a spreadsheet, which
        // refuses other OpenDocument files that also have a content.xml.
        if (pkg_->has("mimetype") && pkg_->read("mimetype").find("spreadsheet") == std::string::npos)
            throw ReadError("not an OpenDocument spreadsheet");
        OdsHandler h;
        parse_xml(*pkg_, "content.xml", h);
        names_ = std::move(h.names);
    }

    void scan(std::string_view sheet, CellSink& sink) override {
        // Checked first because parsing for an unknown name would end without any cells and look
        // like an empty sheet.
        if (std::find(names_.begin(), names_.end(), sheet) == names_.end()) throw ReadError("Worksheet not found");
        OdsHandler h;
        h.wanted = sheet;
        h.sink = &sink;
        parse_xml(*pkg_, "content.xml", h);
    }

private:
    std::shared_ptr<Package> pkg_;
};

}  // namespace

std::unique_ptr<Workbook> open_ods(std::shared_ptr<Package> pkg) { return std::make_unique<OdsBook>(std::move(pkg)); }

}  // namespace velmora::sheet
