/*
 * Turns a request for one file or a batch into numbered text windows, one output item per file. A
 * call gathers its entries, reads them concurrently, and each read resolves the path, checks the
 * file, loads it with a size cap on a blocking runner and cuts the window there. Problems inside a
 * read are thrown as tool errors; the call catches them per entry, so one bad file becomes an
 * error item while the others still arrive. Items are published in request order, whatever order
 * the reads finish in. The tool must be started before use, because that is when a copy of it is
 * registered with the manager.
 */
#include "ai/tools/files/tool_file_read.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "ai/shared/path_guard.hpp"
#include "ai/tools/edit/edit_replace.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/when_all.hpp"
#include "core/data_dir.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"

namespace velmora {
// These lists carry the same names as the schema in parameters(), so a field that is added or
// renamed has to change in the struct, here and in the schema together.
VELMORA_JSON(FileReadSpec, (path, offset, limit))
VELMORA_JSON(ToolFileReadArgs, (root, path, offset, limit, files))
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::FileReadSpec);
VELMORA_JSON_IMPL(velmora::ToolFileReadArgs);

namespace velmora {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

// Being noreturn, it may stand as the last statement of a function that returns a value, as in
// resolve_under.
[[noreturn]] void fail(std::string text) { throw AiToolError::execution(std::move(text)); }

}  // namespace

namespace local_file {

// An absolute path wins and the root is then not looked at, not even for being well formed.
// Otherwise root "/srv/app" with path "src/a.cpp" gives "/srv/app/src/a.cpp". A root of blanks
// counts as no root.
fs::path resolve_under(const std::optional<std::string>& root, std::string_view path, std::string_view no_root) {
    const std::string_view p = utf8_util::trim(path);
    if (p.empty()) fail("path is empty");
    const fs::path candidate{std::string(p)};
    if (candidate.is_absolute()) return candidate;
    const std::string_view r = root ? utf8_util::trim(*root) : std::string_view{};
    if (!r.empty()) {
        const fs::path base{std::string(r)};
        if (!base.is_absolute()) fail(fmt::format("root must be absolute: {}", r));
        // A root the model names meets the guard itself, not only the paths below it.
        PathGuard::ensure_readable(base);
        return base / candidate;
    }
    fail(fmt::format("{}: {}", no_root, p));
}

// A failed open comes back as text in error instead of an exception, which suits the caller that
// runs this on another thread.
std::optional<std::string> read_capped(const fs::path& path, std::uint64_t max, std::string& error) {
    GuardedFile::Failure failure;
    auto file = GuardedFile::open(path, failure);
    if (!file) {
        error = std::move(failure.text);
        return std::nullopt;
    }
    return file->read_capped(max, error);
}

}  // namespace local_file

fs::path ToolFileRead::resolve_path_under(const std::optional<std::string>& root, std::string_view path) {
    return local_file::resolve_under(root, path, "path must be absolute, or pass root");
}

namespace {

// The window's end grown until every "@[" in it has its "]". One scan: the
// search for a "]" goes on from where it stopped as lines are added.
std::size_t extend_end_for_ref_token(const std::vector<std::string_view>& lines, std::size_t first, std::size_t end) {
    // line and col form one cursor that only moves forward, so text is not searched again when the
    // window grows. After a hit col stands just behind the match; after a miss line equals end and
    // col is 0.
    std::size_t line = first;
    std::size_t col = 0;
    auto advance_to_next = [&](std::string_view needle) -> bool {
        while (line < end) {
            const std::size_t at = lines[line].find(needle, col);
            if (at != std::string_view::npos) {
                col = at + needle.size();
                return true;
            }
            ++line;
            col = 0;
        }
        return false;
    };
    while (advance_to_next("@[")) {
        const std::size_t open_line = line;
        const std::size_t open_col = col - 2;
        while (!advance_to_next("]")) {
            // With no line left to add the reference can't be completed, and the whole read of
            // this file fails, quoting the text from the "@[" to the end of the file.
            if (end >= lines.size()) {
                std::string rest(lines[open_line].substr(open_col));
                for (std::size_t i = open_line + 1; i < end; ++i) {
                    rest += '\n';
                    rest.append(lines[i]);
                }
                fail(fmt::format("unclosed reference missing ]: {}", rest));
            }
            // `line` == end here: the scan resumes at the start of the added line.
            ++end;
        }
    }
    return end;
}

}  // namespace

