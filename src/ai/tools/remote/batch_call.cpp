#include "ai/tools/remote/batch_call.hpp"

#include <fmt/format.h>

#include "core/race.hpp"

#include "ai/dto/ai_run_context.hpp"
#include "ai/runtime/tool_call_done_push.hpp"
#include "ai/session/tool_cancel.hpp"
#include "ai/tools/remote/device_batch.hpp"
#include "core/ai_tool_error.hpp"
#include "core/json/codec.hpp"
#include "core/utf8_util.hpp"

namespace asio = boost::asio;

namespace velmora {

BatchCall check_batch_call(const kiln_agent::ToolContext& ctx, const std::optional<std::string>& call_id,
                           std::string_view command, const std::vector<std::string>& device_ids,
                           const ChatSessionCacheManager& sessions) {
    require_run_context(ctx);
    RunContextRef run = *ctx.values.get<RunContextRef>();
    if (!call_id) throw AiToolError::execution("internal_call_id of the tool call is missing");
    if (utf8_util::trim(command).empty()) throw AiToolError::execution("command is empty");
    auto ids = normalize_device_ids(device_ids);
    CancelToken run_cancel = run->cancel;
    // The stream may not have shown the call's card yet: whichever comes first makes the token.
    CancelToken call_cancel = require_tool_cancel(sessions, run->req_id, run->run_id, *call_id);
    return BatchCall{std::move(run), *call_id, std::move(ids), std::move(call_cancel), std::move(run_cancel)};
}

void finish_batch_call(kiln_agent::ToolContext& ctx, const BatchCall& call, const std::vector<RespAiSshBatchItem>& rows,
                       const ToolCallDonePush& done) {
    done.push_tool_call_done_event(*call.run, call.call_id, json::to_text(rows));
    WrapItems items;
    items.reserve(rows.size());
    for (const auto& row : rows) {
        items.push_back(WrapItem::wrap_item(fmt::format("===== {} =====", row.device_id), json::to_text(row)));
    }
    publish_items(ctx, std::move(items));
}

asio::awaitable<std::optional<RespAiSshBatchItem>> race_tokens(asio::awaitable<RespAiSshBatchItem> command,
                                                              CancelToken call_cancel, CancelToken run_cancel) {
    using namespace velmora::race_ops;
    auto call_wait = call_cancel.wait();
    auto run_wait = run_cancel.wait();
    auto raced = co_await (std::move(command) || std::move(call_wait) || std::move(run_wait));
    if (raced.index() != 0) co_return std::nullopt;
    co_return std::get<0>(std::move(raced));
}

}  // namespace velmora
