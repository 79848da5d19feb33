/*
 * Opens a spreadsheet by its extension or by trial, and reads one sheet as typed cells cut down to
 * a wanted run of rows. A part of the zip flows in chunks from Package::stream through parse_xml
 * into small handler structs, which keep just the state their element nesting needs. For Office
 * Open XML, the constructor must load relationships, sheet names, date styles and shared strings
 * first, because scan looks cells up in them. scan then pushes cells into a CellSink; read_rows
 * passes a RowCollector there and asks it for the finished grid once the scan is over. Reading
 * problems surface as ReadError, which the trial of formats relies on.
 */
#include "ai/tools/documents/sheet/workbook_reader.hpp"

#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "ai/tools/documents/sheet/package.hpp"

namespace velmora::sheet {

namespace fs = std::filesystem;

std::string_view error_name(CellError e) {
    // Indexed by the enum's value, so the order here must follow the declaration of CellError
    // exactly.
    static constexpr std::string_view names[] = {"Div0", "NA", "Name", "Null", "Num", "Ref", "Value", "GettingData"};
    return names[static_cast<int>(e)];
}

// The match is exact and case-sensitive. Text that is not in the table gives nullopt, and the
// sheet scan then keeps such a value as plain text.
std::optional<CellError> error_from_text(std::string_view t) {
    static const std::pair<std::string_view, CellError> table[] = {
        {"#DIV/0!", CellError::Div0}, {"#N/A", CellError::NA},     {"#NAME?", CellError::Name},
        {"#NULL!", CellError::Null},  {"#NUM!", CellError::Num},   {"#REF!", CellError::Ref},
        {"#VALUE!", CellError::Value}, {"#GETTING_DATA", CellError::GettingData}};
    for (const auto& [text, e] : table)
        if (t == text) return e;
    return std::nullopt;
}

bool is_date_format(std::uint32_t id, std::string_view code) {
    if ((id >= 14 && id <= 22) || (id >= 45 && id <= 47)) return true;
    // An id under 164 that comes with a code of its own is still judged by that code below.
    if (id < 164 && code.empty()) return false;
    bool quoted = false;
    int bracket = 0;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (quoted) {
            quoted = c != '"';
        } else if (c == '"') {
            quoted = true;
        } else if (c == '[') {
            // Letters in brackets do not count: the d of [Red]0.00 would otherwise make a plain
            // number a date. In [h]:mm the m after the bracket decides.
            ++bracket;
        } else if (c == ']') {
            // A stray closing bracket must not push the depth below zero, or a later opening
            // bracket would no longer hide its letters.
            bracket = std::max(0, bracket - 1);
        } else if (bracket > 0) {
        } else if (c == '\\' || c == '_' || c == '*') {
            ++i;  // the next character is shown as it is
        } else {
            // Setting bit 0x20 folds upper case to lower, so YYYY and yyyy are treated alike.
            // "General" has none of the five letters and stays a number.
            switch (c | 0x20) {
                case 'd': case 'm': case 'y': case 'h': case 's': return true;
                default: break;
            }
        }
    }
    return false;
}

// ---- the package

Package::Package(const fs::path& path, ReadLimits limits) : limits_(limits) {
    int err = 0;
    zip_ = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!zip_) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        // The message is copied into a string first, because zip_error_fini releases what the
        // error object holds.
        std::string text = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        throw ReadError(text);
    }
}

Package::~Package() {
    // The archive is opened read-only, so it is discarded rather than closed with a write-back.
    if (zip_) zip_discard(zip_);
}

bool Package::has(std::string_view name) const {
    // The view may lack a terminating null, hence the temporary string. With flags 0 the name has
    // to match in full, including case.
    return zip_name_locate(zip_, std::string(name).c_str(), 0) >= 0;
}

