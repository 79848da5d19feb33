// Workbooks of the four spreadsheet formats read as sheets of typed cells:
// Office Open XML (.xlsx, .xlsm, .xlam) and OpenDocument (.ods) parsed as
// they stream out of the zip, binary workbooks (.xlsb) by their records and
// legacy binary workbooks (.xls, .xla) through FreeXL. A sheet is scanned
// once per read; only the rows asked for are kept, so a sheet that claims
// far cells or a part that inflates without end stays within bounds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::sheet {

enum class CellError : std::uint8_t { Div0, NA, Name, Null, Num, Ref, Value, GettingData };
std::string_view error_name(CellError e);

struct Cell {
    enum class Kind : std::uint8_t { Empty, Int, Float, Text, Bool, DateTime, IsoDateTime, IsoDuration, Error };
    Kind kind = Kind::Empty;
    bool flag = false;
    CellError error = CellError::Value;
    std::int64_t integer = 0;
    double number = 0;  // a float, or a date-time's serial day number
    std::string text;

    static Cell of_float(double v) { return Cell{Kind::Float, false, CellError::Value, 0, v, {}}; }
    static Cell of_int(std::int64_t v) { return Cell{Kind::Int, false, CellError::Value, v, 0, {}}; }
    static Cell of_text(std::string v, Kind k = Kind::Text) { return Cell{k, false, CellError::Value, 0, 0, std::move(v)}; }
    static Cell of_bool(bool v) { return Cell{Kind::Bool, v, CellError::Value, 0, 0, {}}; }
    static Cell of_date(double serial) { return Cell{Kind::DateTime, false, CellError::Value, 0, serial, {}}; }
    static Cell of_error(CellError e) { return Cell{Kind::Error, false, e, 0, 0, {}}; }
    bool empty() const { return kind == Kind::Empty; }
};

// A failure of the reader; its text is what the tools show.
struct ReadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Receives a sheet's non-empty cells, rows in ascending order. A cell may
// stand for a block of `rows` x `cols` equal cells (OpenDocument repeats).
class CellSink {
public:
    virtual ~CellSink() = default;
    virtual void cell(std::uint32_t row, std::uint32_t col, const Cell& c, std::uint32_t rows, std::uint32_t cols) = 0;
};

struct ReadLimits {
    std::uint64_t part_bytes = 1073741824;  // inflated size of one part of a package
};

class Workbook {
public:
    virtual ~Workbook() = default;
    const std::vector<std::string>& sheet_names() const { return names_; }
    // Throws ReadError for a sheet the workbook does not have or cannot read.
    virtual void scan(std::string_view sheet, CellSink& sink) = 0;

protected:
    std::vector<std::string> names_;
};

enum class Format { Xlsx, Xlsb, Xls, Ods };

// By the extension (exact, case-sensitive), else by trying each reader in
// turn; throws ReadError ("Cannot detect file format" when none opens it).
std::unique_ptr<Workbook> open_workbook(const std::filesystem::path& path, ReadLimits limits = {});
// The same with the format told by the extension of `named`, the file read from `path`.
std::unique_ptr<Workbook> open_workbook(const std::filesystem::path& path, const std::filesystem::path& named,
                                        ReadLimits limits = {});
std::unique_ptr<Workbook> open_as(Format format, const std::filesystem::path& path, ReadLimits limits = {});

// Rows [offset, offset + limit) of a sheet's cell rectangle (the used cells'
// bounding box), each padded to the full width, with the rectangle's size.
// At most `max_cells` cells (rows times width, at least one row) are kept.
struct SheetRows {
    std::uint64_t height = 0;
    std::uint64_t width = 0;
    std::vector<std::vector<Cell>> rows;
};
SheetRows read_rows(Workbook& book, std::string_view sheet, std::uint64_t offset, std::uint64_t limit,
                    std::uint64_t max_cells);

// Whether a number format shows a date or a time: the built-in ids 14-22 and
// 45-47, or a code with date or time letters outside quotes and brackets.
bool is_date_format(std::uint32_t id, std::string_view code);

}  // namespace velmora::sheet
