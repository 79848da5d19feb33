// The chat model of a local Ollama server: whole answers and streamed lines.
#pragma once

#include <memory>
#include <string>

#include "kiln/core/client.hpp"
#include "kiln/core/streaming/streaming.hpp"

namespace velmora::kiln_core::providers::ollama {

class CompletionModel final : public kiln_core::CompletionModel {
public:
    CompletionModel(Client client, std::string model) : client_(std::move(client)), model_(std::move(model)) {}

    asio::awaitable<kiln_core::CompletionResponse> completion(kiln_core::CompletionRequest request) override;
    asio::awaitable<std::unique_ptr<StreamingCompletionResponse>> stream(kiln_core::CompletionRequest request) override;

private:
    Client client_;
    std::string model_;
};

}  // namespace velmora::kiln_core::providers::ollama