// Hands over the inflated part in pieces of at most 65536 bytes. A false from the callback ends
// the read early and is no error; parse_xml uses this to stop once its handler is done.
void Package::stream(std::string_view name, const std::function<bool(std::string_view)>& chunk) const {
    zip_file_t* f = zip_fopen(zip_, std::string(name).c_str(), 0);
    if (!f) throw ReadError(fmt::format("{}: {}", name, zip_strerror(zip_)));
    std::vector<char> buf(1 << 16);
    std::uint64_t total = 0;
    // A failure is noted here and thrown after the loop, so that zip_fclose runs before the
    // exception leaves.
    std::optional<std::string> error;
    for (;;) {
        const zip_int64_t n = zip_fread(f, buf.data(), buf.size());
        if (n < 0) {
            error = fmt::format("{}: {}", name, zip_error_strerror(zip_file_get_error(f)));
            break;
        }
        if (n == 0) break;
        total += std::uint64_t(n);
        // Counts bytes really inflated instead of relying on a declared size. The check comes
        // before the callback, so data past the limit is not delivered; a part of exactly the
        // limit passes.
        if (total > limits_.part_bytes) {
            error = fmt::format("part exceeds {} bytes", limits_.part_bytes);
            break;
        }
        if (!chunk(std::string_view(buf.data(), std::size_t(n)))) break;
    }
    zip_fclose(f);
    if (error) throw ReadError(*error);
}

std::string Package::read(std::string_view name) const {
    std::string out;
    stream(name, [&](std::string_view c) {
        out.append(c);
        return true;
    });
    return out;
}

// ---- XML

namespace {

// The parser is created without namespace handling, so prefixes arrive as written: "x:row" becomes
// "row". The result points into the caller's text and lives no longer than it.
std::string_view local_name(const char* name) {
    std::string_view n(name);
    const auto colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// The callbacks get a single user pointer but need both the handler and the parser, the latter to
// stop parsing.
struct XmlRun {
    XmlHandler* handler;
    XML_Parser parser;
};

void on_start(void* data, const char* name, const char** attrs) {
    auto* run = static_cast<XmlRun*>(data);
    run->handler->start(local_name(name), XmlAttrs{attrs});
    // Aborts for good, with no resuming. XML_Parse then reports an error status, which parse_xml
    // tells from a real failure by the done flag.
    if (run->handler->done) XML_StopParser(run->parser, XML_FALSE);
}

void on_end(void* data, const char* name) {
    auto* run = static_cast<XmlRun*>(data);
    run->handler->end(local_name(name));
    if (run->handler->done) XML_StopParser(run->parser, XML_FALSE);
}

// Expat may deliver one run of text in several calls, so handlers have to append and wait for the
// end tag before using the value.
void on_text(void* data, const char* s, int len) {
    static_cast<XmlRun*>(data)->handler->text(std::string_view(s, std::size_t(len)));
}

}  // namespace

std::optional<std::string_view> XmlAttrs::get(std::string_view local) const {
    // The array alternates names and values and ends with a null. Since prefixes are dropped,
    // "r:id" answers to "id"; the first match wins.
    for (const char** a = raw; a && *a; a += 2)
        if (local_name(a[0]) == local) return std::string_view(a[1]);
    return std::nullopt;
}

void parse_xml(const Package& pkg, std::string_view part, XmlHandler& handler) {
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XmlRun run{&handler, parser};
    // The parser keeps this pointer to a local, so run has to outlive the last XML_Parse call.
    XML_SetUserData(parser, &run);
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetCharacterDataHandler(parser, on_text);
    std::optional<std::string> error;
    auto feed = [&](std::string_view chunk, bool last) {
        // The narrowing to int holds because stream never passes more than its 65536-byte buffer.
        if (XML_Parse(parser, chunk.data(), int(chunk.size()), last) == XML_STATUS_ERROR) {
            if (!handler.done)
                error = fmt::format("{}: {} at line {}", part, XML_ErrorString(XML_GetErrorCode(parser)),
                                    XML_GetCurrentLineNumber(parser));
            return false;
        }
        return !handler.done;
    };
    try {
        pkg.stream(part, [&](std::string_view chunk) { return feed(chunk, false); });
        // The empty last call tells expat that the input is over. Without it a document cut off in
        // the middle of an element would pass as complete.
        if (!error && !handler.done) feed({}, true);
    } catch (...) {
        // The parser is a C handle without a destructor, so it is freed here before a ReadError
        // from the stream travels on.
        XML_ParserFree(parser);
        throw;
    }
    XML_ParserFree(parser);
    if (error) throw ReadError(*error);
}

// Turns a relationship target into a package name without a leading slash. With base "xl",
// "worksheets/sheet1.xml" gives "xl/worksheets/sheet1.xml" and "../docs/a.xml" gives "docs/a.xml".
std::string resolve_part(std::string_view base_dir, std::string_view target) {
    std::vector<std::string_view> parts;
    auto push = [&](std::string_view path) {
        while (!path.empty()) {
            const auto slash = path.find('/');
            const std::string_view seg = path.substr(0, slash);
            if (seg == "..") {
                // A ".." at the root is dropped, so the result cannot climb out of the package.
                if (!parts.empty()) parts.pop_back();
            } else if (!seg.empty() && seg != ".") {
                parts.push_back(seg);
            }
            if (slash == std::string_view::npos) break;
            path.remove_prefix(slash + 1);
        }
    };
    // A target with a leading slash counts from the package root, so the base folder is left out.
    if (!target.starts_with('/')) push(base_dir);
    push(target);
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += '/';
        out += p;
    }
    return out;
}

