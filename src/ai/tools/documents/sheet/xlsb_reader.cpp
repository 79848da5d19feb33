// Binary workbooks: the zip package of Office Open XML with its parts as
// streams of records (a variable-length type and size, then the body). Only
// the records that carry sheet names, strings, number formats and cell
// values are read; the rest are skipped by their size.
#include <algorithm>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "ai/tools/documents/sheet/package.hpp"
#include "core/utf8_util.hpp"

namespace velmora::sheet {

namespace {

// Comes to 16777216 bytes. records() compares the declared size with it before waiting for the
// body, so a corrupt header can't make the buffer grow without bound.
constexpr std::uint32_t kMaxRecord = 16u << 20;

// The numeric order matters as well as the values. scan() skips types above ShortIsst in one
// comparison, and maps ShortBlank..ShortIsst (12..18) onto CellBlank..CellIsst (1..7) by
// subtraction, so both runs must keep the same sequence.
enum : std::uint32_t {
    RowHdr = 0, CellBlank = 1, CellRk = 2, CellErr = 3, CellBool = 4, CellReal = 5, CellSt = 6, CellIsst = 7,
    FmlaString = 8, FmlaNum = 9, FmlaBool = 10, FmlaError = 11, ShortBlank = 12, ShortRk = 13, ShortError = 14,
    ShortBool = 15, ShortReal = 16, ShortSt = 17, ShortIsst = 18, SstItem = 19, Fmt = 44, Xf = 47,
    BeginSheetData = 145, EndSheetData = 146, WbProp = 153, BundleSh = 156, BeginCellXfs = 617, EndCellXfs = 618,
};

// Reads a part record by record as it inflates; `on` gets the type and body.
void records(const Package& pkg, std::string_view part, const std::function<bool(std::uint32_t, std::string_view)>& on) {
    // Holds the bytes not yet consumed, with pos at the start of the first unfinished record.
    // Chunk borders can fall anywhere, even inside a header.
    std::string buf;
    std::size_t pos = 0;
    std::optional<std::string> error;
    pkg.stream(part, [&](std::string_view chunk) {
        // Consumed bytes go before the new chunk is added, so the buffer keeps just the unfinished
        // tail. The body given to `on` is a view into this buffer and must not be kept after the
        // callback returns.
        buf.erase(0, pos);
        pos = 0;
        buf.append(chunk);
        for (;;) {
            // A trial cursor: pos moves only once a whole record has been handled, so running out
            // of bytes anywhere below just leaves the loop, and the record is parsed again from
            // its first byte with the next chunk.
            std::size_t p = pos;
            auto byte = [&](std::uint8_t& b) {
                if (p >= buf.size()) return false;
                b = std::uint8_t(buf[p++]);
                return true;
            };
            std::uint8_t b = 0;
            if (!byte(b)) break;
            std::uint32_t type = b & 0x7F;
            // A set high bit means a second type byte with seven more bits. BeginCellXfs, 617,
            // arrives as E9 04: 0x69 is 105, and 4 << 7 adds 512.
            if (b & 0x80) {
                if (!byte(b)) break;
                type |= std::uint32_t(b & 0x7F) << 7;
            }
            std::uint32_t size = 0;
            bool complete = false;
            // The size has seven bits a byte, lowest first, in at most four bytes. 90 03 gives 16
            // + (3 << 7) = 400.
            for (int i = 0; i < 4; ++i) {
                if (!byte(b)) break;
                size |= std::uint32_t(b & 0x7F) << (7 * i);
                if (!(b & 0x80)) {
                    complete = true;
                    break;
                }
            }
            if (!complete) {
                if (p >= buf.size()) break;  // the header goes on in the next chunk
                error = fmt::format("{}: bad record header", part);
                return false;
            }
            if (size > kMaxRecord) {
                error = fmt::format("{}: record of {} bytes", part, size);
                return false;
            }
            // The body is still incomplete, so wait for more. `on` never sees a partial record,
            // not even when the part ends in the middle of one.
            if (buf.size() - p < size) break;
            const bool go = on(type, std::string_view(buf).substr(p, size));
            pos = p + size;
            if (!go) return false;
        }
        return true;
    });
    // The callback can only stop the stream by returning false, so the message is carried out in
    // `error` and thrown once the stream call has returned.
    if (error) throw ReadError(*error);
}

// Little-endian fields of a record body; reads past the end fail softly.
struct Body {
    // A view that isn't owned: a Body is valid only as long as the record it was built on.
    std::string_view data;
    std::size_t at = 0;
    // Stays false after the first short read. Callers can therefore read several fields in a row
    // and test it once at the end.
    bool ok = true;

