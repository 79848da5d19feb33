#include "remote/ftp/ftp_listing.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>

#include "core/error.hpp"
#include "core/utf8_util.hpp"
#include "remote/sftp/client_transfer.hpp"
#include "remote/sftp/client_transfer_sftp.hpp"

namespace velmora::ftp {

namespace {

using namespace std::chrono;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\r' || c == '\n'; }

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template <class T>
std::optional<T> number(std::string_view s) {
    if (!all_digits(s)) return std::nullopt;
    T v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Splits off the next blank-separated token; `rest` keeps what follows it,
// blanks included.
std::string_view next_token(std::string_view& rest) {
    std::size_t at = 0;
    while (at < rest.size() && is_blank(rest[at])) ++at;
    std::size_t end = at;
    while (end < rest.size() && !is_blank(rest[end])) ++end;
    auto tok = rest.substr(at, end - at);
    rest.remove_prefix(end);
    return tok;
}

// True when `rest` starts with a blank; drops that one.
bool skip_one_blank(std::string_view& rest) {
    if (rest.empty() || !is_blank(rest.front())) return false;
    rest.remove_prefix(1);
    return true;
}

// True when `rest` starts with at least one blank; drops those blanks.
bool skip_blanks(std::string_view& rest) {
    std::size_t at = 0;
    while (at < rest.size() && is_blank(rest[at])) ++at;
    rest.remove_prefix(at);
    return at > 0;
}

std::uint64_t to_epoch(sys_seconds t) {
    auto s = t.time_since_epoch().count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::optional<sys_seconds> at(int y, unsigned mo, unsigned d, long h, long mi, long s) {
    year_month_day ymd{year{y}, month{mo}, day{d}};
    if (!ymd.ok() || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60) return std::nullopt;
    return sys_days(ymd) + hours(h) + minutes(mi) + seconds(s);
}

std::optional<unsigned> month_of(std::string_view name) {
    static constexpr std::array<std::string_view, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                                              "jul", "aug", "sep", "oct", "nov", "dec"};
    if (name.size() != 3) return std::nullopt;
    std::string lower(name);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (unsigned i = 0; i < kMonths.size(); ++i) {
        if (kMonths[i] == lower) return i + 1;
    }
    return std::nullopt;
}

struct Row {
    std::string name;
    FileKind kind = FileKind::File;
    std::optional<std::uint64_t> size;
    std::uint64_t mtime = 0;
};

// drwxr-xr-x 2 owner group 4096 Mar 10 2021 name (or "Mar 10 12:30");
// links keep the part before " -> ". Device, pipe and socket lines are
// entries of kind other; an ACL marker after the permissions is allowed.
std::optional<Row> parse_unix(std::string_view line, sys_seconds now) {
    std::string_view rest = line;
    auto perms = next_token(rest);
    if (perms.size() != 10 && perms.size() != 11) return std::nullopt;
    if (perms.size() == 11 && perms[10] != '+' && perms[10] != '@' && perms[10] != '.') return std::nullopt;
    const char type = perms[0];
    if (std::string_view("-dlbcps").find(type) == std::string_view::npos) return std::nullopt;
    for (std::size_t i = 1; i < 10; ++i) {
        if (std::string_view("-rwxsStT").find(perms[i]) == std::string_view::npos) return std::nullopt;
    }
    if (!all_digits(next_token(rest))) return std::nullopt;  // link count
    if (next_token(rest).empty()) return std::nullopt;       // owner
    if (next_token(rest).empty()) return std::nullopt;       // group
    std::optional<std::uint64_t> size;
    auto size_text = next_token(rest);
    if ((type == 'b' || type == 'c') && size_text.size() > 1 && size_text.back() == ',' &&
        all_digits(size_text.substr(0, size_text.size() - 1))) {
        // "major, minor" in place of a size.
        if (!all_digits(next_token(rest))) return std::nullopt;
    } else {
        size = number<std::uint64_t>(size_text);
        if (!size) return std::nullopt;
    }
    auto mon = month_of(next_token(rest));
    auto day_text = next_token(rest);
    auto when = next_token(rest);
    if (!mon || day_text.size() > 2) return std::nullopt;
    auto d = number<unsigned>(day_text);
    if (!d) return std::nullopt;
    std::optional<sys_seconds> t;
    if (auto colon = when.find(':'); colon != std::string_view::npos) {
        auto h = number<long>(when.substr(0, colon));
        auto mi = number<long>(when.substr(colon + 1));
        if (colon == 0 || colon > 2 || when.size() - colon - 1 > 2 || when.size() - colon - 1 == 0 || !h || !mi) {
            return std::nullopt;
        }
        int y = static_cast<int>(year_month_day(floor<days>(now)).year());
        t = at(y, *mon, *d, *h, *mi, 0);
        // A time of day more than 180 days ahead belongs to last year.
        if (t && *t > now + seconds(15'552'000)) t = at(y - 1, *mon, *d, *h, *mi, 0);
    } else {
        if (when.size() != 4) return std::nullopt;
        auto y = number<int>(when);
        if (!y) return std::nullopt;
        t = at(*y, *mon, *d, 0, 0, 0);
    }
    if (!t) return std::nullopt;
    // One blank ends the fixed fields; blanks after it belong to the name.
    if (!skip_one_blank(rest) || rest.empty()) return std::nullopt;
    Row row;
    row.name = std::string(rest);
    row.mtime = to_epoch(*t);
    switch (type) {
        case 'd': row.kind = FileKind::Directory; break;
        case '-': row.kind = FileKind::File; row.size = size; break;
        case 'l': {
            row.kind = FileKind::File;
            row.size = size;
            if (auto arrow = row.name.find(" -> "); arrow != std::string::npos) row.name.resize(arrow);
            break;
        }
        default: row.kind = FileKind::Other; row.size = size; break;
    }
    return row;
}

// 03-15-21 02:05PM <DIR> name, or with a size (1,234) in place of <DIR>.
std::optional<Row> parse_dos(std::string_view line) {
    auto two = [&](std::size_t pos) { return number<unsigned>(line.substr(pos, 2)); };
    if (line.size() < 8 || line[2] != '-' || line[5] != '-') return std::nullopt;
    auto mo = two(0), d = two(3), yy = two(6);
    if (!mo || !d || !yy) return std::nullopt;
    std::string_view rest = line.substr(8);
    if (!skip_blanks(rest) || rest.size() < 5 || rest[2] != ':') return std::nullopt;
    auto h = number<long>(rest.substr(0, 2));
    auto mi = number<long>(rest.substr(3, 2));
    if (!h || !mi) return std::nullopt;
    rest.remove_prefix(5);
    skip_blanks(rest);
    if (rest.size() < 2 || (rest[0] != 'A' && rest[0] != 'P') || rest[1] != 'M') return std::nullopt;
    const bool pm = rest[0] == 'P';
    rest.remove_prefix(2);
    if (*h < 1 || *h > 12) return std::nullopt;
    long hour = (*h % 12) + (pm ? 12 : 0);
    // Two-digit years 00-68 are 20xx, 69-99 are 19xx.
    int y = static_cast<int>(*yy) + (*yy <= 68 ? 2000 : 1900);
    auto t = at(y, *mo, *d, hour, *mi, 0);
    if (!t || !skip_blanks(rest)) return std::nullopt;
    Row row;
    row.mtime = to_epoch(*t);
    if (rest.starts_with("<DIR>")) {
        rest.remove_prefix(5);
        row.kind = FileKind::Directory;
    } else {
        std::string digits;
        std::size_t n = 0;
        while (n < rest.size() && ((rest[n] >= '0' && rest[n] <= '9') || rest[n] == ',')) {
            if (rest[n] != ',') digits += rest[n];
            ++n;
        }
        if (n == 0 || digits.empty()) return std::nullopt;
        auto size = number<std::uint64_t>(digits);
        if (!size) return std::nullopt;
        rest.remove_prefix(n);
        row.size = size;
        // A size is right-aligned: one blank, then the name as it is.
        if (!skip_one_blank(rest) || rest.empty()) return std::nullopt;
        row.name = std::string(rest);
        return row;
    }
    // "<DIR>" is padded to the width of the size column.
    if (!skip_blanks(rest) || rest.empty()) return std::nullopt;
    row.name = std::string(rest);
    return row;
}

struct LineError {
    const char* reason;
};

// type=dir;size=0;modify=20240102030405; name. Also takes every other line:
// without facts the line is the name of an empty file at the epoch.
Row parse_machine(std::string_view line) {
    Row row;
    // Facts hold no blanks: the first "; " ends them, and the name is all
    // that follows, blanks and ";" included.
    std::optional<std::string_view> name;
    if (auto end = line.find("; "); end != std::string_view::npos) {
        name = line.substr(end + 2);
        line = line.substr(0, end + 1);
    }
    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    while (true) {
        auto semi = line.find(';', from);
        pieces.push_back(line.substr(from, semi == std::string_view::npos ? std::string_view::npos : semi - from));
        if (semi == std::string_view::npos) break;
        from = semi + 1;
    }
    for (auto piece : pieces) {
        auto eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key(piece.substr(0, eq));
        for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto value = piece.substr(eq + 1);
        value = value.substr(0, value.find('='));
        if (key == "type") {
            std::string v(value);
            for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (v == "dir" || v == "cdir" || v == "pdir") row.kind = FileKind::Directory;
            else if (v == "file" || v == "link") row.kind = FileKind::File;
            else throw LineError{"Syntax error: invalid line"};
        } else if (key == "size") {
            auto size = number<std::uint64_t>(value);
            if (!size) throw LineError{"Bad file size"};
            row.size = size;
        } else if (key == "modify") {
            // YYYYMMDDHHMMSS, fractional seconds ignored.
            auto whole = value.substr(0, value.find('.'));
            if (whole.size() != 14 || !all_digits(whole) ||
                (whole.size() < value.size() && !all_digits(value.substr(whole.size() + 1)))) {
                throw LineError{"Invalid date"};
            }
            auto n = [&](std::size_t pos, std::size_t len) { return *number<int>(whole.substr(pos, len)); };
            auto t = at(n(0, 4), static_cast<unsigned>(n(4, 2)), static_cast<unsigned>(n(6, 2)), n(8, 2), n(10, 2),
                        n(12, 2));
            if (!t) throw LineError{"Invalid date"};
            row.mtime = to_epoch(*t);
        }
    }
    if (!name) {
        name = pieces.back();
        while (!name->empty() && is_blank(name->front())) name->remove_prefix(1);
    }
    row.name = std::string(*name);
    if (!row.size) row.size = 0;
    if (row.kind == FileKind::Directory) row.size.reset();
    return row;
}

bool is_total_line(std::string_view line) {
    std::string_view rest = line;
    return next_token(rest) == "total" && all_digits(next_token(rest)) && next_token(rest).empty();
}

}  // namespace

namespace {

std::string_view without_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Calls `take` with each line of `bytes` that a line feed ends, without its
// CR, and returns the offset after the last line feed.
template <class Take>
std::size_t each_line(std::string_view bytes, Take&& take) {
    std::size_t from = 0;
    while (from < bytes.size()) {
        auto lf = bytes.find('\n', from);
        if (lf == std::string_view::npos) break;
        take(without_cr(bytes.substr(from, lf - from)));
        from = lf + 1;
    }
    return from;
}

// One line of a listing, as UTF-8, appended to `out` unless it is a summary,
// "." or "..".
void add_entry(std::string_view dir, const std::string& line, sys_seconds now, std::vector<FileEntry>& out) {
    if (is_total_line(line)) return;
    std::optional<Row> row = parse_unix(line, now);
    if (!row) row = parse_dos(line);
    if (!row) {
        try {
            row = parse_machine(line);
        } catch (const LineError& e) {
            throw Error("ftp list parse failed: " + std::string(e.reason) + " line=" + line);
        }
    }
    if (row->name == "." || row->name == "..") return;
    FileEntry e;
    e.hidden = transfer_rules::hidden(row->name);
    e.path = ClientTransferSftp::posix_join(dir, row->name);
    e.name = std::move(row->name);
    e.kind = row->kind;
    if (row->kind != FileKind::Directory) e.size = row->size;
    e.mtime = row->mtime;
    out.push_back(std::move(e));
}

}  // namespace

std::vector<std::string> split_listing(std::string_view bytes) {
    std::vector<std::string> lines;
    auto keep = [&](std::string_view line) {
        if (!line.empty()) lines.push_back(utf8_util::to_lossy(line));
    };
    keep(without_cr(bytes.substr(each_line(bytes, keep))));
    return lines;
}

std::vector<FileEntry> parse_entries(std::string_view dir, const std::vector<std::string>& lines,
                                     std::chrono::system_clock::time_point now) {
    const auto now_s = floor<seconds>(now);
    std::vector<FileEntry> out;
    out.reserve(lines.size());
    for (const auto& line : lines) add_entry(dir, line, now_s, out);
    return out;
}

ListingParser::ListingParser(std::string dir, std::chrono::system_clock::time_point now)
    : dir_(std::move(dir)), now_(floor<seconds>(now)) {}

void ListingParser::add(std::string_view line) {
    if (!line.empty()) add_entry(dir_, utf8_util::to_lossy(line), now_, out_);
}

void ListingParser::feed(std::string_view bytes) {
    auto take = [this](std::string_view line) { add(line); };
    if (!carry_.empty()) {
        // The line begun in an earlier piece ends in this one.
        auto lf = bytes.find('\n');
        if (lf == std::string_view::npos) {
            carry_.append(bytes);
            return;
        }
        carry_.append(bytes.substr(0, lf + 1));
        each_line(carry_, take);
        carry_.clear();
        bytes.remove_prefix(lf + 1);
    }
    carry_.assign(bytes.substr(each_line(bytes, take)));
}

std::vector<FileEntry> ListingParser::finish() {
    add(without_cr(carry_));
    carry_.clear();
    return std::move(out_);
}

}  // namespace velmora::ftp
