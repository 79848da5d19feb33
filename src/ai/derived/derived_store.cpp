/*
 * Keeps text extracted from files and web pages on disk, so that a later request can reuse it
 * while it is still current. A key is hashed into a folder under the data directory, and a variant
 * names a pair of files in it: the text (.md) and its metadata (.meta.json). save writes the pair;
 * lookup and list_variants return an entry only when both files are there and the metadata passes
 * their checks, and read_content then loads the text. The entries live on disk alone, so whatever
 * is unreadable or outdated simply counts as absent.
 */
#include "ai/derived/derived_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/agent/role_output.hpp"
#include "base/system/app_registry.hpp"
#include "core/data_dir.hpp"
#include "core/error.hpp"
#include "core/file_io.hpp"
#include "core/hash_util.hpp"
#include "core/time_util.hpp"
#include "core/token_util.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

using ojson = nlohmann::ordered_json;

// The name is what the metadata file stores and parse looks up, so renaming one makes existing
// entries of that kind unreadable. The label only appears in the header text.
struct KindRow {
    DerivedKind kind;
    std::string_view name;
    std::string_view label;
};
constexpr std::array<KindRow, 5> kKinds{{
    {DerivedKind::Image, "Image", "图片识别"},
    {DerivedKind::Pdf, "Pdf", "PDF 文本"},
    {DerivedKind::Docx, "Docx", "Word 文本"},
    {DerivedKind::Xlsx, "Xlsx", "Excel 文本"},
    {DerivedKind::Web, "Web", "网页快照"},
}};

// A kind without a row falls back to the first one, Image, so the returned reference is valid for
// any value.
const KindRow& row_of(DerivedKind kind) {
    for (const auto& r : kKinds)
        if (r.kind == kind) return r;
    return kKinds[0];
}

std::string shown(const fs::path& p) { return utf8_util::to_lossy(p.native()); }

// stat follows symbolic links, so a link to a regular file counts; a folder or a missing path does
// not.
bool regular_file_at(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

template <class T>
ojson or_null(const std::optional<T>& v) {
    return v ? ojson(*v) : ojson(nullptr);
}

// Readers of one member: false for a wrong type; optional members may be missing or null.
bool read_text(const nlohmann::json& j, const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}
bool read_unsigned(const nlohmann::json& j, const char* key, std::uint64_t& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_unsigned()) return false;
    out = it->get<std::uint64_t>();
    return true;
}
bool read_signed(const nlohmann::json& j, const char* key, std::int64_t& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return false;
    // An unsigned value above the int64 maximum would turn negative in the conversion below, so it
    // is refused.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return false;
    out = it->get<std::int64_t>();
    return true;
}
// False means present but of the wrong type, which fails the whole parse; a missing or null member
// succeeds and leaves out empty.
template <class T, class Read>
bool read_optional(const nlohmann::json& j, const char* key, std::optional<T>& out, Read read) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    T v{};
    if (!read(j, key, v)) return false;
    out = std::move(v);
    return true;
}

}  // namespace

std::string_view derived_kind_name(DerivedKind kind) { return row_of(kind).name; }
std::string_view derived_kind_label(DerivedKind kind) { return row_of(kind).label; }

std::optional<DerivedKind> derived_kind_from_name(std::string_view name) {
    for (const auto& r : kKinds)
        if (r.name == name) return r.kind;
    return std::nullopt;
}

