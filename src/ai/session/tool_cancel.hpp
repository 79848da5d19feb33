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

}  // namespace velmora