std::string ToolFileRead::format_lines(const std::vector<std::string_view>& lines, std::size_t first, std::size_t end,
                                       std::size_t skipped) {
    // The text is copied out of the views, so the result outlives the content buffer. Newlines
    // stand between lines only, with none after the last. Index 300 with nothing skipped prints as
    // "301→".
    std::string out;
    for (std::size_t i = first; i < end; ++i) {
        if (i > first) out += '\n';
        fmt::format_to(std::back_inserter(out), "{}\u2192{}", skipped + i + 1, lines[i]);
    }
    return out;
}

ReadSlice ToolFileRead::slice_content(std::string_view content, std::optional<std::int64_t> offset,
                                      std::optional<std::uint64_t> limit, std::uint64_t window) {
    const auto lines = edit_replace::split_lines(content);
    const std::uint64_t n = lines.size();
    ReadSlice out;
    out.total_lines = n;
    if (n == 0) return out;
    // A short file ignores offset and limit, and also bypasses the reference scan, so an unclosed
    // "@[" does not make it fail. start_line keeps its default of 1.
    if (n <= kWholeLines) {
        out.text = format_lines(lines, 0, n);
        out.line_count = n;
        return out;
    }
    // g is the zero-based index of the first line shown. Offsets 0 and 1, like no offset, start at
    // the top.
    std::uint64_t g = 0;
    if (offset) {
        const std::int64_t k = *offset;
        if (k < 0) {
            // Adding 1 before negating keeps the smallest 64-bit value from overflowing. For -1
            // this gives back = 1 and so the last line; a distance beyond the file's length starts
            // at the top.
            const std::uint64_t back = static_cast<std::uint64_t>(-(k + 1)) + 1;
            g = back > n ? 0 : n - back;
        } else if (k >= 2) {
            g = std::min<std::uint64_t>(static_cast<std::uint64_t>(k) - 1, n);
        }
    }
    // Only a positive offset gets here, since a negative one lands at least one line before the
    // end. line_count stays 0, which wrap_item reads as past the end.
    if (g == n) {
        out.start_line = n + 1;
        return out;
    }
    // A limit of 0 would show nothing; it reads as one line.
    const std::uint64_t m = std::min(std::max<std::uint64_t>(limit.value_or(window), 1), kMaxWindow);
    std::uint64_t end = n - g <= m + kTail ? n : g + m;
    end = extend_end_for_ref_token(lines, g, end);
    out.text = format_lines(lines, g, end);
    out.start_line = g + 1;
    out.line_count = end - g;
    return out;
}

awaitable<ReadSlice> ToolFileRead::read_slice(FileReadSpec entry, std::optional<std::string> root,
                                              std::uint64_t window) {
    const fs::path path = resolve_path_under(root, entry.path);
    std::error_code ec;
    const auto status = fs::status(path, ec);
    // Any failure to query the path, such as a parent directory without access, is also reported
    // as not found.
    if (ec || !fs::exists(status)) fail(fmt::format("file not found: {}", path.string()));
    // Links are followed, so a link to a regular file passes; directories, pipes and devices stop
    // here, before an open or a read could block on them.
    if (!fs::is_regular_file(status)) fail(fmt::format("not a file: {}", path.string()));
    PathGuard::ensure_readable(path);
    const auto size = fs::file_size(path, ec);
    if (ec) fail(ec.message());
    const std::string too_large = fmt::format("file too large (max {} bytes): {}", kMaxBytes, path.string());
    // Refuses an oversized file without reading it. A file of exactly 2097152 bytes still passes.
    if (size > kMaxBytes) fail(too_large);
    // A named reader: GCC 12 destroys a capturing temporary in a co_await expression twice.
    std::string error;
    std::function<std::optional<ReadSlice>()> read = [&]() -> std::optional<ReadSlice> {
        auto content = local_file::read_capped(path, kMaxBytes, error);
        if (!content) return std::nullopt;
        // The file may have grown since its size was taken. The capped read returns up to one byte
        // more than the maximum, which is how an overrun shows here instead of passing as a
        // silently cut file.
        if (content->size() > kMaxBytes) {
            error = too_large;
            return std::nullopt;
        }
        if (!utf8_util::is_valid(*content)) {
            error = "stream did not contain valid UTF-8";
            return std::nullopt;
        }
        try {
            return slice_content(*content, entry.offset, entry.limit, window);
        } catch (const AiToolError& e) {
            // The failure crosses back from the blocking call as text and is thrown again by the
            // coroutine, the same way as the read errors above.
            error = e.what();
            return std::nullopt;
        }
    };
    // The lambda refers to path, error, entry and the other locals by reference. They live in this
    // coroutine's frame, which stays in place while it waits here.
    std::optional<ReadSlice> slice = co_await runtime::blocking(read);
    if (!slice) fail(error);
    co_return std::move(*slice);
}

