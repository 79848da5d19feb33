// Legacy binary workbooks through FreeXL. FreeXL hands dates and times back
// as texts; they are turned into serial day numbers again, so a date reads
// the same as from the other formats. Whole numbers are floats there too.
#include <freexl.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "ai/tools/documents/sheet/package.hpp"

namespace velmora::sheet {

namespace {

// Days from 1970-01-01 of a civil date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the previous year, which puts the leap day last and
    // keeps the month formula regular.
    y -= m <= 2;
    // Subtracting 399 makes the division round down for negative years too.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Eras are blocks of 400 years with 146097 days. For 1970-01-01 the year is 1969, era 4 and
    // doe 135080: 584388 + 135080 - 719468 = 0.
    return era * 146097 + std::int64_t(doe) - 719468;
}

// "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" or "HH:MM:SS" as a serial number of the 1900 system.
std::optional<double> serial_of(std::string_view t) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    const std::string text(t);
    double days = 0;
    // A date alone fills three fields and leaves the time at zero, so both date forms pass.
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) >= 3 && text.find('-') != std::string::npos) {
        // Counting from 1899-12-30 gives 45292 for 2024-01-01, and 45292.5 with a time of
        // 12:00:00.
        days = double(days_from_civil(y, unsigned(mo), unsigned(d)) - days_from_civil(1899, 12, 30));
    } else if (std::sscanf(text.c_str(), "%d:%d:%d", &h, &mi, &s) != 3) {
        // A bare time needs all three fields and keeps days at 0, so "06:00:00" gives 0.25. Other
        // text gives nullopt, and scan then keeps it as text.
        return std::nullopt;
    }
    return days + (h * 3600 + mi * 60 + s) / 86400.0;
}

// Owns the FreeXL handle as a member of its own, so it is closed even when the XlsBook constructor
// throws after a successful open.
struct Handle {
    const void* h = nullptr;
    ~Handle() {
        if (h) freexl_close(h);
    }
};

std::string freexl_text(int code) {
    switch (code) {
        case FREEXL_FILE_NOT_FOUND: return "file not found";
        case FREEXL_CRAFTED_FILE: return "the workbook is damaged";
        case FREEXL_INSUFFICIENT_MEMORY: return "insufficient memory";
        case FREEXL_INVALID_CFBF_HEADER: return "not a legacy binary workbook (no compound file header)";
        case FREEXL_BIFF_WORKBOOK_NOT_FOUND: return "no workbook stream in the compound file";
        case FREEXL_ILLEGAL_CELL_ROW_COL: return "illegal cell position";
        default: return fmt::format("cannot read the legacy binary workbook (FreeXL error {})", code);
    }
}

// The position of a name in names_ is FreeXL's worksheet index, and scan selects by it.
class XlsBook : public Workbook {
public:
    explicit XlsBook(const std::filesystem::path& path) {
        if (int rc = freexl_open(path.c_str(), &handle_.h); rc != FREEXL_OK) {
            // Cleared so that Handle's destructor does not close anything after a failed open.
            handle_.h = nullptr;
            throw ReadError(freexl_text(rc));
        }
        unsigned int count = 0;
        if (int rc = freexl_get_info(handle_.h, FREEXL_BIFF_SHEET_COUNT, &count); rc != FREEXL_OK)
            throw ReadError(freexl_text(rc));
        for (unsigned short i = 0; i < count; ++i) {
            const char* name = nullptr;
            // A sheet whose name cannot be read keeps its place under an empty name; skipping it
            // would shift the indexes of those after it.
            if (freexl_get_worksheet_name(handle_.h, i, &name) != FREEXL_OK || !name) name = "";
            names_.emplace_back(name);
        }
    }

    void scan(std::string_view sheet, CellSink& sink) override {
        const auto at = std::find(names_.begin(), names_.end(), sheet);
        if (at == names_.end()) throw ReadError("Worksheet not found");
        // The handle's active sheet is shared state.
        std::lock_guard lock(mutex_);
        // The lock is held until scan returns, sink calls included. A sink must therefore not scan
        // the same book, as the mutex is not recursive.
        if (int rc = freexl_select_active_worksheet(handle_.h, (unsigned short)(at - names_.begin())); rc != FREEXL_OK)
            throw ReadError(freexl_text(rc));
        unsigned int rows = 0;
        unsigned short cols = 0;
        if (int rc = freexl_worksheet_dimensions(handle_.h, &rows, &cols); rc != FREEXL_OK)
            throw ReadError(freexl_text(rc));
        // Rows form the outer loop because a CellSink expects them in ascending order.
        for (unsigned int r = 0; r < rows; ++r) {
            for (unsigned short c = 0; c < cols; ++c) {
                FreeXL_CellValue v;
                // A cell that cannot be fetched is skipped and does not fail the sheet.
                if (freexl_get_cell_value(handle_.h, r, c, &v) != FREEXL_OK) continue;
                Cell cell;
                switch (v.type) {
                    case FREEXL_CELL_INT: cell = Cell::of_float(double(v.value.int_value)); break;
                    case FREEXL_CELL_DOUBLE: cell = Cell::of_float(v.value.double_value); break;
                    case FREEXL_CELL_TEXT:
                    case FREEXL_CELL_SST_TEXT:
                        // Null or empty text leaves the cell Empty, so it is not passed on below.
                        if (v.value.text_value && *v.value.text_value) cell = Cell::of_text(v.value.text_value);
                        break;
                    case FREEXL_CELL_DATE:
                    case FREEXL_CELL_DATETIME:
                    case FREEXL_CELL_TIME:
                        if (v.value.text_value) {
                            if (auto s = serial_of(v.value.text_value)) {
                                cell = Cell::of_date(*s);
                            } else {
                                cell = Cell::of_text(v.value.text_value);
                            }
                        }
                        break;
                    default: break;
                }
                // Types without a case above also leave the cell Empty, which keeps the sink's
                // promise of non-empty cells.
                if (!cell.empty()) sink.cell(r, c, cell, 1, 1);
            }
        }
    }

private:
    Handle handle_;
    std::mutex mutex_;
};

}  // namespace

std::unique_ptr<Workbook> open_xls(const std::filesystem::path& path) { return std::make_unique<XlsBook>(path); }

}  // namespace velmora::sheet
