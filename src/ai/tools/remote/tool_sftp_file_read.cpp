/*
 * Reads text files from remote devices over SFTP and turns each into a numbered window of lines.
 * call() has resolve_targets() turn the arguments into a uniform list, then runs read_one() on
 * each target in order, which fetches the whole text and lets slice_content() cut the window.
 * Wrong arguments end the call before any file is read, whereas a failed read becomes an error
 * section of its own. Clients come from a pool keyed by the request id, and on_stop() gives them
 * back under the same id.
 */
#include "ai/tools/remote/tool_sftp_file_read.hpp"

#include <fmt/format.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "ai/dto/ai_run_context.hpp"
#include "ai/shared/agent_remote_client_pool.hpp"
#include "ai/tools/edit/edit_replace.hpp"
#include "ai/tools/files/tool_file_read.hpp"
#include "ai/tools/remote/remote_file.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/system/app_registry.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"

namespace velmora {
VELMORA_JSON(SftpFileReadSpec, (offset, limit, path, device_id))
VELMORA_JSON(ToolSftpFileReadArgs, (offset, limit, path, device_id, files, internal_call_id))
VELMORA_JSON_OPTIONS(ToolSftpFileReadArgs, o) { o.rename("internal_call_id", "__internal_call_id"); }
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::SftpFileReadSpec);
VELMORA_JSON_IMPL(velmora::ToolSftpFileReadArgs);

namespace velmora {

using boost::asio::awaitable;
using remote_file::fail;

namespace {

// The '\n' bytes of `text`, eight at a time: the exact zero-byte test on the
// word xor'ed with eight newlines, its flags summed by one multiply (the
// popcount instruction is not in the baseline target).
std::uint64_t count_newlines(std::string_view text) {
    // low7 masks the lower seven bits of each byte, which leaves the top bit free to take the
    // carry of the test below.
    constexpr std::uint64_t low7 = 0x7f7f7f7f7f7f7f7full, newlines = 0x0a0a0a0a0a0a0a0aull,
                            ones = 0x0101010101010101ull;
    std::uint64_t n = 0;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        // memcpy reads the word without needing text.data() + i to be aligned. Byte order does not
        // matter, as only the number of hits is used.
        std::memcpy(&word, text.data() + i, 8);
        const std::uint64_t x = word ^ newlines;
        // A newline becomes 0x00 after the xor: adding 0x7f gives 0x7f, the top bit stays clear,
        // and the inversion leaves 0x80, shifted to 1. The letter 'a' becomes 0x6b, the sum 0xea
        // has the top bit set, and the result is 0. A byte's sum is at most 0xfe, so nothing
        // carries into its neighbour. The multiply gathers the eight flags in the top byte, at
        // most 8.
        n += ((~(((x & low7) + low7) | x | low7) >> 7) * ones) >> 56;
    }
    // Up to seven bytes are left over, too few for a whole word.
    for (; i < text.size(); ++i) n += text[i] == '\n';
    return n;
}

}  // namespace

// A non-empty files array wins: the top-level path, offset and limit are then ignored, and the
// top-level device id serves only as the fallback for items without their own.
std::vector<ToolSftpFileRead::Target> ToolSftpFileRead::resolve_targets(const Args& args) {
    std::optional<std::string> top;
    // A blank device id counts as absent, so it cannot act as a fallback.
    if (args.device_id && !utf8_util::trim(*args.device_id).empty()) top = std::string(utf8_util::trim(*args.device_id));
    std::vector<Target> out;
    if (args.files && !args.files->empty()) {
        if (args.files->size() > kMaxFiles) fail(fmt::format("too many files: {} exceeds {}", args.files->size(), kMaxFiles));
        for (const auto& f : *args.files) {
            auto device = remote_file::resolve_device_id(f.device_id, top, f.path);
            // The label has to be built before device is moved into the target. Only the label
            // uses the trimmed path.
            auto label = fmt::format("{}:{}", device, utf8_util::trim(f.path));
            out.push_back(Target{f.offset, f.limit, f.path, std::move(label), std::move(device)});
        }
        return out;
    }
    if (!top) fail("device_id is empty");
    if (!args.path || utf8_util::trim(*args.path).empty()) {
        fail("path is empty (single file), or pass files=[...] for batch");
    }
    out.push_back(Target{args.offset, args.limit, *args.path, fmt::format("{}:{}", *top, utf8_util::trim(*args.path)),
                         *top});
    return out;
}

// The text is scanned for newlines first, because negative offsets and the truncation note need
// the total line count. A last line without a newline counts too: "a\nb" and "a\nb\n" both have 2
// lines.
std::string ToolSftpFileRead::slice_content(std::string_view text, std::optional<std::int64_t> offset,
                                            std::optional<std::uint64_t> limit) {
    // Only the window's lines are split: a 2 MiB file holds tens of thousands, the window at most 1000.
    const std::uint64_t n = count_newlines(text) + (!text.empty() && text.back() != '\n' ? 1 : 0);
    if (n == 0) return {};
    std::uint64_t s = 0;
    if (offset && *offset > 0) {
        // Offset 1 gives s = 0. An offset beyond the end is capped at n and yields an empty result
        // further down; offset 0 behaves like no offset.
        s = std::min<std::uint64_t>(static_cast<std::uint64_t>(*offset) - 1, n);
    } else if (offset && *offset < 0) {
        // -(k+1)+1 keeps the most negative offset from overflowing.
        const std::uint64_t k = static_cast<std::uint64_t>(-(*offset + 1)) + 1;
        s = k <= n ? n - k : 0;
    }
    const std::uint64_t c = std::min(limit.value_or(kMaxWindow), kMaxWindow);
    if (s >= n) return {};
    const std::uint64_t e = std::min(s + c, n);
    auto next_line = [text](std::size_t at) {
        const std::size_t nl = text.find('\n', at);
        return nl == std::string_view::npos ? text.size() : nl + 1;
    };
    std::size_t from = 0;
    // s and e never exceed n, so neither walk has to step past the last line.
    for (std::uint64_t i = 0; i < s; ++i) from = next_line(from);
    std::size_t to = from;
    for (std::uint64_t i = s; i < e; ++i) to = next_line(to);
    const auto lines = edit_replace::split_lines(text.substr(from, to - from));
    // lines holds just the window and is indexed from 0, so s is passed along for the numbering to
    // follow the file.
    std::string out = ToolFileRead::format_lines(lines, 0, lines.size(), s);
    if (s + c < n) out += fmt::format("\n\u2026 truncated, showing lines {}-{} of {}", s + 1, e, n);
    return out;
}