// Returns id and resolved target pairs in document order. "xl/workbook.xml" is looked up in
// "xl/_rels/workbook.xml.rels", and the empty name in "_rels/.rels", which belongs to the package
// itself.
std::vector<std::pair<std::string, std::string>> read_rels(const Package& pkg, std::string_view part) {
    const auto slash = part.rfind('/');
    const std::string dir(slash == std::string_view::npos ? std::string_view() : part.substr(0, slash));
    const std::string file(slash == std::string_view::npos ? part : part.substr(slash + 1));
    const std::string rels = (dir.empty() ? "" : dir + "/") + "_rels/" + file + ".rels";
    std::vector<std::pair<std::string, std::string>> out;
    // Having no relationships file is normal for a part and gives an empty list.
    if (!pkg.has(rels)) return out;
    struct Handler : XmlHandler {
        std::string dir;
        std::vector<std::pair<std::string, std::string>>* out;
        void start(std::string_view local, const XmlAttrs& a) override {
            // External targets lie outside the package and must not be resolved as part names.
            if (local != "Relationship" || a.get("TargetMode") == std::optional<std::string_view>("External")) return;
            auto id = a.get("Id");
            auto target = a.get("Target");
            // Targets are relative to the folder of the part that owns them, not to the _rels
            // folder. Entries lacking an id or a target are skipped.
            if (id && target) out->emplace_back(std::string(*id), resolve_part(dir, *target));
        }
        void end(std::string_view) override {}
    } h;
    h.dir = dir;
    h.out = &out;
    parse_xml(pkg, rels, h);
    return out;
}

// ---- Office Open XML

namespace {

// "BC12" to (11, 54); false for text that is no reference.
bool parse_ref(std::string_view ref, std::uint32_t& row, std::uint32_t& col) {
    std::uint64_t c = 0;
    std::size_t i = 0;
    // Letters are base 26 digits from 1 to 26: "BC" is 2 * 26 + 3 = 55, which becomes column 54
    // counted from zero.
    for (; i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z'; ++i) c = c * 26 + std::uint64_t(ref[i] - 'A' + 1);
    std::uint64_t r = 0;
    const std::size_t digits = i;
    for (; i < ref.size() && ref[i] >= '0' && ref[i] <= '9'; ++i) r = r * 10 + std::uint64_t(ref[i] - '0');
    // Refuses missing letters, missing digits, trailing text and positions beyond column 16384 or
    // row 1048576. Row and col are written only after this test, so a caller's defaults survive a
    // refusal.
    if (digits == 0 || i == digits || i != ref.size() || c == 0 || r == 0 || c > 16384 || r > 1048576) return false;
    row = std::uint32_t(r - 1);
    col = std::uint32_t(c - 1);
    return true;
}

std::optional<double> parse_number(std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '+')) t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    double v = 0;
    // from_chars accepts neither a leading space nor a plus, hence the trimming above. The whole
    // text has to be used up: "12abc" is no number.
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
}

