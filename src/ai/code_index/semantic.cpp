/*
 * Keeps a semantic index of source files on disk and searches it. build_chunks cuts files into
 * short texts with a row of metadata each; once vectors exist for them, quantize shrinks each to
 * one signed byte per component and save_index writes rows, vectors, manifest and metadata, with
 * the metadata last. The load functions read these back, and search_filtered ranks rows by
 * similarity to a query; row i belongs to the bytes from i × dim on, so rows and vectors must keep
 * the same order. A separate cache maps chunk hashes to vectors and has to be set up by
 * reset_vector_cache before append_vector_cache can add to it.
 */
#include "ai/code_index/semantic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/code_index/extract.hpp"
#include "ai/code_index/walker.hpp"
#include "ai/shared/path_guard.hpp"
#include "core/error.hpp"
#include "core/file_bytes.hpp"
#include "core/hash_util.hpp"
#include "core/utf8_util.hpp"

namespace velmora::code_index::semantic {

namespace {

using ojson = nlohmann::ordered_json;

// Vectors no longer than this count as zero, so neither quantize nor search_filtered divides by a
// vanishing length.
constexpr float kEpsilon = 1.1920929e-7f;

Error os_error(std::string context, int err) { return Error(std::move(context), Error(std::strerror(err))); }

// Byte offset after the first `n` characters of valid UTF-8 text.
std::size_t char_offset(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    while (n > 0 && i < s.size()) {
        // Bytes of the form 10xxxxxx continue a character, so the inner loop steps over them and
        // the offset never lands inside one. Text with fewer than `n` characters gives its full
        // size.
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        --n;
    }
    return i;
}

std::string lowered_slashes(const fs::path& p) {
    std::string s = utf8_util::to_lower(utf8_util::to_lossy(p.native()));
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// A directory that already exists is no error.
void make_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw Error(fmt::format("create {}", dir.native()), Error(ec.message()));
}

// write may accept only part of the bytes, so the loop drops what was taken and continues with the
// rest. A call interrupted by a signal is repeated; any other failure throws with `context` as its
// message.
void write_all(int fd, std::string_view bytes, const std::string& context) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw os_error(context, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Written under a temporary name and renamed into place: a reader sees the
// old file or the new one, never a part.
void write_replace(const fs::path& dir, std::string_view name, std::string_view bytes) {
    const std::string context = fmt::format("write {}", name);
    // The temporary file lies in the target directory because rename replaces a file atomically
    // only within one file system.
    fs::path tmp = dir / fmt::format(".{}.tmp", name);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw os_error(context, errno);
    try {
        write_all(fd, bytes, context);
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    // close can report a write error that was delayed until then, so it is checked before the
    // rename publishes the file.
    if (::close(fd) != 0 || ::rename(tmp.c_str(), (dir / name).c_str()) != 0) {
        // errno is saved first, since the unlink may overwrite it.
        int err = errno;
        ::unlink(tmp.c_str());
        throw os_error(context, err);
    }
}

// A missing file, broken JSON and a value other than an object all give nullopt; the last argument
// of parse turns its exceptions off.
std::optional<nlohmann::json> read_json(const fs::path& file) {
    auto text = file_bytes(file);
    if (!text) return std::nullopt;
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

// The parser stores non-negative integers as unsigned; the inner branch also takes a signed value
// that is not negative. Fractions, negative numbers and strings give nullopt.
std::optional<std::uint64_t> as_u64(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_unsigned()) {
        if (it != j.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
        return std::nullopt;
    }
    return it->get<std::uint64_t>();
}

std::optional<std::string> as_text(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Splits at "\n", dropping one "\r" before each; a final line without "\n" counts.
std::vector<std::string_view> split_file_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    // "a\r\nb" gives "a" and "b", and "a\n" gives one line because the loop stops at the end of
    // the text. The views point into `text`, which has to outlive them.
    while (at < text.size()) {
        auto nl = text.find('\n', at);
        std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    return out;
}

// Takes the half-open range from `from` to `to`; `to` must not exceed the number of lines. An
// empty range gives an empty string.
std::string join(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) out += '\n';
        out += lines[i];
    }
    return out;
}

bool blank(std::string_view s) { return utf8_util::trim(s).empty(); }

}  // namespace

// The directory name is taken from a hash of the root's text after lowering and slash unification,
// so "/Work/App" and "/work/app" lead to the same index. Changing that normalisation would leave
// existing indexes under names nobody looks up.
fs::path index_dir(const fs::path& data_dir, const fs::path& root) {
    return data_dir / "code_index" / hash_util::sha256_hex(lowered_slashes(root)).substr(0, 16);
}

std::string relative_of(const fs::path& root, const fs::path& file) {
    // The walker's paths are the root's text, "/" and the rest.
    std::string_view rt = root.native(), ft = file.native();
    while (rt.size() > 1 && rt.back() == '/') rt.remove_suffix(1);
    // Quick path for plain text prefixes: root "/w/p" and file "/w/p/src/a.cpp" give "src/a.cpp".
    // The test for "/" right after the root keeps "/w/pq/a.cpp" out, and paths with "//", "/./" or
    // "/../" go to the slower comparison by components.
    if (rt.size() > 1 && ft.size() > rt.size() + 1 && ft.starts_with(rt) && ft[rt.size()] == '/' &&
        ft.find("//", rt.size()) == std::string_view::npos && ft.find("/./", rt.size()) == std::string_view::npos &&
        ft.find("/../", rt.size()) == std::string_view::npos) {
        std::string s = utf8_util::to_lossy(ft.substr(rt.size() + 1));
        std::replace(s.begin(), s.end(), '\\', '/');
        return s;
    }
    fs::path rel;
    auto r = root.begin();
    auto f = file.begin();
    for (; r != root.end() && f != file.end() && *r == *f; ++r, ++f) {
    }
    // A trailing slash of the root is an empty last component.
    while (r != root.end() && r->empty()) ++r;
    if (r == root.end() && f != file.end()) {
        for (; f != file.end(); ++f) rel /= *f;
    }
    // A file that is not below the root, or is the root itself, leaves `rel` empty and is named by
    // its whole path.
    std::string s = utf8_util::to_lossy((rel.empty() ? file : rel).native());
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// Takes the stamps from the disk now, so that they can be compared with a stored manifest. A file
// whose stat fails is left out and therefore looks removed.
Manifest current_manifest(const fs::path& root, const std::vector<fs::path>& files) {
    std::vector<walker::WalkedFile> stamped;
    stamped.reserve(files.size());
    for (const auto& f : files) {
        struct stat st {};
        if (::stat(f.c_str(), &st) != 0) continue;
        // Seconds and nanoseconds are joined to milliseconds: 5 s and 250000000 ns become 5250. A
        // time before 1970 marks the file as not stamped, and manifest_of then leaves it out.
        stamped.push_back({f, static_cast<std::uint64_t>(st.st_size),
                           static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000,
                           st.st_mtim.tv_sec >= 0});
    }
    return manifest_of(root, stamped);
}

Manifest manifest_of(const fs::path& root, const std::vector<walker::WalkedFile>& files) {
    Manifest out;
    // The end hint makes insertion cheap when paths arrive in ascending order, and the map is
    // correct in any other order. If two files yield the same relative path, the later stamp wins.
    for (const auto& f : files)
        if (f.stamped) out.insert_or_assign(out.end(), relative_of(root, f.path), FileStamp{f.mtime_ms, f.size});
    return out;
}

// Cuts by characters, not bytes, so the text stays valid UTF-8; it must be valid on entry.
std::string clamp_chars(std::string text) {
    auto cut = char_offset(text, kMaxChunkChars);
    if (cut < text.size()) text.resize(cut);
    return text;
}

// Builds the row and keeps the full text beside it. The hash covers exactly the text handed in,
// and the callers here put the relative path first, so the same code in two files gets different
// hashes.
ChunkInput row_of(std::string rel, std::string symbol, std::uint64_t start, std::uint64_t end, std::string text) {
    ChunkInput in;
    in.row.hash = hash_util::sha256_hex(text).substr(0, kHashLen);
    std::string preview;
    preview.reserve(text.size());
    for (char c : text) {
        // A row is shown on one line, so line breaks become a visible mark. This happens before
        // the cut, so the three characters of each mark count towards the preview length.
        if (c == '\n') preview += " \u23ce ";
        else preview += c;
    }
    preview.resize(char_offset(preview, kPreviewChars));
    in.row.preview = std::move(preview);
    in.row.path = std::move(rel);
    in.row.symbol = std::move(symbol);
    in.row.start_line = start;
    in.row.end_line = end;
    // `text` is moved last because the hash and the preview are both made from it.
    in.text = std::move(text);
    return in;
}

// Covers the head of the file, at most `max_lines` lines, under the fixed symbol "file". Line
// numbers in rows start at 1 and include the end line.
ChunkInput summary_chunk(std::string_view rel, const std::vector<std::string_view>& lines, std::uint64_t count,
                         std::uint64_t max_lines) {
    std::uint64_t n = std::min(count, max_lines);
    auto text = clamp_chars(fmt::format("{}\n{}", rel, join(lines, 0, n)));
    return row_of(std::string(rel), "file", 1, n, std::move(text));
}

// Appends the chunks of one file: a summary first, then windows of lines for an unknown language
// or one chunk per definition for a known one. Data formats get the summary alone.
void build_file_chunks(const fs::path& root, const fs::path& file, std::vector<ChunkInput>& out) {
    // Read from the descriptor that was judged: a walked name swapped for a link since it was listed reads nothing else.
    std::string error;
    auto bytes = GuardedFile::read_all(file, error);
    // Files that cannot be read or are not UTF-8 add nothing. The character counting in
    // clamp_chars and row_of depends on this check.
    if (!bytes || !utf8_util::is_valid(*bytes)) return;
    auto lines = split_file_lines(*bytes);
    if (lines.empty()) return;
    const std::uint64_t count = lines.size();
    const std::string rel = relative_of(root, file);
    auto language = walker::language_for_path(file);
    if (language && (*language == "json" || *language == "yaml" || *language == "toml")) {
        out.push_back(summary_chunk(rel, lines, count, kDataSummaryLines));
        return;
    }
    out.push_back(summary_chunk(rel, lines, count, kSummaryLines));
    if (!language) {
        // Windows follow each other without overlap, and the last may be shorter. `m` counts from
        // 0, so the row starts at m + 1; `end` is exclusive for join and equals the last line's
        // number in the row.
        for (std::uint64_t m = 0; m < count; m += kWindowLines) {
            std::uint64_t end = std::min(m + kWindowLines, count);
            auto body = join(lines, m, end);
            if (blank(body)) continue;
            out.push_back(row_of(rel, "text", m + 1, end, clamp_chars(fmt::format("{}\n{}", rel, body))));
        }
        return;
    }
    std::vector<extract::Symbol> defs;
    try {
        for (auto& s : extract::extract_file(file, rel))
            if (s.is_def) defs.push_back(std::move(s));
    } catch (const std::exception&) {
        return;  // the summary stays
    }
    // The skipping below compares each definition only with the chunk before it, which works only
    // in line order.
    std::stable_sort(defs.begin(), defs.end(), [](const auto& a, const auto& b) { return a.line < b.line; });
    std::uint64_t threshold = 0;
    for (const auto& d : defs) {
        if (d.line < threshold || d.line > count) continue;
        std::uint64_t end = std::min(count, d.line + 9);
        // Lines count from 1 and the vector from 0, so the definition's own line is at d.line - 1.
        auto text = clamp_chars(fmt::format("{}\n{} {}\n{}", rel, d.kind, d.name, join(lines, d.line - 1, end)));
        out.push_back(row_of(rel, d.name, d.line, end, std::move(text)));
        threshold = d.line + 10;
    }
}

// Splits the files into contiguous slices, one thread each, and joins the results in slice order,
// so the chunks follow the order of `files` whichever thread finishes first.
std::vector<ChunkInput> build_chunks(const fs::path& root, const std::vector<fs::path>& files) {
    if (files.empty()) return {};
    std::size_t threads = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown.
    if (threads == 0) threads = 4;
    threads = std::min<std::size_t>(threads, 8);
    // Both divisions round up. 20 files on 8 threads give slices of 3 and therefore 7 parts, the
    // last with 2 files; no part is empty.
    const std::size_t slice = std::max<std::size_t>(1, (files.size() + threads - 1) / threads);
    std::vector<std::vector<ChunkInput>> parts((files.size() + slice - 1) / slice);
    std::vector<std::thread> pool;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // `i` is captured by value because the loop changes it while the thread runs. Each thread
        // writes only to its own element of `parts`, which is sized beforehand, so no lock is
        // needed.
        pool.emplace_back([&, i] {
            std::size_t end = std::min(files.size(), (i + 1) * slice);
            for (std::size_t k = i * slice; k < end; ++k) build_file_chunks(root, files[k], parts[i]);
        });
    }
    // All threads must have ended before `parts` is read or any of the captured references goes
    // out of scope.
    for (auto& t : pool) t.join();
    std::vector<ChunkInput> out;
    for (auto& p : parts)
        for (auto& c : p) out.push_back(std::move(c));
    return out;
}

// The format version and the summary length are not set here and keep the defaults of IndexMeta;
// save_index writes them along with the rest.
IndexMeta build_meta(const fs::path& root, std::string provide_id, std::uint64_t dim, std::uint64_t chunk_count,
                     std::int64_t built_at) {
    IndexMeta m;
    m.root = utf8_util::to_lossy(root.native());
    m.provide_id = std::move(provide_id);
    m.dim = dim;
    m.chunk_count = chunk_count;
    m.built_at = built_at;
    return m;
}

// The dump has no indentation and escapes line breaks inside strings, so a row always takes one
// line, which load_rows depends on. Invalid UTF-8 is replaced instead of making dump throw.
std::string encode_row(const ChunkRow& r) {
    ojson j;
    j["hash"] = r.hash;
    j["path"] = r.path;
    j["symbol"] = r.symbol;
    j["start_line"] = r.start_line;
    j["end_line"] = r.end_line;
    j["preview"] = r.preview;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Strict counterpart of encode_row: broken JSON, a missing field, a wrong type or a repeated field
// throws, while additional fields are ignored.
ChunkRow decode_row(std::string_view line) {
    std::set<std::string> seen;
    bool repeated = false;
    auto j = nlohmann::json::parse(
        line,
        [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
            // The finished JSON object no longer shows that a key came twice, so the keys are
            // watched during parsing. Depth 1 is the row object itself; keys nested deeper are not
            // compared.
            if (depth == 1 && event == nlohmann::json::parse_event_t::key && !seen.insert(parsed.get<std::string>()).second)
                repeated = true;
            return true;
        });
    if (repeated) throw Error("duplicate field");
    if (!j.is_object()) throw Error("invalid type: expected a chunk row object");
    auto text = [&](const char* key) {
        auto v = as_text(j, key);
        if (!v) throw Error(fmt::format("missing or invalid field `{}`", key));
        return *v;
    };
    auto number = [&](const char* key) {
        auto v = as_u64(j, key);
        if (!v) throw Error(fmt::format("missing or invalid field `{}`", key));
        return *v;
    };
    ChunkRow r;
    r.hash = text("hash");
    r.path = text("path");
    r.symbol = text("symbol");
    r.start_line = number("start_line");
    r.end_line = number("end_line");
    r.preview = text("preview");
    return r;
}

// Row i must belong to vector i, and `vectors` should hold rows × dim bytes, since load_vectors
// checks that size. The steps must stay in this order, with meta.json removed first and written
// last.
void save_index(const fs::path& dir, const IndexMeta& meta, const Manifest& manifest, const std::vector<ChunkRow>& rows,
                const std::vector<std::int8_t>& vectors) {
    make_dirs(dir);
    // Without meta.json the index reads as stale until the last rename, so
    // an interrupted save never passes for a fresh index.
    if (::unlink((dir / "meta.json").c_str()) != 0 && errno != ENOENT) throw os_error("write meta.json", errno);
    std::string lines;
    for (const auto& r : rows) {
        lines += encode_row(r);
        lines += '\n';
    }
    write_replace(dir, "chunks.jsonl",  lines);
    write_replace(dir, "vectors.bin",
                  std::string_view(reinterpret_cast<const char*>(vectors.data()), vectors.size()));
    ojson files = ojson::object();
    // The manifest is a sorted map and ordered_json keeps insertion order, so the paths are
    // written ascending. parse_written_manifest needs that order, as well as mtime_ms before size.
    for (const auto& [path, stamp] : manifest) files[path] = ojson{{"mtime_ms", stamp.mtime_ms}, {"size", stamp.size}};
    write_replace(dir, "manifest.json", ojson{{"files", files}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    ojson m;
    m["version"] = meta.version;
    m["root"] = meta.root;
    m["provide_id"] = meta.provide_id;
    m["dim"] = meta.dim;
    m["summary_lines"] = meta.summary_lines;
    m["built_at"] = meta.built_at;
    m["chunk_count"] = meta.chunk_count;
    write_replace(dir, "meta.json", m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Returns metadata only if every field is present with the right type. The version is handed over
// as stored, not compared with the current one.
std::optional<IndexMeta> load_meta(const fs::path& dir) {
    auto j = read_json(dir / "meta.json");
    if (!j) return std::nullopt;
    IndexMeta m;
    auto version = as_u64(*j, "version");
    auto root = as_text(*j, "root");
    auto provide = as_text(*j, "provide_id");
    auto dim = as_u64(*j, "dim");
    auto summary = as_u64(*j, "summary_lines");
    auto count = as_u64(*j, "chunk_count");
    auto built = j->find("built_at");
    // built_at is checked apart from the others because it is signed and may be negative.
    if (!version || !root || !provide || !dim || !summary || !count || built == j->end() || !built->is_number_integer())
        return std::nullopt;
    m.version = static_cast<std::uint32_t>(*version);
    m.root = *root;
    m.provide_id = *provide;
    m.dim = *dim;
    m.summary_lines = *summary;
    m.built_at = built->get<std::int64_t>();
    m.chunk_count = *count;
    return m;
}

namespace {

// A JSON integer as dump writes it: no sign, no leading zero, at most 18 digits.
bool plain_digits(std::string_view t, std::size_t& at, std::uint64_t& value) {
    const std::size_t start = at;
    value = 0;
    while (at < t.size() && at - start < 19 && t[at] >= '0' && t[at] <= '9') value = value * 10 + (t[at++] - '0');
    const std::size_t n = at - start;
    // The loop stops after 19 digits, which still fit in 64 bits, so `value` cannot wrap; 19 are
    // then refused. The 18 that remain also fit a signed integer, as the conversion of the time
    // needs. "0" passes and "07" does not.
    return n > 0 && n < 19 && (n == 1 || t[start] != '0');
}

// Moves `at` only on a match, so a failed attempt can be followed by another at the same place,
// and `at` never passes the end of the text.
bool skip(std::string_view t, std::size_t& at, std::string_view what) {
    if (t.substr(at, what.size()) != what) return false;
    at += what.size();
    return true;
}

// manifest.json exactly as save_index writes it, read without a JSON tree
// (an unchanged build reads it each time); nullopt for any other text,
// which the JSON reader then takes.
std::optional<Manifest> parse_written_manifest(std::string_view t) {
    std::size_t at = 0;
    if (!skip(t, at, "{\"files\":{")) return std::nullopt;
    Manifest out;
    // An empty manifest is written as {"files":{}}, so only the closing braces are left at this
    // point.
    if (skip(t, at, "}}")) return at == t.size() ? std::optional(std::move(out)) : std::nullopt;
    for (;;) {
        if (!skip(t, at, "\"")) return std::nullopt;
        const std::size_t start = at;
        bool ascii = true;
        for (; at < t.size() && t[at] != '"'; ++at) {
            const auto c = static_cast<unsigned char>(t[at]);
            // An escaped path would have to be decoded, and raw control characters are not allowed
            // in JSON strings; both are left to the JSON reader.
            if (c == '\\' || c < 0x20) return std::nullopt;
            if (c >= 0x80) ascii = false;
        }
        std::string_view key = t.substr(start, at - start);
        // The JSON reader refuses invalid UTF-8, so this shortcut must not accept it either.
        if (!ascii && !utf8_util::is_valid(key)) return std::nullopt;
        // The writer's keys ascend; anything else is left to the JSON reader.
        if (!out.empty() && !(out.rbegin()->first < key)) return std::nullopt;
        std::uint64_t mtime = 0, size = 0;
        if (!skip(t, at, "\":{\"mtime_ms\":")) return std::nullopt;
        const bool negative = skip(t, at, "-");
        if (!plain_digits(t, at, mtime) || !skip(t, at, ",\"size\":") || !plain_digits(t, at, size) || !skip(t, at, "}"))
            return std::nullopt;
        const auto ms = static_cast<std::int64_t>(mtime);
        // The key was just checked to be greater than the last one, so it belongs at the end and
        // the hint is exact.
        out.emplace_hint(out.end(), key, FileStamp{negative ? -ms : ms, size});
        // An entry is followed either by a comma and another entry or by the closing braces and
        // the end of the text; trailing bytes reject the whole text.
        if (skip(t, at, ",")) continue;
        if (skip(t, at, "}}") && at == t.size()) return out;
        return std::nullopt;
    }
}

}  // namespace

std::optional<Manifest> load_manifest(const fs::path& dir) {
    auto text = file_bytes(dir / "manifest.json");
    if (!text) return std::nullopt;
    // A failed shortcut says nothing about validity: the text may have other spacing, order or
    // escapes, so it is parsed again in full.
    if (auto written = parse_written_manifest(*text)) return written;
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto files = j.find("files");
    if (files == j.end() || !files->is_object()) return std::nullopt;
    Manifest out;
    for (auto it = files->begin(); it != files->end(); ++it) {
        // One malformed entry discards the whole manifest, so a partial list is never returned as
        // complete.
        if (!it->is_object()) return std::nullopt;
        auto size = as_u64(*it, "size");
        auto mtime = it->find("mtime_ms");
        if (!size || mtime == it->end() || !mtime->is_number_integer()) return std::nullopt;
        out.emplace_hint(out.end(), it.key(), FileStamp{mtime->get<std::int64_t>(), *size});
    }
    return out;
}

// One bad row fails the whole load, since leaving it out would shift all later rows against their
// vectors. Blank lines are skipped and take no row number.
std::vector<ChunkRow> load_rows(const fs::path& dir) {
    const fs::path file = dir / "chunks.jsonl";
    auto text = file_bytes(file);
    if (!text) throw os_error(fmt::format("read {}", file.native()), errno ? errno : ENOENT);
    std::vector<ChunkRow> rows;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (blank(line)) continue;
        try {
            rows.push_back(decode_row(line));
        } catch (const std::exception& e) {
            // Adds the file name and keeps the original exception as the cause.
            throw Error(fmt::format("parse chunk row in {}", file.native()), e);
        }
    }
    return rows;
}

std::vector<std::int8_t> load_vectors(const fs::path& dir, std::size_t rows, std::size_t dim) {
    const fs::path file = dir / "vectors.bin";
    auto bytes = file_bytes(file);
    if (!bytes) throw os_error(fmt::format("read {}", file.native()), errno ? errno : ENOENT);
    // The file has no header, so its length is the only check that it matches the rows: 3 rows of
    // dimension 4 need exactly 12 bytes.
    if (bytes->size() != rows * dim)
        throw Error(fmt::format("vector size mismatch: expect {} got {}", rows * dim, bytes->size()));
    return std::vector<std::int8_t>(bytes->begin(), bytes->end());
}

// Scales the vector to length 1 and maps each component to -127..127, so only the direction is
// kept. {3, 4} has length 5 and becomes {76, 102}, from 76.2 and 101.6. A vector of almost no
// length gives all zeros.
Quantized quantize(const std::vector<float>& v) {
    float sum = 0;
    for (float x : v) sum += x * x;
    float norm = std::sqrt(sum);
    Quantized out(v.size(), 0);
    if (norm <= kEpsilon) return out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        float q = std::round(v[i] / norm * 127.0f);
        // The clamp keeps a rounding excess within the signed byte and the range symmetric, so
        // -128 does not occur.
        out[i] = static_cast<std::int8_t>(std::clamp(q, -127.0f, 127.0f));
    }
    return out;
}

namespace {

// IEEE total order as an integer key.
std::int32_t total_order_key(float f) {
    auto bits = std::bit_cast<std::int32_t>(f);
    // Negative floats grow in magnitude as their bits grow, so all bits but the sign are flipped
    // for them; positive ones stay as they are. The integers then sort like the numbers, and NaN
    // gets a fixed place too, which a plain float comparison would not give the sort.
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

float dot_row(const std::int8_t* row, const float* q, std::size_t dim) {
    // Independent lanes, so that the compiler keeps them in vector registers.
    constexpr std::size_t kLanes = 16;
    float acc[kLanes] = {};
    std::size_t c = 0;
    // Whole blocks of 16 go through the lanes and the rest is added one by one: with dimension 20,
    // 16 components go here and 4 into the last loop.
    for (; c + kLanes <= dim; c += kLanes)
        for (std::size_t k = 0; k < kLanes; ++k) acc[k] += static_cast<float>(row[c + k]) * q[c + k];
    float sum = 0;
    for (std::size_t k = 0; k < kLanes; ++k) sum += acc[k];
    for (; c < dim; ++c) sum += static_cast<float>(row[c]) * q[c];
    return sum;
}

}  // namespace

// Returns up to `top_k` pairs of row number and score, best first. Scores approximate the cosine,
// so a row pointing the same way as the query comes near 1. No vectors, a zero dimension, a query
// shorter than `dim` or one of almost no length give an empty result.
std::vector<std::pair<std::size_t, float>> search_filtered(const std::vector<float>& query,
                                                           const std::vector<std::int8_t>& vectors, std::size_t dim,
                                                           std::size_t top_k, const std::vector<bool>* mask) {
    if (query.empty() || dim == 0 || dim > vectors.size() || query.size() < dim) return {};
    float sum = 0;
    for (float x : query) sum += x * x;
    float norm = std::sqrt(sum);
    if (norm <= kEpsilon) return {};
    // Each byte stands for byte / 127 of the unit vector; the scale is folded
    // into the query once.
    std::vector<float> q(dim);
    for (std::size_t c = 0; c < dim; ++c) q[c] = query[c] / norm / 127.0f;
    const std::size_t rows = vectors.size() / dim;
    std::vector<std::pair<std::size_t, float>> scored;
    scored.reserve(mask ? std::min(rows, mask->size()) : rows);
    for (std::size_t r = 0; r < rows; ++r) {
        // With a mask, only rows marked true take part, and rows beyond its end count as excluded.
        if (mask && (r >= mask->size() || !(*mask)[r])) continue;
        scored.emplace_back(r, dot_row(vectors.data() + r * dim, q.data(), dim));
    }
    auto better = [](const auto& a, const auto& b) {
        auto ka = total_order_key(a.second), kb = total_order_key(b.second);
        // Equal scores are ordered by row number, which makes the result repeatable, as
        // partial_sort is not stable.
        return ka != kb ? ka > kb : a.first < b.first;
    };
    // Only the best `keep` entries are put in order and the rest are cut off; the minimum keeps
    // the iterator in range when fewer rows qualify than were asked for.
    std::size_t keep = std::min(top_k, scored.size());
    std::partial_sort(scored.begin(), scored.begin() + static_cast<long>(keep), scored.end(), better);
    scored.resize(keep);
    return scored;
}

bool cache_meta_matches(const fs::path& dir, std::string_view provide_id, std::uint64_t dim) {
    auto j = read_json(dir / "cache_meta.json");
    if (!j) return false;
    // A missing field is an empty optional and compares unequal to any value, so incomplete
    // metadata never matches.
    return as_u64(*j, "version") == 1u && as_text(*j, "provide_id") == std::string(provide_id) &&
           as_u64(*j, "dim") == dim;
}

// The old data files are removed before the new metadata is written. In the other order an
// interruption could leave old vectors under the new provide_id and dimension.
void reset_vector_cache(const fs::path& dir, std::string_view provide_id, std::uint64_t dim) {
    make_dirs(dir);
    ::unlink((dir / "cache_hash.bin").c_str());
    ::unlink((dir / "cache_vec.bin").c_str());
    ojson m;
    m["version"] = 1;
    m["provide_id"] = provide_id;
    m["dim"] = dim;
    write_replace(dir, "cache_meta.json", m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Returns an empty map when the cache belongs to another provide_id or dimension or cannot be
// read, so the caller simply finds no hits. The test for dimension 0 also protects the division
// below.
std::map<std::string, Quantized> load_vector_cache(const fs::path& dir, std::string_view provide_id,
                                                   std::uint64_t dim) {
    std::map<std::string, Quantized> out;
    if (dim == 0 || !cache_meta_matches(dir, provide_id, dim)) return out;
    auto hashes = file_bytes(dir / "cache_hash.bin");
    auto vecs = file_bytes(dir / "cache_vec.bin");
    if (!hashes || !vecs) return out;
    // The two files are appended one after the other and may differ in length; only entries
    // complete in both are read.
    std::size_t n = std::min<std::size_t>(vecs->size() / dim, hashes->size() / kHashLen);
    for (std::size_t i = 0; i < n; ++i) {
        std::string key = hashes->substr(i * kHashLen, kHashLen);
        if (!utf8_util::is_valid(key)) continue;
        const char* v = vecs->data() + i * dim;
        // If a hash was appended more than once, the later vector replaces the earlier.
        out[std::move(key)] = Quantized(v, v + dim);
    }
    return out;
}

namespace {

// A missing file counts as empty, which suits a cache that has only just been reset.
std::uint64_t size_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

void append_vector_cache(const fs::path& dir, const std::vector<std::pair<std::string, Quantized>>& pairs) {
    if (pairs.empty()) return;
    // Hash lengths and vector dimensions are checked for all pairs before anything is written, so
    // a bad pair leaves both files as they were. A wrong length would shift every later entry.
    for (const auto& [hash, vec] : pairs)
        if (hash.size() != kHashLen) throw Error(fmt::format("chunk hash length is not {}: {}", kHashLen, hash));
    auto meta = read_json(dir / "cache_meta.json");
    auto dim = meta ? as_u64(*meta, "dim") : std::nullopt;
    if (!dim || *dim == 0) throw Error(fmt::format("read {}", (dir / "cache_meta.json").native()), Error("no vector cache metadata"));
    for (const auto& [hash, vec] : pairs)
        if (vec.size() != *dim) throw Error(fmt::format("vector dimension mismatch: configured {} actual {}", *dim, vec.size()));
    const fs::path hash_file = dir / "cache_hash.bin", vec_file = dir / "cache_vec.bin";
    // Entries are matched by position, so an incomplete tail has to go before anything is added.
    // With dimension 4, a vector file of 14 bytes holds 3 whole entries; if the hash file holds 4,
    // both are cut back to 3.
    const std::uint64_t n = std::min(size_of(hash_file) / kHashLen, size_of(vec_file) / *dim);
    for (auto [file, len] : {std::pair{hash_file, n * kHashLen}, std::pair{vec_file, n * *dim}}) {
        // truncate runs only when the size differs. A missing file has size 0 and forces n to 0,
        // so it is never passed to truncate.
        if (size_of(file) != len && ::truncate(file.c_str(), static_cast<off_t>(len)) != 0)
            throw os_error(fmt::format("append {}", file.native()), errno);
    }
    std::string hashes, vecs;
    for (const auto& [hash, vec] : pairs) {
        hashes += hash;
        vecs.append(reinterpret_cast<const char*>(vec.data()), vec.size());
    }
    // If the second append does not happen, the surplus vectors have no hashes: load_vector_cache
    // ignores them and the next append cuts them off.
    append_file(vec_file, vecs);
    append_file(hash_file, hashes);
}

// Creates the file if needed. O_APPEND puts each write at the current end of the file, so no
// position has to be tracked; a failure part way leaves the bytes already written.
void append_file(const fs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) throw os_error(fmt::format("open {}", path.native()), errno);
    try {
        write_all(fd, bytes, fmt::format("append {}", path.native()));
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

}  // namespace velmora::code_index::semantic