    template <class T>
    T num() {
        T v{};
        if (at + sizeof(T) > data.size()) {
            ok = false;
            return v;
        }
        // Fields sit at arbitrary offsets in the body, so they are copied out rather than read
        // through a cast pointer, which could be misaligned.
        std::memcpy(&v, data.data() + at, sizeof(T));
        at += sizeof(T);
        return v;
    }
    // A length-prefixed UTF-16LE string; none for the null string.
    std::optional<std::string> wide() {
        const auto n = num<std::uint32_t>();
        // A null string leaves ok true, while a truncated one clears it. That lets callers tell a
        // missing name from a damaged record.
        if (!ok || n == 0xFFFFFFFF) return std::nullopt;
        // Widened to 64 bits before doubling: a length of 0x80000000 would otherwise wrap to 0 and
        // pass the check.
        if (at + std::uint64_t(n) * 2 > data.size()) {
            ok = false;
            return std::nullopt;
        }
        std::string out;
        out.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            char32_t u = std::uint8_t(data[at]) | (char32_t(std::uint8_t(data[at + 1])) << 8);
            at += 2;
            // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600. The test on i + 1 keeps the look ahead inside the string, and a
            // high half without its partner is appended as it is.
            if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
                const char32_t lo = std::uint8_t(data[at]) | (char32_t(std::uint8_t(data[at + 1])) << 8);
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    at += 2;
                    ++i;
                    u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                }
            }
            utf8_util::append(out, u);
        }
        return out;
    }
};

// Codes outside the table give none, and scan() then leaves the cell empty and doesn't report it.
std::optional<CellError> error_of_code(std::uint8_t code) {
    switch (code) {
        case 0x00: return CellError::Null;
        case 0x07: return CellError::Div0;
        case 0x0F: return CellError::Value;
        case 0x17: return CellError::Ref;
        case 0x1D: return CellError::Name;
        case 0x24: return CellError::Num;
        case 0x2A: return CellError::NA;
        case 0x2B: return CellError::GettingData;
        default: return std::nullopt;
    }
}

// Bit 1 selects a 30-bit signed integer over the top 30 bits of a double, and bit 0 divides the
// result by 100. 4939 is 1234 << 2 with both bits set, so it gives 12.34; 0x3FF00000 has neither
// and gives 1.0.
double rk_value(std::uint32_t rk) {
    double v = 0;
    if (rk & 2) {
        // The cast to signed comes before the shift so that the sign is kept: 0xFFFFFFFE gives -1.
        v = double(std::int32_t(rk) >> 2);
    } else {
        const std::uint64_t bits = std::uint64_t(rk & 0xFFFFFFFC) << 32;
        std::memcpy(&v, &bits, sizeof v);
    }
    return (rk & 1) ? v / 100 : v;
}

// The constructor loads the sheet list, date styles and shared strings, because cells refer to the
// last two by index. scan() then streams one worksheet part and resolves each cell against them,
// without keeping the sheet in memory.
class XlsbBook : public Workbook {
public:
    explicit XlsbBook(std::shared_ptr<Package> pkg) : pkg_(std::move(pkg)) {
        // The usual location, used unless a package-level relationship names an existing .bin
        // part. With several such targets the last one wins.
        std::string main = "xl/workbook.bin";
        for (const auto& [id, target] : read_rels(*pkg_, "")) {
            (void)id;
            if (target.ends_with(".bin") && pkg_->has(target)) main = target;
        }
        if (!pkg_->has(main)) throw ReadError("not a binary workbook: no " + main);
        std::vector<std::pair<std::string, std::string>> sheets;
        records(*pkg_, main, [&](std::uint32_t type, std::string_view data) {
            Body b{data};
            if (type == BundleSh) {
                // Two 32-bit fields come before the relationship id and the name. They are read
                // just to move the cursor past them.
                b.num<std::uint32_t>();
                b.num<std::uint32_t>();
                auto rel = b.wide();
                auto name = b.wide();
                if (b.ok) sheets.emplace_back(name.value_or(""), rel.value_or(""));
            } else if (type == WbProp) {
                styles_.date1904 = (b.num<std::uint32_t>() & 1) != 0;
            }
            return true;
        });
        std::map<std::string, std::string> rels;
        std::string shared, styles;
        for (auto& [id, target] : read_rels(*pkg_, main)) {
            // These two are copied before the pair is moved into the map below; after the move,
            // target no longer holds the path.
            if (target.ends_with("sharedStrings.bin")) shared = target;
            if (target.ends_with("styles.bin")) styles = target;
            rels.emplace(std::move(id), std::move(target));
        }
        for (auto& [name, id] : sheets) {
            const auto it = rels.find(id);
            names_.push_back(name);
            // A sheet whose relationship is missing still gets an entry, an empty one, so parts_
            // stays in step with names_. The workbook opens, and only a scan of that sheet fails.
            parts_.push_back(it == rels.end() ? std::string() : it->second);
        }
        if (!styles.empty() && pkg_->has(styles)) read_styles(styles);
        if (!shared.empty() && pkg_->has(shared)) {
            records(*pkg_, shared, [&](std::uint32_t type, std::string_view data) {
                if (type != SstItem) return true;
                Body b{data};
                b.num<std::uint8_t>();
                // Each item adds an entry, even when its string is null or unreadable. Cells refer
                // to strings by position, so a skipped item would shift all later ones.
                shared_.push_back(b.wide().value_or(""));
                return true;
            });
        }
    }

