#include "ai/tools/files/tool_output_read.hpp"

#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <vector>

#include "ai/dto/ai_run_context.hpp"
#include "ai/session/chat_file_store.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"

namespace velmora {
VELMORA_JSON(ToolOutputReadArgs, (id, offset, limit))
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolOutputReadArgs);

namespace velmora {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

[[noreturn]] void fail(std::string text) { throw AiToolError::execution(std::move(text)); }

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string ToolOutputRead::resolve_id(std::string_view id) {
    const std::string_view trimmed = utf8_util::trim(id);
    if (trimmed.empty()) fail("id is empty");
    for (char c : trimmed) {
        if (!is_ascii_alnum(c)) fail(fmt::format("id is invalid: {}", trimmed));
    }
    return std::string(trimmed);
}

std::string ToolOutputRead::window(std::string_view text, std::optional<std::uint64_t> offset,
                                   std::optional<std::uint64_t> limit) {
    if (!offset && !limit) return std::string(text);
    std::vector<std::string_view> lines;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t nl = text.find('\n', pos);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(pos, end - pos);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    const std::uint64_t total = lines.size();
    if (total == 0) return {};
    if (offset && *offset == 0) fail("offset starts at 1");
    if (offset && *offset > total) fail(fmt::format("offset past end of truncated output, total lines={}", total));
    const std::uint64_t start = offset.value_or(1);
    if (limit && *limit == 0) fail("limit is 0");
    const std::uint64_t size = std::min(limit.value_or(kWindow), kWindow);
    const std::uint64_t end = std::min(start - 1 + size, total);
    std::string out;
    for (std::uint64_t n = start; n <= end; ++n) {
        if (n > start) out += '\n';
        out += lines[n - 1];
    }
    if (end < total) out += fmt::format("\n\u2026 truncated, showing lines {}-{} of {}", start, end, total);
    return out;
}

std::string ToolOutputRead::description() const {
    return "查阅工具输出被掐头去尾后落下的全文快照。只接受截断回执里的 [truncated id=…] 那个 "
           "id，读的是当时那一条输出，不会重跑原工具。要看中间或后段用 offset（从 1 起的行号）和 "
           "limit（最多行数，默认最多 1000 行），看 showing lines X-Y of Z "
           "继续读。没有 truncated id 的不要用本工具，缩小原工具参数再查。";
}

kiln_agent::Value ToolOutputRead::parameters() const {
    return kiln_agent::Value(nlohmann::json{
        {"type", "object"},
        {"properties",
         {{"id", {{"type", "string"}, {"description", "[truncated id=…] 里的 id"}}},
          {"offset", {{"type", "integer"}, {"description", "起始行号，从 1 开始；不传则从第 1 行"}}},
          {"limit", {{"type", "integer"}, {"description", "最多返回行数，默认最多 1000 行"}}}}},
        {"required", {"id"}},
    });
}

awaitable<std::string> ToolOutputRead::call(Args args, kiln_agent::ToolContext& ctx) const {
    const AiRunContext& run = require_run_context(ctx);
    if (!run.chat_id) fail("chat_id is missing");
    const std::string id = resolve_id(args.id);
    fs::path dir;
    try {
        dir = ChatFileStore::chat_dir(*run.chat_id);
    } catch (const std::exception& e) {
        fail(e.what());
    }
    const fs::path path = dir / ToolBaseOutWrap::kOutputsFolder / fmt::format("{}.txt", id);
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) fail(fmt::format("truncated output not found: {}", id));
    if (!fs::is_regular_file(status)) fail(fmt::format("not a file: {}", path.string()));
    // A named reader: GCC 12 destroys a capturing temporary in a co_await expression twice.
    std::function<std::string()> read = [path]() -> std::string {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream buf;
        buf << in.rdbuf();
        if (!in && !in.eof()) {
            fail(fmt::format("{}: {}", path.string(), std::error_code(errno, std::generic_category()).message()));
        }
        return std::move(buf).str();
    };
    std::string text = co_await runtime::blocking(read);
    if (!utf8_util::is_valid(text)) fail(fmt::format("file is not valid UTF-8: {}", path.string()));
    std::string out = window(text, args.offset, args.limit);
    publish_items(ctx, {WrapItem::wrap_item(std::nullopt, out)});
    co_return out;
}

kiln_agent::DynamicTool ToolOutputRead::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolOutputRead::start() {
    manager_->register_tool(std::make_shared<ToolOutputRead>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolOutputRead, 200,
                  [](AppRegistry& app) { return std::make_shared<ToolOutputRead>(app.require<ToolManager>()); });

}  // namespace velmora
