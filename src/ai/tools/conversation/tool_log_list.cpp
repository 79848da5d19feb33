/*
 * Turns a call into one JSON page, either of log file names or of one file's lines. call() settles
 * the limits and splits the keyword into lower-cased words; it then filters list_names() itself,
 * or hands a path checked by resolve_file() to read_file() on the blocking pool. Both routes fill
 * a ToolLogListOut through page_of(), so the offset check and the page numbers work alike for
 * names and lines. Nothing is cached between calls: log_dir() flushes the logger, and the folder
 * or file is read afresh.
 */
#include "ai/tools/conversation/tool_log_list.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/data_dir.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_scan.hpp"
#include "core/utf8_util.hpp"

namespace velmora {
// The arguments are read from JSON keys with these names, so they have to stay equal to the
// property names in parameters().
VELMORA_JSON(ToolLogListArgs, (file, keyword, offset, topn))
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolLogListArgs);

namespace velmora {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using njson = nlohmann::json;

namespace {

constexpr std::string_view kPrefix = "velmora";
constexpr std::string_view kSuffix = ".log";
constexpr std::uint64_t kDefaultTopn = 10;

// [[noreturn]] lets log_dir() end in a catch block that calls this, with no return statement after
// it.
[[noreturn]] void fail(std::string text) { throw AiToolError::execution(std::move(text)); }

// The shortest name that passes is "velmora.log"; "velmora-a.log" passes too, while
// "velmora-a.log.1" fails on the suffix.
bool is_log_name(std::string_view name) {
    return name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) && name.ends_with(kSuffix);
}

// Lower case into `out`, the cheap way when the text is ASCII.
void lower_into(std::string_view text, std::string& out) {
    if (utf8_util::ascii_end(text) < text.size()) {
        out = utf8_util::to_lower(text);
        return;
    }
    utf8_util::ascii_lower_into(out, text);
}

// All words have to occur, in whatever order, and an empty list matches. A bracketed word gets a
// second try without its brackets, so "[ai]" is found in "ai started". The size test keeps "[]"
// out of that, because its empty inside would be found in any text.
bool matches_lowered(std::string_view lowered, const std::vector<std::string>& words) {
    for (const auto& w : words) {
        if (lowered.find(w) != std::string_view::npos) continue;
        const bool bracketed = w.size() > 2 && w.front() == '[' && w.back() == ']';
        if (bracketed && lowered.find(std::string_view(w).substr(1, w.size() - 2)) != std::string_view::npos) continue;
        return false;
    }
    return true;
}

// Splits at Unicode white space one code point at a time, so a multi-byte character is copied
// whole. " [AI]  Error" becomes {"[ai]", "error"}. A missing or blank keyword gives an empty list,
// which the matchers take as no filter. No word holds a line break, and the block search in
// read_file() relies on that.
std::vector<std::string> words_of(const std::optional<std::string>& keyword) {
    std::vector<std::string> out;
    if (!keyword) return out;
    const std::string_view text = *keyword;
    std::string word;
    for (std::size_t i = 0; i < text.size();) {
        const auto step = utf8_util::decode_at(text, i);
        if (utf8_util::is_white_space(step.cp)) {
            if (!word.empty()) out.push_back(utf8_util::to_lower(word));
            word.clear();
        } else {
            word.append(text.substr(i, step.len));
        }
        i += step.len;
    }
    if (!word.empty()) out.push_back(utf8_util::to_lower(word));
    return out;
}

// symlink_status looks at the entry itself, so a symbolic link to a regular file does not count as
// regular. An error also yields another type, so it gives false rather than an exception.
bool is_regular(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

}  // namespace

std::string ToolLogListOut::to_json() const {
    nlohmann::ordered_json out;
    out["prefixes"] = prefixes;
    out["offset"] = offset;
    out["total"] = total;
    out["rows"] = rows;
    out["page_size"] = page_size;
    out["page_number"] = page_number;
    // With the replace handler, bytes that are not UTF-8 become U+FFFD; the default handler would
    // throw.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The numbers in this text are written by hand: 10 is kDefaultTopn and 100 is kMaxPage, so change
// them together, here and in parameters().
std::string ToolLogList::description() const {
    return "查询本应用日志。先不传 file，rows 是日志文件名（新的在前），只列目录不读内容。再把选中的文件名传给 file，只读那一个文件。"
           "keyword 是任意子串，大小写不敏感；列文件时滤文件名，读文件时滤行，没有模块前缀的行也会命中。"
           "prefixes 只在读某个 file 时从该文件抽出，可选用不要每次都加前缀。total=0 时放宽：去掉括号、换短词、或不传 keyword。"
           "offset 跳过已看过的命中，topn 默认 10 上限 100。下一页 offset 用本次 offset + 本次 rows 条数。";
}

// There is no "required" list, because leaving out file is what selects the listing.
kiln_agent::Value ToolLogList::parameters() const {
    return kiln_agent::Value(njson{
        {"type", "object"},
        {"properties",
         {{"file", {{"type", "string"}, {"description", "日志文件名，必须是本工具先列出来的那个名字。不传则只返回文件列表，不读任何日志内容。"}}},
          {"keyword",
           {{"type", "string"},
            {"description", "可选。任意子串，不必写成模块前缀。列文件时匹配文件名，读文件时匹配行。空格分隔的多个词需同时命中。搜不到就放宽或去掉本参数。"}}},
          {"offset", {{"type", "integer"}, {"default", 0}, {"description", "跳过的命中条数，从 0 开始，默认 0。"}}},
          {"topn", {{"type", "integer"}, {"default", 10}, {"description", "本次返回条数，默认 10，上限 100。"}}}}},
    });
}

fs::path ToolLogList::log_dir() {
    // Lines still held by a serving thread are written first.
    spdlog::default_logger()->flush();
    try {
        return data_dir::from_env() / "logs";
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

std::vector<std::string> ToolLogList::list_names() {
    const fs::path dir = log_dir();
    std::error_code ec;
    const auto st = fs::status(dir, ec);
    // Tested before ec, because status() may set ec for a missing path as well, and a missing
    // folder means an empty list, not a failure.
    if (st.type() == fs::file_type::not_found) return {};
    if (ec) fail(fmt::format("{}: {}", dir.string(), ec.message()));
    if (st.type() != fs::file_type::directory) fail(fmt::format("not a directory: {}", dir.string()));
    std::vector<std::string> names;
    fs::directory_iterator it(dir, ec);
    if (ec) fail(fmt::format("{}: {}", dir.string(), ec.message()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) fail(fmt::format("{}: {}", dir.string(), ec.message()));
        const fs::path& path = it->path();
        if (!is_regular(path)) continue;
        const std::string name = path.filename().string();
        if (name.empty()) fail(fmt::format("log file name is missing: {}", path.string()));
        if (!utf8_util::is_valid(name)) fail(fmt::format("log file name is not utf-8: {}", path.string()));
        if (is_log_name(name)) names.push_back(name);
    }
    // A failed increment() turns the iterator into the end iterator, so the loop stops as if the
    // folder were finished. Without this check a partial list would pass for a full one.
    if (ec) fail(fmt::format("{}: {}", dir.string(), ec.message()));
    // Sorting through reverse iterators puts the largest name first, which is newest first only
    // while the names sort in date order.
    std::sort(names.rbegin(), names.rend());
    return names;
}

fs::path ToolLogList::resolve_file(std::string_view name) {
    name = utf8_util::trim(name);
    if (name.empty()) fail("file is empty");
    // Separators and ".." are refused so that the name cannot lead out of the log folder:
    // "velmora/../x.log" would pass is_log_name() on its own.
    if (name.find_first_of("/\\") != std::string_view::npos || name.find("..") != std::string_view::npos ||
        !is_log_name(name)) {
        fail(fmt::format("file is invalid: {}", name));
    }
    fs::path path = log_dir() / fs::path(std::string(name));
    if (!is_regular(path)) fail(fmt::format("log file not found: {}", name));
    return path;
}

namespace {

// The line's first log tag, empty when it has none.
std::string_view prefix_of(std::string_view line) {
    // The logger opens each line with "[time] [velmora] [level] ".
    std::string_view text = line;
    // Cuts one "[...]" field and the space after it off the front of text. A ']' ends the field
    // only when a space follows, so "[a]b] " is a single field. When there is no field, text stays
    // as it was.
    auto field = [&text]() -> std::optional<std::string_view> {
        if (text.empty() || text.front() != '[') return std::nullopt;
        std::size_t end = 0;
        for (;;) {
            const void* close = std::memchr(text.data() + end, ']', text.size() - end);
            if (!close) return std::nullopt;
            end = static_cast<std::size_t>(static_cast<const char*>(close) - text.data());
            if (end + 1 < text.size() && text[end + 1] == ' ') break;
            ++end;
        }
        const auto f = text.substr(0, end + 1);
        text.remove_prefix(end + 2);
        return f;
    };
    const auto time = field();
    const auto logger = field();
    const auto level = field();
    // "[10:00] [velmora] [info] [ai] hi" leaves "[ai] hi" to search. If the three fields are not
    // all there, the search covers the whole line instead, whose first bracket may already be a
    // tag.
    if (!time || !logger || !level || *logger != "[velmora]") text = line;
    // A tag is one or more of a-z, 0-9 and '-' in brackets, followed by a space or the end of the
    // line. "[AI]" and "[ai]:" are passed over and the search goes on, so a tag may also stand
    // later in the message.
    for (std::size_t i = text.find('['); i != std::string_view::npos; i = text.find('[', i + 1)) {
        std::size_t j = i + 1;
        while (j < text.size() && ((text[j] >= 'a' && text[j] <= 'z') || (text[j] >= '0' && text[j] <= '9') || text[j] == '-')) ++j;
        if (j > i + 1 && j < text.size() && text[j] == ']' && (j + 1 == text.size() || text[j + 1] == ' ')) {
            return text.substr(i, j - i + 1);
        }
    }
    return {};
}

}  // namespace

std::optional<std::string> ToolLogList::extract_prefix(std::string_view line) {
    const auto tag = prefix_of(line);
    if (tag.empty()) return std::nullopt;
    return std::string(tag);
}

// The words must already be lower case, as words_of() leaves them; only the text is lowered here.
bool ToolLogList::line_matches(std::string_view text, const std::vector<std::string>& words) {
    if (words.empty()) return true;
    std::string lowered;
    lower_into(text, lowered);
    return matches_lowered(lowered, words);
}

namespace {

// The page's numbers; an offset at or past the end of a non-empty request fails.
ToolLogListOut page_of(std::uint64_t offset, std::uint64_t total, std::uint64_t page_size) {
    // Offset 0 is let through even when total is 0, so finding nothing gives an empty page and not
    // an error.
    if (offset > 0 && offset >= total) fail(fmt::format("offset past end of log matches, total lines={}", total));
    ToolLogListOut out;
    out.offset = offset;
    out.total = total;
    out.page_size = page_size;
    // Counts from 0 and rounds down: with page_size 10, offsets 20 and 25 are both page 2.
    out.page_number = page_size ? offset / page_size : 0;
    return out;
}

// What a lowered word is searched as: "[ai]" also matches as "ai", which
// covers it.
std::vector<std::string_view> needles_of(const std::vector<std::string>& words) {
    // These views point into words, which has to outlive them.
    std::vector<std::string_view> out;
    for (const std::string_view w : words) {
        const bool bracketed = w.size() > 2 && w.front() == '[' && w.back() == ']';
        out.push_back(bracketed ? w.substr(1, w.size() - 2) : w);
    }
    return out;
}

constexpr std::size_t kReadBlock = 1 << 20;

// is_transparent, together with equal_to<> on the set, lets contains() take a string_view, so
// looking up a known tag builds no string.
struct TagHash {
    using is_transparent = void;
    // FNV-1a: tags are a few bytes and one is looked up for every line.
    std::size_t operator()(std::string_view s) const noexcept {
        std::size_t h = 14695981039346656037ull;
        for (const char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        return h;
    }
};

// Closes the descriptor however read_file() ends, including when fail() throws out of the scan. A
// copy would close the same descriptor again, so keep to one object.
struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

}  // namespace

ToolLogListOut ToolLogList::page_rows(std::vector<std::string> rows, std::uint64_t offset, std::uint64_t page_size) {
    ToolLogListOut out = page_of(offset, rows.size(), page_size);
    // Comparing i - offset with page_size avoids the sum offset + page_size, which could wrap
    // around.
    for (auto i = offset; i < rows.size() && i - offset < page_size; ++i) out.rows.push_back(std::move(rows[i]));
    return out;
}

// Reads the file once from the start, since total and the tags need all of it. Matches go into
// `last`, which drops its oldest entry once it exceeds `keep`. With 25 matches, offset 10 and
// page_size 10, `last` ends up with matches 6 to 25 and the page runs from 15 down to 6. An offset
// past the end is therefore noticed only after the full read.
ToolLogListOut ToolLogList::read_file(const fs::path& path, const std::vector<std::string>& words, std::uint64_t offset,
                                      std::uint64_t page_size) {
    // O_NOFOLLOW makes the open fail if the file has become a symbolic link since resolve_file()
    // checked it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    const FdCloser closer{fd};
    const auto needles = needles_of(words);
    // Only the newest offset + page_size matches can land on the page.
    const std::uint64_t keep = offset > UINT64_MAX - page_size ? UINT64_MAX : offset + page_size;
    std::deque<std::string> last;
    std::uint64_t total = 0;
    std::unordered_set<std::string, TagHash, std::equal_to<>> tags;
    std::string lowered;
    std::vector<std::size_t> next(needles.size());

    // Whole lines of one block. An ASCII line is matched against where each
    // word next occurs in the block, so the search runs over the block once;
    // a line with other bytes is checked and lowered as a whole.
    auto scan = [&](std::string_view block) {
        for (std::size_t k = 0; k < needles.size(); ++k) next[k] = utf8_util::ascii_ifind(block, needles[k]);
        std::size_t wide = utf8_util::ascii_end(block);
        for (std::size_t pos = 0; pos < block.size();) {
            const void* nl = std::memchr(block.data() + pos, '\n', block.size() - pos);
            const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - block.data()) : block.size();
            std::string_view line = block.substr(pos, end - pos);
            const std::size_t line_pos = pos;
            pos = nl ? end + 1 : end;
            // wide is the first non-ASCII byte from the current line on, so a line that ends at or
            // before it is pure ASCII.
            const bool ascii = wide >= end;
            if (!ascii) {
                if (!utf8_util::is_valid(line)) fail(fmt::format("file is not valid UTF-8: {}", path.string()));
                wide = utf8_util::ascii_end(block, pos);
            }
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (line.empty()) continue;
            // Done before the keyword test, so prefixes also offers tags from lines that the
            // keyword leaves out.
            if (const auto tag = prefix_of(line); !tag.empty() && !tags.contains(tag)) tags.emplace(tag);
            if (!needles.empty()) {
                bool hit = true;
                if (ascii) {
                    for (std::size_t k = 0; k < needles.size() && hit; ++k) {
                        if (next[k] < line_pos) next[k] = utf8_util::ascii_ifind(block, needles[k], line_pos);
                        // A needle has no line break in it, so an occurrence starting before end
                        // lies inside this line. For a line from 100 to 150, a next of 120 is a
                        // hit; 170 is a miss, and is kept for the later lines.
                        hit = next[k] < end;
                    }
                } else {
                    lower_into(line, lowered);
                    hit = matches_lowered(lowered, words);
                }
                if (!hit) continue;
            }
            ++total;
            // Copied, because line points into buf, which later reads overwrite.
            last.emplace_back(line);
            if (last.size() > keep) last.pop_front();
        }
    };

    std::string buf(kReadBlock, '\0');
    std::size_t have = 0;
    for (;;) {
        // With no room left, read() would be asked for 0 bytes and return 0, which the loop takes
        // for the end of the file.
        if (have == buf.size()) buf.resize(buf.size() * 2);  // a line longer than the buffer
        const ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(fmt::format("{}: {}", path.string(), std::strerror(errno)));
        have += static_cast<std::size_t>(n);
        const std::string_view data(buf.data(), have);
        // At the end of the file the remainder counts as whole, so a last line without '\n' is
        // still scanned. Cutting at '\n' also keeps a multi-byte character from being split
        // between two scans.
        const std::size_t whole = n == 0 ? have : data.rfind('\n') + 1;  // npos + 1 is 0: no whole line yet
        if (whole > 0) {
            scan(data.substr(0, whole));
            std::memmove(buf.data(), buf.data() + whole, have - whole);
            have -= whole;
        }
        if (n == 0) break;
    }
    ToolLogListOut out = page_of(offset, total, page_size);
    // The hash set has no fixed order; sorting gives the same output for the same set of tags.
    out.prefixes.assign(tags.begin(), tags.end());
    std::sort(out.prefixes.begin(), out.prefixes.end());
    // `last` runs oldest to newest and holds every row the page can reach.
    for (std::uint64_t i = offset; i < last.size(); ++i) out.rows.push_back(std::move(last[last.size() - 1 - i]));
    return out;
}

awaitable<std::string> ToolLogList::call(Args args, kiln_agent::ToolContext& ctx) const {
    const std::uint64_t topn = args.topn.value_or(kDefaultTopn);
    if (topn == 0) fail("topn is 0");
    // A larger topn is cut without an error: 500 gives pages of 100, and page_size in the answer
    // shows it.
    const std::uint64_t page_size = std::min(topn, kMaxPage);
    const std::uint64_t offset = args.offset.value_or(0);
    const auto words = words_of(args.keyword);
    // A blank file is treated like a missing one and selects the listing. The view points into
    // args, which lives in the coroutine frame.
    const std::string_view file = args.file ? utf8_util::trim(*args.file) : std::string_view();
    ToolLogListOut out;
    if (file.empty()) {
        std::vector<std::string> names;
        for (auto& name : list_names()) {
            if (line_matches(name, words)) names.push_back(std::move(name));
        }
        out = page_rows(std::move(names), offset, page_size);
    } else {
        const fs::path path = resolve_file(file);
        auto read = [&] { return read_file(path, words, offset, page_size); };
        // read captures by reference; the locals it uses stay in the suspended coroutine's frame
        // until the await finishes.
        out = co_await runtime::blocking(read);
    }
    std::string text = out.to_json();
    publish_items(ctx, {WrapItem::wrap_item(std::nullopt, text)});
    co_return text;
}

kiln_agent::DynamicTool ToolLogList::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolLogList::start() {
    manager_->register_tool(std::make_shared<ToolLogList>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolLogList, 200, [](AppRegistry& app) { return std::make_shared<ToolLogList>(app.require<ToolManager>()); });

}  // namespace velmora
