// The Anthropic client: its builder step (base URL, version and beta headers)
// and its key header.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kiln/core/client.hpp"

namespace velmora::kiln_core::providers::anthropic {

inline constexpr std::string_view kDefaultBaseUrl = "https://api.anthropic.com";

// Trailing "/" removed, then one of "/v1/messages", "/messages", "/v1".
std::string normalize_anthropic_base_url(std::string_view url);

struct AnthropicBuilder {
    std::string anthropic_version = "2023-06-01";
    std::vector<std::string> betas;

    // The builder step run first by ClientBuilder::build; a header value with
    // a control character fails the build.
    void finish(ClientBuilder& builder) const;
};

// The default builder for Anthropic: the vendor's endpoint, the key as "x-api-key".
ClientBuilder client_builder(std::string api_key, AnthropicBuilder provider = {});

}  // namespace velmora::kiln_core::providers::anthropic
