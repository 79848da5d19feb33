// The cancel token of one running tool call. The tool may ask for it before
// the stream has shown the call's card (the card comes from another task),
// so whichever asks first makes it and both hold the same token.
#pragma once

#include <optional>
#include <string>

#include "ai/hook/run_hooks.hpp"

namespace velmora {

class ChatSessionCacheManager;

// The call's token, made when there is none; none for an unknown request.
std::optional<CancellationToken> ensure_tool_cancel(const ChatSessionCacheManager& sessions, const std::string& req_id,
                                                    const std::string& run_id, const std::string& call_id);
// The same for a tool's own use: an unknown request fails the call with
// "tool cancel not found: ...".
CancellationToken require_tool_cancel(const ChatSessionCacheManager& sessions, const std::string& req_id,
                                      const std::string& run_id, const std::string& call_id);

// A call's token kept apart from the request's entry, so that it outlives the
// request: `get_tool_cancel` finds it and `remove_tool_cancel` drops it.
void insert_outliving_tool_cancel(const std::string& req_id, const std::string& run_id, const std::string& call_id,
                                  CancellationToken token);

}  // namespace velmora