// Empty, negative or overflowing text gives the fallback. Trailing characters are tolerated, so
// "12x" reads as 12.
std::uint32_t to_u32(std::string_view t, std::uint32_t fallback = 0) {
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return ec == std::errc() ? v : fallback;
}

// names_ and parts_ run in parallel, one entry per sheet. shared_ and styles_ are filled during
// construction and read by scan through indexes stored in the cells.
class XlsxBook : public Workbook {
public:
    explicit XlsxBook(std::shared_ptr<Package> pkg) : pkg_(std::move(pkg)) {
        // This usual place serves when the package's own relationships name no fitting part; among
        // several that fit, the last one wins.
        std::string main = "xl/workbook.xml";
        for (const auto& [id, target] : read_rels(*pkg_, "")) {
            (void)id;
            if (target.ends_with(".xml") && pkg_->has(target) && target.find("workbook") != std::string::npos) main = target;
        }
        if (!pkg_->has(main)) throw ReadError("not an Office Open XML workbook: no " + main);
        struct Handler : XmlHandler {
            std::vector<std::pair<std::string, std::string>> sheets;  // name, rel id
            bool date1904 = false;
            void start(std::string_view local, const XmlAttrs& a) override {
                if (local == "sheet") {
                    // A missing attribute becomes an empty string, so the sheet still takes its
                    // place in the list.
                    sheets.emplace_back(std::string(a.get("name").value_or("")), std::string(a.get("id").value_or("")));
                } else if (local == "workbookPr") {
                    const auto v = a.get("date1904");
                    date1904 = v && (*v == "1" || *v == "true");
                }
            }
            void end(std::string_view) override {}
        } wb;
        parse_xml(*pkg_, main, wb);
        styles_.date1904 = wb.date1904;
        std::map<std::string, std::string> rels;
        std::string shared, styles;
        for (auto& [id, target] : read_rels(*pkg_, main)) {
            // These copies must be taken before target is moved into the map below.
            if (target.ends_with("sharedStrings.xml")) shared = target;
            if (target.ends_with("styles.xml")) styles = target;
            rels.emplace(std::move(id), std::move(target));
        }
        for (auto& [name, id] : wb.sheets) {
            auto it = rels.find(id);
            names_.push_back(name);
            // A sheet whose relationship is unknown stays listed with an empty part name. The
            // workbook still opens, and scan throws if that sheet is asked for.
            parts_.push_back(it == rels.end() ? std::string() : it->second);
        }
        // Both parts are optional, so a workbook without them still opens.
        if (!styles.empty() && pkg_->has(styles)) read_styles(styles);
        if (!shared.empty() && pkg_->has(shared)) read_shared(shared);
    }

    void scan(std::string_view sheet, CellSink& sink) override;

private:
    void read_styles(const std::string& part) {
        struct Handler : XmlHandler {
            std::map<std::uint32_t, std::string> codes;
            std::vector<std::uint32_t> xfs;
            // Stylesheets also list xf elements in cellStyleXfs. Those have to be left out,
            // because a cell's style number counts positions within cellXfs alone.
            int in_xfs = 0;
            void start(std::string_view local, const XmlAttrs& a) override {
                if (local == "numFmt") {
                    codes[to_u32(a.get("numFmtId").value_or(""))] = std::string(a.get("formatCode").value_or(""));
                } else if (local == "cellXfs") {
                    ++in_xfs;
                } else if (local == "xf" && in_xfs > 0) {
                    xfs.push_back(to_u32(a.get("numFmtId").value_or("0")));
                }
            }
            void end(std::string_view local) override {
                if (local == "cellXfs") --in_xfs;
            }
        } h;
        parse_xml(*pkg_, part, h);
        // Codes are matched to styles after the parse, so the order of the two lists in the part
        // does not matter. Built-in ids usually have no code and are judged by id.
        for (const auto id : h.xfs) {
            const auto it = h.codes.find(id);
            styles_.is_date.push_back(is_date_format(id, it == h.codes.end() ? std::string_view() : it->second));
        }
    }