WrapItem ToolFileRead::wrap_item(std::string_view path, const ReadSlice& slice) {
    // Must come before the next test, because an empty file has a line_count of 0 too and would be
    // described as an offset past the end.
    if (slice.total_lines == 0) return WrapItem::wrap_item(fmt::format("===== {} (empty) =====", path), "");
    if (slice.line_count == 0) {
        return WrapItem::wrap_item(
            fmt::format("===== {} (offset is past the end of the file, {} lines total) =====", path, slice.total_lines),
            "");
    }
    // For start 1001 and 400 lines of 2000, last is 1400, so the note reports 600 lines left and
    // offset 1401. It uses the real line count, so lines added to close a reference are not
    // offered again.
    const std::uint64_t last = slice.start_line + slice.line_count - 1;
    std::string text = slice.text;
    if (last < slice.total_lines) {
        text += fmt::format("\n\u2026 该文件还有 {} 行未显示, 需要时用 offset={} 继续", slice.total_lines - last,
                            slice.start_line + slice.line_count);
    }
    return WrapItem::wrap_item(
        fmt::format("===== {} (lines {}-{} of {}) =====", path, slice.start_line, last, slice.total_lines),
        std::move(text));
}

// The figures in this text and in the schema (20, 300, 400, 1000) are written out by hand and have
// to follow kMaxFiles, kWholeLines, kBatchWindow and kMaxWindow.
std::string ToolFileRead::description() const {
    return "读取本应用所在宿主机上的文本文件。**要看多个文件时一次传 files 数组，不要一个个来回调用**：一次最多 20 "
           "个，每项可各自指定 offset/limit，并发读取后一并返回，能把几十轮往返压成一轮。同一目录下的多个文件请配合 "
           "root：root 传公共根目录，files 里各项只写相对路径，不用把同一段长前缀重复二十遍（各项也仍可直接写绝对路径）。"
           "这样正好接 code_semantic 的输出——它第一行给的就是索引根，下面每个文件是相对该根的路径和命中行号，把根填 "
           "root、路径填 path、行号填 offset/limit 即可。单个文件可以只传 path。offset 为从 1 "
           "起的行号（负数表示从文件末尾倒数），limit 为最多返回行数（单文件默认 1000 行，批量每项默认 400 "
           "行）。**不超过 300 行的文件无视 offset/limit 整份返回**，所以普通源码文件不要传小 limit "
           "去分段翻，也不要对已经整份给过的文件再按 offset 取——那只会被拦回来。大文件才按行号取段。整批输出有统一的 "
           "token 预算，超了会按文件均分并保留每个文件的头尾，被裁的文件会列出来。若截断处落在 @[ 引用中间，会继续读到对应的 "
           "] 再结束。返回内容每行带 LINE_NUMBER→ 前缀，该前缀不是文件内容的一部分；编辑时请只匹配 → 之后的原文。";
}

