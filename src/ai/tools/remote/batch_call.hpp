// What the command batch tools do around the device batch runner: the
// checks before the approval (in their fixed order), the race of one
// device's command against the two cancellation tokens, and the call's done
// event and output items after the batch.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ai/tools/tool_base.hpp"
#include "base/sync.hpp"
#include "core/api/device_records.hpp"

namespace velmora {

class ChatSessionCacheManager;
class ToolCallDonePush;

struct BatchCall {
    RunContextRef run;
    std::string call_id;
    std::vector<std::string> device_ids;  // normalised
    CancelToken call_cancel;
    CancelToken run_cancel;
};

// Refuses, in this order: no run context, no call id, a blank command, the
// device list's own errors, a request the session cache does not know.
BatchCall check_batch_call(const kiln_agent::ToolContext& ctx, const std::optional<std::string>& call_id,
                           std::string_view command, const std::vector<std::string>& device_ids,
                           const ChatSessionCacheManager& sessions);

// The rows as the call's done event (one compact array) and one output item
// per row titled "===== {device_id} =====".
void finish_batch_call(kiln_agent::ToolContext& ctx, const BatchCall& call, const std::vector<RespAiSshBatchItem>& rows,
                       const ToolCallDonePush& done);

// The command's row, or none when either token fired before it ended (the
// command is then abandoned).
boost::asio::awaitable<std::optional<RespAiSshBatchItem>> race_tokens(
    boost::asio::awaitable<RespAiSshBatchItem> command, CancelToken call_cancel, CancelToken run_cancel);

}  // namespace velmora