    void read_shared(const std::string& part) {
        struct Handler : XmlHandler {
            std::vector<std::string>* out;
            std::string current;
            bool in_si = false, in_t = false;
            // rPh elements hold phonetic readings of the text. Their t elements are skipped, or
            // the reading would be mixed into the string.
            int phonetic = 0;
            void start(std::string_view local, const XmlAttrs&) override {
                if (local == "si") {
                    in_si = true;
                    current.clear();
                } else if (local == "rPh") {
                    ++phonetic;
                } else if (local == "t" && in_si && phonetic == 0) {
                    in_t = true;
                }
            }
            void end(std::string_view local) override {
                if (local == "si") {
                    // One entry is stored per si, even an empty one, since cells refer to strings
                    // by position. Several t runs of rich text end up joined in one entry.
                    out->push_back(std::move(current));
                    current.clear();
                    in_si = false;
                } else if (local == "rPh") {
                    --phonetic;
                } else if (local == "t") {
                    in_t = false;
                }
            }
            void text(std::string_view chars) override {
                if (in_t) current.append(chars);
            }
        } h;
        h.out = &shared_;
        parse_xml(*pkg_, part, h);
    }

    std::shared_ptr<Package> pkg_;
    std::vector<std::string> parts_;
    std::vector<std::string> shared_;
    DateStyles styles_;
};

void XlsxBook::scan(std::string_view sheet, CellSink& sink) {
    // The index found here also selects the part name. With duplicate names the first sheet is
    // taken.
    const auto at = std::find(names_.begin(), names_.end(), sheet);
    if (at == names_.end()) throw ReadError("Worksheet not found");
    const std::string& part = parts_[std::size_t(at - names_.begin())];
    if (part.empty() || !pkg_->has(part)) throw ReadError("the worksheet's part is missing");

    struct Handler : XmlHandler {
        const XlsxBook* book;
        CellSink* sink;
        // The running position, counted from zero, which places rows and cells that carry no
        // reference of their own.
        std::uint32_t row = 0, col = 0;
        bool any_row = false;
        bool in_cell = false, in_value = false, in_inline = false;
        int phonetic = 0;
        std::string type, value;
        std::uint32_t style = 0;

        void start(std::string_view local, const XmlAttrs& a) override {
            if (local == "c") {
                in_cell = true;
                value.clear();
                std::uint32_t r = row, c = col;
                // r and c start from the running position, and a missing or unreadable reference
                // leaves them there.
                if (auto ref = a.get("r"); ref && parse_ref(*ref, r, c)) {
                    row = r;
                    col = c;
                }
                type = std::string(a.get("t").value_or("n"));
                style = to_u32(a.get("s").value_or("0"));
            } else if (local == "row") {
                if (auto r = a.get("r")) {
                    // Row numbers in the file start at 1, so "7" gives 6. With row at 6, an
                    // unreadable number gives 8 - 1 = 7, the next row.
                    row = to_u32(*r, row + 2) - 1;
                } else if (any_row) {
                    // The first row without a number stays at 0; later ones move on by one.
                    ++row;
                }
                any_row = true;
                col = 0;
            } else if (in_cell && local == "v") {
                in_value = true;
            } else if (in_cell && local == "is") {
                in_inline = true;
            } else if (in_inline && local == "rPh") {
                ++phonetic;
            } else if (in_inline && local == "t" && phonetic == 0) {
                in_value = true;
            }
        }
        void end(std::string_view local) override {
            if (local == "c") {
                // Has to run before the flags and the column change, as it uses the position of
                // the cell that is just ending. Advancing col then places a following cell without
                // a reference.
                emit();
                in_cell = in_value = in_inline = false;
                ++col;
            } else if (local == "v" || local == "t") {
                in_value = false;
            } else if (local == "rPh") {
                --phonetic;
            } else if (local == "is") {
                in_inline = false;
            }
        }
        void text(std::string_view chars) override {
            if (in_value) value.append(chars);
        }
        void emit() {
            Cell cell;
            if (type == "s") {
                // An unreadable index becomes the largest value, which falls outside the table.
                // The cell turns into empty text and is dropped at the end of emit.
                const auto i = to_u32(value, std::numeric_limits<std::uint32_t>::max());
                if (value.empty()) return;
                cell = i < book->shared_.size() ? Cell::of_text(book->shared_[i]) : Cell::of_text("");
            } else if (type == "inlineStr" || type == "str") {
                if (value.empty() && type == "str") return;
                cell = Cell::of_text(value);
            } else if (type == "b") {
                if (value.empty()) return;
                cell = Cell::of_bool(value == "1" || value == "true");
            } else if (type == "e") {
                if (value.empty()) return;
                const auto e = error_from_text(value);
                // An error text outside the known table is kept as text so that the reader of the
                // sheet still sees it.
                cell = e ? Cell::of_error(*e) : Cell::of_text(value);
            } else if (type == "d") {
                if (value.empty()) return;
                // ISO dates stay as written, marked by their kind; they are not turned into serial
                // numbers.
                cell = Cell::of_text(value, Cell::Kind::IsoDateTime);
            } else {
                if (value.empty()) return;
                const auto v = parse_number(value);
                if (!v) {
                    cell = Cell::of_text(value);
                } else if (book->styles_(style)) {
                    cell = Cell::of_date(book->styles_.serial(*v));
                } else {
                    cell = Cell::of_float(*v);
                }
            }
            // Sinks are promised non-empty cells. Empty inline strings and empty shared strings
            // end here.
            if (cell.kind == Cell::Kind::Text && cell.text.empty()) return;
            sink->cell(row, col, cell, 1, 1);
        }
    } h;
    h.book = this;
    h.sink = &sink;
    parse_xml(*pkg_, part, h);
}

}  // namespace