// The path is resolved before a client is asked for, so a path that is refused costs no
// connection. Both parameters are taken by value and thus live in the coroutine frame across the
// awaits.
awaitable<std::string> ToolSftpFileRead::read_one(Target target, std::string req_id) const {
    const std::string path = remote_file::resolve_remote_path(target.path);
    auto lease = co_await pool_->get_or_open_sftp(std::move(req_id), target.device_id);
    auto client = lease.transfer(kClientSftp);
    std::string text = co_await remote_file::read_text(*client, path);
    co_return slice_content(text, target.offset, target.limit);
}

awaitable<std::string> ToolSftpFileRead::call(Args args, kiln_agent::ToolContext& ctx) const {
    const AiRunContext& run = require_run_context(ctx);
    auto targets = resolve_targets(args);
    WrapItems items;
    for (auto& target : targets) {
        // Cancellation is checked before each file. The sections gathered so far are dropped with
        // it, since publishing happens only after the loop.
        if (run.cancel.is_cancelled()) throw AiToolError::cancelled("sftp_file_read batch cancelled");
        // The title is made here because target is moved into read_one() below.
        auto title = fmt::format("===== {} =====", target.label);
        std::optional<std::string> text;
        std::optional<AiToolError> failure;
        try {
            text = co_await read_one(std::move(target), run.req_id);
        } catch (const AiToolError& e) {
            failure = e;
        } catch (const std::exception& e) {
            failure = AiToolError::execution(e.what());
        }
        // A cancelled read must end the whole batch; turned into an error section, it would let
        // the loop go on to the next file.
        if (failure && failure->kind() == AiToolError::Kind::Cancelled) throw *failure;
        if (failure) text = fmt::format("<error> {}", failure->display());
        items.push_back(WrapItem::wrap_item(std::move(title), std::move(*text)));
    }
    publish_items(ctx, std::move(items));
    // The result travels through the published items, so the returned string is empty.
    co_return std::string();
}

// The limits of 8 files and 1000 lines are written out in this text and again in parameters().
// They have to follow kMaxFiles and kMaxWindow when those change.
std::string ToolSftpFileRead::description() const {
    return "经 SFTP 读取已登记设备上的文本文件。须传 device_id（不能是本机）与远端绝对路径 path。要读多个文件时一次传 files "
           "数组（最多 8 个，每项可各自指定 device_id/offset/limit，缺 device_id 则用顶层的；顺序读取，按 ===== 设备:路径 ===== "
           "分段返回，单个失败不影响其余），不要一个个来回调用。可指定 offset（从 1 起的行号，负数表示从文件末尾倒数）与 "
           "limit（最多返回行数，默认最多 1000 行）。返回内容每行带 LINE_NUMBER→ 前缀，该前缀不是文件内容的一部分；编辑时请只匹配 "
           "→ 之后的原文，并用 sftp_search_replace。文件超过 2MB 会失败。";
}

// No top-level field is marked as required, because the single and the batch form use different
// ones; resolve_targets() does that check. Inside files, each item must name its path.
kiln_agent::Value ToolSftpFileRead::parameters() const {
    using nlohmann::json;
    auto prop = [](const char* type, const char* description) {
        return json{{"type", type}, {"description", description}};
    };
    return kiln_agent::Value(json{
        {"type", "object"},
        {"properties",
         {{"device_id", prop("string", "已登记设备 id（不能是本机）；批量时作为各项缺省的 device_id")},
          {"path", prop("string", "单个远端文件绝对路径。与 files 二选一")},
          {"offset", prop("integer", "起始行号，从 1 开始；负数表示从文件末尾倒数。不传则从第 1 行开始")},
          {"limit", prop("integer", "最多返回的行数；不传则最多 1000 行")},
          {"files",
           {{"type", "array"},
            {"maxItems", 8},
            {"description", "批量读取时传数组，最多 8 个；与单个参数二选一"},
            {"items",
             {{"type", "object"},
              {"required", {"path"}},
              {"properties",
               {{"device_id", prop("string", "该项所在设备 id；不传则用顶层 device_id")},
                {"path", prop("string", "远端文件绝对路径")},
                {"offset", prop("integer", "起始行号，从 1 开始；负数表示从末尾倒数")},
                {"limit", prop("integer", "最多返回行数，默认 1000")}}}}}}}}},
    });
}

void ToolSftpFileRead::on_stop(const std::string& req_id) const { pool_->release(req_id); }

kiln_agent::DynamicTool ToolSftpFileRead::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolSftpFileRead::start() {
    // The manager gets a copy of this object, which shares the same manager and pool through the
    // shared pointers.
    manager_->register_tool(std::make_shared<ToolSftpFileRead>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolSftpFileRead, 200, [](AppRegistry& app) {
    auto manager = app.require<ToolManager>();
    return std::make_shared<ToolSftpFileRead>(std::move(manager), app.require<AgentRemoteClientPool>());
});

}  // namespace velmora
