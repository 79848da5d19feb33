// The request half of the Ollama adapter: the chat body built from the
// provider-neutral request. Ollama's own key order is kept as written.
#pragma once

#include <string>
#include <vector>

#include "kiln/core/completion/request.hpp"

namespace velmora::kiln_core::providers {

// Fills in empty tool names of tool results from the history's tool calls.
void resolve_empty_tool_result_names(std::vector<Message>& messages);

namespace ollama {

// The body as JSON text, "stream" as asked. Throws CompletionError (RequestError).
std::string request_body(const std::string& model, const kiln_core::CompletionRequest& request, bool stream);

}  // namespace ollama
}  // namespace velmora::kiln_core::providers