kiln_agent::Value ToolFileRead::parameters() const {
    using nlohmann::json;
    // Neither path nor files is marked required at the top level, since either will do; call()
    // rejects a request with neither.
    return kiln_agent::Value(json{
        {"type", "object"},
        {"properties",
         {{"root",
           {{"type", "string"},
            {"description", "公共根目录绝对路径。给了它，files 各项就只写相对路径；可直接填 code_semantic 输出的索引根"}}},
          {"files",
           {{"type", "array"},
            {"maxItems", 20},
            {"description", "批量读取，一次最多 20 项。多文件优先用它，省掉逐个调用的往返"},
            {"items",
             {{"type", "object"},
              {"properties",
               {{"path",
                 {{"type", "string"}, {"description", "文件路径。给了 root 就是相对 root 的路径，否则要绝对路径"}}},
                {"offset", {{"type", "integer"}, {"description", "起始行号，从 1 开始；负数表示从末尾倒数"}}},
                {"limit",
                 {{"type", "integer"}, {"description", "最多返回行数，默认 400；不超过 300 行的文件总是整份返回"}}}}},
              {"required", {"path"}}}}}},
          {"path", {{"type", "string"}, {"description", "单文件绝对路径。与 files 二选一"}}},
          {"offset",
           {{"type", "integer"}, {"description", "起始行号，从 1 开始；负数表示从文件末尾倒数。不传则从第 1 行开始"}}},
          {"limit", {{"type", "integer"}, {"description", "最多返回的行数；不传则最多 1000 行"}}}}},
    });
}

awaitable<std::string> ToolFileRead::call(Args args, kiln_agent::ToolContext& ctx) const {
    std::vector<FileReadSpec> entries;
    // A non-empty files array takes precedence, and the top-level path, offset and limit are then
    // ignored. An empty array falls through to path.
    if (args.files && !args.files->empty()) {
        entries = std::move(*args.files);
    } else if (args.path && !utf8_util::trim(*args.path).empty()) {
        entries.push_back(FileReadSpec{*args.path, args.offset, args.limit});
    } else {
        fail("path is empty (single file), or pass files=[...] for batch");
    }
    if (entries.size() > kMaxFiles) fail(fmt::format("too many files: {} exceeds {}", entries.size(), kMaxFiles));
    // This is only the default for entries without a limit: in a batch, limit 800 still gives up
    // to 800 lines. A files array with one entry gets the single-file window.
    const std::uint64_t window = entries.size() == 1 ? kMaxWindow : kBatchWindow;

    struct Outcome {
        std::optional<ReadSlice> slice;
        std::string error;
    };
    // Sized once and never resized, because each task holds a reference to its own slot until
    // when_all returns.
    std::vector<Outcome> outcomes(entries.size());
    auto executor = co_await boost::asio::this_coro::executor;
    std::vector<WhenAllTask> tasks;
    tasks.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The lambda captures nothing and takes its values as parameters, which are kept in the
        // coroutine's own frame; captures would be gone once the lambda object dies at the end of
        // the loop pass.
        auto one = [](FileReadSpec entry, std::optional<std::string> root, std::uint64_t window,
                      Outcome& out) -> awaitable<void> {
            try {
                out.slice = co_await read_slice(std::move(entry), std::move(root), window);
            } catch (const AiToolError& e) {
                out.error = e.what();
            } catch (const std::exception& e) {
                out.error = e.what();
            }
        };
        tasks.push_back(WhenAllTask{executor, one(entries[i], args.root, window, outcomes[i])});
    }
    co_await when_all(std::move(tasks));

    WrapItems items;
    items.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (outcomes[i].slice) {
            items.push_back(wrap_item(entries[i].path, *outcomes[i].slice));
        } else {
            items.push_back(WrapItem::wrap_item(fmt::format("===== {} =====", entries[i].path),
                                                fmt::format("<error> {}", outcomes[i].error)));
        }
    }
    // The file text leaves through the published items, so the returned string stays empty.
    publish_items(ctx, std::move(items));
    co_return std::string();
}

kiln_agent::DynamicTool ToolFileRead::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolFileRead::start() {
    manager_->register_tool(std::make_shared<ToolFileRead>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolFileRead, 200,
                  [](AppRegistry& app) { return std::make_shared<ToolFileRead>(app.require<ToolManager>()); });

}  // namespace velmora