std::string DerivedMeta::to_json_text() const {
    ojson j;
    j["gist"] = gist;
    j["version"] = version;
    j["lines"] = lines;
    j["tokens"] = tokens;
    j["source"] = source;
    j["created_ms"] = created_ms;
    j["kind"] = std::string(derived_kind_name(kind));
    j["ttl_secs"] = or_null(ttl_secs);
    j["model"] = or_null(model);
    j["source_size"] = or_null(source_size);
    j["question"] = or_null(question);
    j["source_hash"] = or_null(source_hash);
    // The replace handler substitutes invalid UTF-8 in strings such as the source or the gist,
    // where the default handler would throw.
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<DerivedMeta> DerivedMeta::parse(std::string_view text) {
    // With exceptions turned off, malformed text yields a discarded value, which the next line
    // turns into nullopt.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    DerivedMeta m;
    std::uint64_t version = 0;
    std::string kind;
    // Members are read in turn and the first bad one stops the chain. The version is read as 64
    // bits and range-checked here, since the later cast would turn 4294967296 into 0.
    bool ok = read_text(j, "gist", m.gist) && read_unsigned(j, "version", version) &&
              version <= std::numeric_limits<std::uint32_t>::max() && read_unsigned(j, "lines", m.lines) &&
              read_unsigned(j, "tokens", m.tokens) && read_text(j, "source", m.source) &&
              read_signed(j, "created_ms", m.created_ms) && read_text(j, "kind", kind) &&
              read_optional(j, "ttl_secs", m.ttl_secs, read_unsigned) &&
              read_optional(j, "model", m.model, read_text) &&
              read_optional(j, "source_size", m.source_size, read_unsigned) &&
              read_optional(j, "question", m.question, read_text) &&
              read_optional(j, "source_hash", m.source_hash, read_text);
    if (!ok) return std::nullopt;
    auto k = derived_kind_from_name(kind);
    if (!k) return std::nullopt;
    m.kind = *k;
    m.version = static_cast<std::uint32_t>(version);
    return m;
}

// Builds the notice that stands in for the full text: where it is saved, its size, and how to page
// through or search it. The question, model and cache notes are appended to the second line only
// when they apply.
std::string Derived::header(const fs::path& root) const {
    std::string out = fmt::format("[全文已保存 · {}] {}\n来源: {} | {} 行 | 约 {} tokens", derived_kind_label(meta.kind),
                                  shown(md_path), meta.source, meta.lines, meta.tokens);
    if (meta.question) out += fmt::format(" | 提示词: {}", truncate_chars(*meta.question, 80));
    if (meta.model) out += fmt::format(" | 模型: {}", *meta.model);
    if (from_cache) out += " | 命中缓存";
    out += fmt::format("\n读全文用 file_read 该路径按 offset/limit 翻页; 找内容用 code_search 或 code_semantic, root={}",
                       shown(root));
    return out;
}

std::string hex_digest(std::string_view bytes, std::size_t n) { return hash_util::sha256_hex(bytes).substr(0, n); }

// Picks the first line with real content, cut to 80 characters. Blank lines, HTML comments, page
// markers and lines starting with # are passed over, so "# Title\n\nHello" gives "Hello"; text
// made only of such lines gives an empty gist.
std::string gist_of(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        auto nl = text.find('\n', at);
        auto line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        // Moved on before the line is examined, so that the continue below cannot loop on the same
        // line.
        at = nl == std::string_view::npos ? text.size() : nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = utf8_util::trim(line);
        if (line.empty() || line.starts_with("<!--") || line.starts_with("--- page") || line.starts_with("#")) continue;
        return truncate_chars(line, 80);
    }
    return {};
}

// A last line without a newline still counts: "a\nb" and "a\nb\n" both give 2, and empty text
// gives 0.
std::uint64_t line_count(std::string_view text) {
    auto n = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    return !text.empty() && text.back() != '\n' ? n + 1 : n;
}

DerivedStore::DerivedStore(Clock now_ms) : now_ms_(std::move(now_ms)) {}

// An injected clock takes precedence; save stamps entries with this time and lookup measures age
// by it, so both must use the same time base.
std::int64_t DerivedStore::now() const { return now_ms_ ? now_ms_() : time_util::now_millis(); }

fs::path DerivedStore::root() { return data_dir::from_env() / "derived"; }

// Sixteen hex digits of the digest make a fixed-length folder name, whatever characters the key
// holds.
fs::path DerivedStore::dir_for(std::string_view key) { return root() / hex_digest(key, 16); }

// Folds separators and case so that different spellings share one entry: "Src\Main.CPP" and
// "src/main.cpp" give the same key.
std::string DerivedStore::file_key(const fs::path& path) {
    std::string s = utf8_util::to_lossy(path.native());
    std::replace(s.begin(), s.end(), '\\', '/');
    return utf8_util::to_lower(s);
}

// The suffix gives the raw form of a page its own key and so its own folder. Unlike file_key, this
// keeps the case.
std::string DerivedStore::web_key(std::string_view url, bool raw) {
    std::string key(utf8_util::trim(url));
    if (raw) key += "#raw";
    return key;
}

// A missing or blank question means the plain content. Otherwise trimming and lowercasing let "
// What?" and "what?" share a variant. The 12 hex digits can never spell "content", so the two
// forms do not collide.
std::string DerivedStore::variant_of(const std::optional<std::string>& question) {
    if (!question) return "content";
    auto t = utf8_util::trim(*question);
    if (t.empty()) return "content";
    return hex_digest(utf8_util::to_lower(t), 12);
}