std::unique_ptr<Workbook> open_xlsx(std::shared_ptr<Package> pkg) { return std::make_unique<XlsxBook>(std::move(pkg)); }

// ---- opening

std::unique_ptr<Workbook> open_as(Format format, const fs::path& path, ReadLimits limits) {
    // The legacy format is no zip, so it branches off before a Package is built, and the part size
    // limit does not apply to it.
    if (format == Format::Xls) return open_xls(path);
    auto pkg = std::make_shared<Package>(path, limits);
    switch (format) {
        case Format::Xlsx: return open_xlsx(std::move(pkg));
        case Format::Xlsb: return open_xlsb(std::move(pkg));
        default: return open_ods(std::move(pkg));
    }
}

std::unique_ptr<Workbook> open_workbook(const fs::path& path, ReadLimits limits) { return open_workbook(path, path, limits); }

std::unique_ptr<Workbook> open_workbook(const fs::path& path, const fs::path& named, ReadLimits limits) {
    const std::string ext = named.extension().string();
    // A known extension settles the format: if opening fails, that error is thrown and no other
    // reader is tried.
    if (ext == ".xlsx" || ext == ".xlsm" || ext == ".xlam") return open_as(Format::Xlsx, path, limits);
    if (ext == ".xlsb") return open_as(Format::Xlsb, path, limits);
    if (ext == ".xls" || ext == ".xla") return open_as(Format::Xls, path, limits);
    if (ext == ".ods") return open_as(Format::Ods, path, limits);
    // A zip of another kind fails in the Xlsx constructor for want of a workbook part, which lets
    // the loop go on. Exceptions other than ReadError end the trial.
    for (const Format f : {Format::Xls, Format::Xlsx, Format::Xlsb, Format::Ods}) {
        try {
            return open_as(f, path, limits);
        } catch (const ReadError&) {
        }
    }
    throw ReadError("Cannot detect file format");
}

