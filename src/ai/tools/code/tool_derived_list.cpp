/*
 * Lists the results already saved for files and web addresses, so that they can be read again
 * instead of being produced anew. collect_sources cleans the input, call looks up each source in
 * the store, and wrap_source turns what it finds into one item per source. For a file, the hash of
 * its present contents separates results that still apply from stale ones; web results are listed
 * without such a test. Items are published together after the last source, so an error on one
 * source means that none are shown.
 */
#include "ai/tools/code/tool_derived_list.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/derived/derived_store.hpp"
#include "ai/shared/path_guard.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/hash_util.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"

namespace velmora {
// sources is given a default here, and collect_sources loops over it without a presence check,
// unlike source.
VELMORA_JSON(ToolDerivedListArgs, (source, sources))
VELMORA_JSON_OPTIONS(ToolDerivedListArgs, o) { o.defaults({"sources"}); }
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolDerivedListArgs);

namespace velmora {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using njson = nlohmann::json;

namespace {

// The first 16 hexadecimal digits of the SHA-256 of a regular file, read in
// pieces; none when it is not a regular file or cannot be read to its end.
std::optional<std::string> content_hash(const fs::path& path) {
    std::error_code ec;
    // Checked before opening, since reading a pipe or device might never end. status follows
    // links, so a link to a regular file is accepted.
    if (!fs::is_regular_file(fs::status(path, ec))) return std::nullopt;
    // O_NONBLOCK keeps the open from waiting should a pipe have taken the file's place since the
    // check. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    bool ok = md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1;
    // The file passes through this 65536-byte buffer in pieces, so memory use does not grow with
    // its size.
    std::vector<char> buf(1 << 16);
    while (ok) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n == 0) break;
        if (n < 0) {
            // An interrupted read is tried again. Any other error clears ok, which ends the loop
            // and makes the function return none rather than the hash of a part.
            ok = errno == EINTR;
            continue;
        }
        ok = EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n)) == 1;
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok || EVP_DigestFinal_ex(md.get(), digest, &len) != 1) return std::nullopt;
    // SHA-256 gives 64 digits, of which 16 are kept. A stored source_hash has to be in this same
    // short form to match in call.
    return hash_util::to_hex(std::span<const std::uint8_t>(digest, len)).substr(0, 16);
}

// Local time, "%Y-%m-%d %H:%M"; the plain milliseconds when out of the calendar.
std::string created_text(std::int64_t ms) {
    // Rounds down for times before 1970 too: -1 ms becomes second -1, where plain division would
    // give 0.
    const std::int64_t secs = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    ::tzset();
    // The comparison catches a time_t too narrow for the value. localtime_r need not read the time
    // zone setting itself, hence the tzset call before it.
    if (static_cast<std::int64_t>(t) != secs || !::localtime_r(&t, &tm)) return std::to_string(ms);
    char out[64];
    if (std::strftime(out, sizeof out, "%Y-%m-%d %H:%M", &tm) == 0) return std::to_string(ms);
    return out;
}

}  // namespace

std::string ToolDerivedList::description() const {
    // The limit is filled in from kMaxSources, so the text and the check in collect_sources agree.
    return fmt::format(
        "查看文件（图片/PDF/Word/Excel，本机绝对路径）或网址之前已经保存过哪些解析、识别结果：每份给出当时的提示词、路径、"
        "行数、模型和生成时间。跨对话复用识别结果时先调它——之前识别过的图片不必再花时间重新识别，直接 file_read "
        "列出的路径；只有没有结果、或结果不满足当前问题时再调用对应的读取工具（需要重新识别加 refresh=true）。"
        "**多个文件用 sources 一次查完（最多 {} 个），不要每个文件调一次。**",
        kMaxSources);
}

kiln_agent::Value ToolDerivedList::parameters() const {
    // No field is marked as required because either one will do. collect_sources rejects a call
    // that brings neither.
    return kiln_agent::Value(njson{
        {"type", "object"},
        {"properties",
         {{"source", {{"type", "string"}, {"description", "单个来源：本机文件绝对路径，或 http(s) 网址"}}},
          {"sources",
           {{"type", "array"},
            {"items", {{"type", "string"}}},
            {"description", "多个来源一次查询；与 source 二选一或同时传"}}}}},
    });
}

// The single source comes first, then the list, in the order given. Repeats are found by comparing
// trimmed text, so "/a/b" and "/a/./b" count as two, and the limit applies after repeats and
// blanks are gone.
std::vector<std::string> ToolDerivedList::collect_sources(const Args& args) {
    std::vector<std::string> out;
    auto take = [&](std::string_view raw) {
        const std::string s(utf8_util::trim(raw));
        if (s.empty() || std::find(out.begin(), out.end(), s) != out.end()) return;
        out.push_back(s);
    };
    if (args.source) take(*args.source);
    for (const auto& s : args.sources) take(s);
    if (out.empty()) throw AiToolError::execution("source is empty");
    if (out.size() > kMaxSources) {
        throw AiToolError::execution(
            fmt::format("sources allows at most {} entries, got {}", kMaxSources, out.size()));
    }
    return out;
}