// Saving again under the same key and variant replaces both files. The metadata is written last,
// so a new variant stays invisible to lookup and list_variants until its text is in place.
Derived DerivedStore::save(std::string_view key, std::string_view variant, DerivedInput input) const {
    auto dir = dir_for(key);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw Error(fmt::format("create {}", shown(dir)), Error(ec.message()));
    auto md = dir / (std::string(variant) + ".md");
    try {
        write_file_replace(md, input.content);
    } catch (const Error& e) {
        throw Error(fmt::format("write {}", shown(md)), e);
    }
    DerivedMeta meta;
    meta.gist = gist_of(input.content);
    meta.lines = line_count(input.content);
    meta.tokens = token_util::estimate_text_tokens(input.content);
    meta.source = std::move(input.source);
    meta.created_ms = now();
    meta.kind = input.kind;
    meta.ttl_secs = input.ttl_secs;
    meta.model = std::move(input.model);
    meta.source_size = input.source_size;
    if (input.question) {
        auto q = utf8_util::trim(*input.question);
        // A blank question is left out, in line with variant_of, which files it under "content".
        if (!q.empty()) meta.question = std::string(q);
    }
    meta.source_hash = std::move(input.source_hash);
    try {
        write_file_replace(dir / (std::string(variant) + ".meta.json"), meta.to_json_text());
    } catch (const Error& e) {
        throw Error(fmt::format("write meta {}", shown(dir)), e);
    }
    return Derived{std::move(meta), dir, std::move(md), false};
}

std::optional<DerivedMeta> DerivedStore::read_meta(const fs::path& doc_dir, std::string_view variant) {
    std::string text;
    try {
        text = read_whole_file(doc_dir / (std::string(variant) + ".meta.json"));
    } catch (const Error&) {
        return std::nullopt;
    }
    auto meta = DerivedMeta::parse(text);
    // Raising kVersion makes entries with another version count as absent without deleting them.
    if (!meta || meta->version != DerivedMeta::kVersion) return std::nullopt;
    return meta;
}

std::optional<Derived> DerivedStore::lookup(std::string_view key, std::string_view variant,
                                            const std::optional<std::string>& source_hash, bool refresh) const {
    if (refresh) return std::nullopt;
    fs::path dir;
    try {
        dir = dir_for(key);
    } catch (const Error&) {
        return std::nullopt;
    }
    auto md = dir / (std::string(variant) + ".md");
    if (!regular_file_at(md)) return std::nullopt;
    auto meta = read_meta(dir, variant);
    if (!meta) return std::nullopt;
    // A hash from the caller must match the stored one, and an entry saved without a hash never
    // does. Passing none skips the check.
    if (source_hash && meta->source_hash != source_hash) return std::nullopt;
    if (meta->ttl_secs) {
        // Truncated toward zero; a time in the future never expires.
        std::int64_t age = (now() - meta->created_ms) / 1000;
        // The limit itself counts as expired: with a ttl of 60, an entry aged 59999 ms gives 59
        // and is served, one aged 60000 ms gives 60 and is not.
        if (age >= 0 && static_cast<std::uint64_t>(age) >= *meta->ttl_secs) return std::nullopt;
    }
    return Derived{std::move(*meta), std::move(dir), std::move(md), true};
}

// Finds variants through their metadata files and returns them oldest first. Unlike lookup it does
// not check the ttl, so expired variants are listed too. A key without a folder gives an empty
// list.
std::vector<Derived> DerivedStore::list_variants(std::string_view key,
                                                 const std::optional<std::string>& source_hash) const {
    std::vector<Derived> out;
    fs::path dir;
    try {
        dir = dir_for(key);
    } catch (const Error&) {
        return out;
    }
    constexpr std::string_view kSuffix = ".meta.json";
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        auto name = utf8_util::to_lossy(it->path().filename().native());
        if (!name.ends_with(kSuffix)) continue;
        // "content.meta.json" gives "content", the stem that the text file shares.
        auto variant = name.substr(0, name.size() - kSuffix.size());
        auto meta = read_meta(dir, variant);
        if (!meta) continue;
        if (source_hash && meta->source_hash != source_hash) continue;
        auto md = dir / (variant + ".md");
        if (!regular_file_at(md)) continue;
        out.push_back(Derived{std::move(*meta), dir, std::move(md), true});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Derived& a, const Derived& b) { return a.meta.created_ms < b.meta.created_ms; });
    return out;
}

std::string DerivedStore::read_content(const Derived& derived) {
    try {
        auto text = read_whole_file(derived.md_path);
        // Thrown inside the try on purpose of the handler below, which adds the path to this error
        // as it does to read failures.
        if (!utf8_util::is_valid(text)) throw Error("stream did not contain valid UTF-8");
        return text;
    } catch (const Error& e) {
        throw Error(fmt::format("read {}: {}", shown(derived.md_path), e.detailed()));
    }
}

VELMORA_COMPONENT(DerivedStore, 200, [](AppRegistry&) { return std::make_shared<DerivedStore>(); });

}  // namespace velmora