    // Throws ReadError for an unknown name or a missing part. If two sheets share a name, the
    // first is read.
    void scan(std::string_view sheet, CellSink& sink) override {
        const auto at = std::find(names_.begin(), names_.end(), sheet);
        if (at == names_.end()) throw ReadError("Worksheet not found");
        const std::string& part = parts_[std::size_t(at - names_.begin())];
        if (part.empty() || !pkg_->has(part)) throw ReadError("the worksheet's part is missing");
        bool in_data = false;
        std::uint32_t row = 0, next_col = 0;
        records(*pkg_, part, [&](std::uint32_t type, std::string_view data) {
            if (type == BeginSheetData) {
                in_data = true;
                return true;
            }
            // Returning false ends the stream here, so what follows the cell data is never parsed.
            if (type == EndSheetData) return false;
            if (!in_data || type > ShortIsst) return true;
            Body b{data};
            if (type == RowHdr) {
                // Cell records don't carry their row: it comes from the latest row header, which
                // also restarts the implied column at 0.
                row = b.num<std::uint32_t>();
                next_col = 0;
                return true;
            }
            // The short forms leave the column out: it follows the previous cell's.
            const bool short_form = type >= ShortBlank;
            const auto col = short_form ? next_col : b.num<std::uint32_t>();
            // Updated before the cell is judged, so blank and unreadable cells also move the
            // implied column on. Otherwise the short forms after them would land too far left.
            next_col = col + 1;
            // The low 24 bits are the style index; the top byte is dropped.
            const auto style = b.num<std::uint32_t>() & 0xFFFFFF;
            if (!b.ok) return true;
            // Folds the short forms into the long ones so that the switch handles each kind once:
            // ShortRk, 13, becomes 13 - 12 + 1 = 2, CellRk.
            if (short_form) type = type - ShortBlank + CellBlank;
            Cell cell;
            // Dates are stored as plain numbers, and only the cell's style tells the two apart.
            auto number = [&](double v) { cell = styles_(style) ? Cell::of_date(styles_.serial(v)) : Cell::of_float(v); };
            switch (type) {
                case CellRk: number(rk_value(b.num<std::uint32_t>())); break;
                case CellReal:
                case FmlaNum: number(b.num<double>()); break;
                case CellBool:
                case FmlaBool: cell = Cell::of_bool(b.num<std::uint8_t>() != 0); break;
                case CellErr:
                case FmlaError:
                    if (auto e = error_of_code(b.num<std::uint8_t>())) cell = Cell::of_error(*e);
                    break;
                case CellSt:
                case FmlaString:
                    if (auto s = b.wide(); s && !s->empty()) cell = Cell::of_text(std::move(*s));
                    break;
                case CellIsst: {
                    const auto i = b.num<std::uint32_t>();
                    // An index past the table leaves the cell empty rather than reading out of
                    // range.
                    if (i < shared_.size() && !shared_[i].empty()) cell = Cell::of_text(shared_[i]);
                    break;
                }
                default: break;
            }
            // The one place where cells are emitted: the body must have been long enough, the
            // value present, and the position inside the grid of 16384 columns by 1048576 rows.
            if (b.ok && !cell.empty() && col < 16384 && row < 1048576) sink.cell(row, col, cell, 1, 1);
            return true;
        });
    }

private:
    void read_styles(const std::string& part) {
        std::map<std::uint32_t, std::string> codes;
        std::vector<std::uint32_t> xfs;
        bool in_xfs = false;
        records(*pkg_, part, [&](std::uint32_t type, std::string_view data) {
            Body b{data};
            if (type == Fmt) {
                const auto id = b.num<std::uint16_t>();
                codes[id] = b.wide().value_or("");
            } else if (type == BeginCellXfs) {
                in_xfs = true;
            } else if (type == EndCellXfs) {
                // Xf records are taken only between the begin and end marks. The style index of a
                // cell counts from the start of that block, so entries from elsewhere would shift
                // it.
                in_xfs = false;
            } else if (type == Xf && in_xfs) {
                b.num<std::uint16_t>();
                xfs.push_back(b.num<std::uint16_t>());
            }
            return true;
        });
        // Resolved after the whole part is read, so the order of formats and styles in it doesn't
        // matter. An id without a code of its own is passed with an empty code.
        for (const auto id : xfs) {
            const auto it = codes.find(id);
            styles_.is_date.push_back(is_date_format(id, it == codes.end() ? std::string_view() : it->second));
        }
    }

    std::shared_ptr<Package> pkg_;
    // Part path of each sheet, by the same index as names_; empty when the relationship is
    // missing.
    std::vector<std::string> parts_;
    std::vector<std::string> shared_;
    // is_date has one entry per cell style, in file order, and date1904 comes from the workbook
    // properties.
    DateStyles styles_;
};

}  // namespace

std::unique_ptr<Workbook> open_xlsb(std::shared_ptr<Package> pkg) { return std::make_unique<XlsbBook>(std::move(pkg)); }

}  // namespace velmora::sheet