bool ToolDerivedList::is_url(std::string_view source) {
    std::string low;
    for (char c : utf8_util::trim(source).substr(0, 8)) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return low.starts_with("http://") || low.starts_with("https://");
}

// With three saved results of which two are stale, the title counts one and the closing line
// mentions two. If none is left, the stale count explains why.
WrapItem ToolDerivedList::wrap_source(const std::string& source, const std::vector<Derived>& results,
                                      std::size_t stale) {
    if (results.empty()) {
        const std::string note =
            stale > 0 ? fmt::format(" ({} stale results predate the file change and no longer apply)", stale) : "";
        return WrapItem::wrap_item(fmt::format("===== {} =====", source),
                                   fmt::format("no usable saved results{}\n", note));
    }
    std::string text;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const auto& m = results[i].meta;
        // A result saved without a question is labelled as a full transcription or description.
        // The path is printed because it is what file_read needs next.
        text += fmt::format("{}. [{}] 提示词「{}」 → {} ({} 行, 约 {} tokens, 模型 {}, 生成于 {})\n   {}\n", i + 1,
                            derived_kind_label(m.kind), m.question.value_or("(完整转写/描述)"),
                            utf8_util::to_lossy(results[i].md_path.native()), m.lines, m.tokens,
                            m.model.value_or("-"), created_text(m.created_ms), m.gist);
    }
    if (stale > 0) text += fmt::format("另有 {} 份是文件改动前的旧结果, 已不适用。\n", stale);
    return WrapItem::wrap_item(fmt::format("===== {} ({} 份) =====", source, results.size()), std::move(text));
}

awaitable<std::string> ToolDerivedList::call(Args args, kiln_agent::ToolContext& ctx) const {
    const auto sources = collect_sources(args);
    fs::path root;
    std::optional<std::string> failure;
    try {
        // Resolved before any lookup, since the closing hint names it as the root for code_search.
        root = DerivedStore::root();
    } catch (const std::exception& e) {
        failure = detailed(e);
    }
    if (failure) throw AiToolError::execution(std::move(*failure));
    WrapItems items;
    for (const auto& source : sources) {
        if (is_url(source)) {
            // A page can have results under two keys, one for each value of the flag. Both lists
            // are joined, with those of the second key last.
            auto results = store_->list_variants(DerivedStore::web_key(source, false), std::nullopt);
            auto raw = store_->list_variants(DerivedStore::web_key(source, true), std::nullopt);
            results.insert(results.end(), std::make_move_iterator(raw.begin()), std::make_move_iterator(raw.end()));
            items.push_back(wrap_source(source, results, 0));
            continue;
        }
        const fs::path path(source);
        if (!path.is_absolute()) throw AiToolError::execution(fmt::format("path must be absolute: {}", source));
        // Its contents are hashed to tell stale results: read only where the guard allows.
        PathGuard::ensure_readable(path);
        auto results = store_->list_variants(DerivedStore::file_key(path), std::nullopt);
        // Hashing reads the whole file, so it is handed to runtime::blocking with its own copy of
        // the path.
        auto hash_step = [path] { return content_hash(path); };
        auto hash = co_await runtime::blocking(hash_step);
        std::size_t stale = 0;
        // Without a hash there is nothing to compare, so every saved result stays listed and none
        // counts as stale.
        if (hash) {
            std::vector<Derived> current;
            for (auto& r : results) {
                if (r.meta.source_hash == hash) current.push_back(std::move(r));
                else ++stale;
            }
            results = std::move(current);
        }
        items.push_back(wrap_source(source, results, stale));
    }
    // The hint is added once, after the last source. collect_sources guarantees at least one
    // source, so back() is valid.
    items.back().text += fmt::format(
        "\n能用就直接 file_read 对应路径(按 offset/limit 翻页), 或用 code_search root={} 找; "
        "只有内容不够或问题不同时才重新调用读取工具(图片换问题会各存一份, 传 refresh=true 强制重识别)。",
        utf8_util::to_lossy(root.native()));
    publish_items(ctx, std::move(items));
    co_return std::string();
}

kiln_agent::DynamicTool ToolDerivedList::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolDerivedList::start() {
    // Registers a copy that shares the store and the manager with this object.
    manager_->register_tool(std::make_shared<ToolDerivedList>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolDerivedList, 200, [](AppRegistry& app) {
    return std::make_shared<ToolDerivedList>(app.require<DerivedStore>(), app.require<ToolManager>());
});

}  // namespace velmora