// ---- rows of the rectangle

namespace {

// Gathers cells sparsely while the scan runs, because the sheet's width and left edge are unknown
// until its end. finish then shifts them into a dense grid.
class RowCollector : public CellSink {
public:
    RowCollector(std::uint64_t offset, std::uint64_t limit, std::uint64_t max_cells)
        : offset_(offset), limit_(limit), max_cells_(max_cells) {}

    void cell(std::uint32_t row, std::uint32_t col, const Cell& c, std::uint32_t rows, std::uint32_t cols) override {
        // An empty block would make the subtraction of 1 below yield a wrong last row or column.
        if (rows == 0 || cols == 0) return;
        // Widened to 64 bits first, as a start plus a repeat count could overflow 32 bits.
        const std::uint64_t last_row = std::uint64_t(row) + rows - 1, last_col = std::uint64_t(col) + cols - 1;
        if (!any_) {
            top_ = row;
            left_ = col;
            bottom_ = last_row;
            right_ = last_col;
            any_ = true;
        } else {
            top_ = std::min<std::uint64_t>(top_, row);
            left_ = std::min<std::uint64_t>(left_, col);
            bottom_ = std::max(bottom_, last_row);
            right_ = std::max(right_, last_col);
        }
        // Rows are kept by their place below the first row seen; rows come in order.
        const std::uint64_t from = std::max<std::uint64_t>(row, top_ + offset_);
        // With top_ 4, offset 2 and limit 3 the window is rows 6 to 8. A block over rows 5 to 14
        // is cut to from 6 and to 9.
        const std::uint64_t to = std::min<std::uint64_t>(last_row + 1, top_ + offset_ + limit_);
        // The cap stops a huge repeated block from filling memory. The box was widened before
        // this, so height and width still describe the whole sheet.
        for (std::uint64_t r = from; r < to && kept_ < max_cells_; ++r) {
            for (std::uint64_t k = 0; k < cols && kept_ < max_cells_; ++k) {
                cells_.push_back({r, col + k, c});
                ++kept_;
            }
        }
    }

    SheetRows finish() {
        SheetRows out;
        if (!any_) return out;
        out.height = bottom_ - top_ + 1;
        out.width = right_ - left_ + 1;
        // An offset past the end still reports the sheet's size, with no rows.
        if (offset_ >= out.height) return out;
        std::uint64_t n = std::min(limit_, out.height - offset_);
        // Limits the padded grid as well: with max_cells 1000 and width 30 at most 33 rows are
        // made. One row is allowed even when it is wider than the cap. Width is at least 1 here,
        // so the division is sound.
        n = std::min(n, std::max<std::uint64_t>(1, max_cells_ / out.width));
        out.rows.assign(n, std::vector<Cell>(out.width));
        const std::uint64_t first = top_ + offset_;
        for (auto& kc : cells_) {
            // The row count may have shrunk above, so some kept cells now lie outside. The test
            // also keeps the unsigned subtractions below from wrapping.
            if (kc.row < first || kc.row >= first + n || kc.col < left_) continue;
            out.rows[kc.row - first][kc.col - left_] = std::move(kc.cell);
        }
        return out;
    }

private:
    struct Kept {
        // Positions in the sheet, not in the result, since a later row may still move left_.
        std::uint64_t row, col;
        Cell cell;
    };
    std::uint64_t offset_, limit_, max_cells_;
    bool any_ = false;
    std::uint64_t top_ = 0, left_ = 0, bottom_ = 0, right_ = 0, kept_ = 0;
    std::vector<Kept> cells_;
};

}  // namespace

SheetRows read_rows(Workbook& book, std::string_view sheet, std::uint64_t offset, std::uint64_t limit,
                    std::uint64_t max_cells) {
    RowCollector collect(offset, limit, max_cells);
    // The whole sheet is scanned even when the window is small, because height and width need its
    // last cells.
    book.scan(sheet, collect);
    return collect.finish();
}

}  // namespace velmora::sheet
