// Turns a model row into a ready agent: the client kind of its provider code,
// its endpoint or the kind's public one, the output cap, the preamble, the
// request parameters and the tools. Every agent built here, and the image
// request, sends through one process-wide HTTP client.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/entity/ai_provide.hpp"
#include "kiln/agent/agent.hpp"

namespace velmora::kiln_core {
class HttpClient;
struct HttpClientOptions;
}  // namespace velmora::kiln_core

namespace velmora {

// Transport constants of the shared client (tests may shorten them).
struct ProvideHttpSettings {
    std::chrono::milliseconds connect_timeout{20000};
    std::chrono::seconds idle_timeout{10};
    std::chrono::seconds read_timeout{120};
    std::string ca_file = "/etc/ssl/certs/ca-certificates.crt";
};

// One image of a generation reply: base64 text ("b64_json") or an address
// ("url", which may be a data address).
struct ImageSource {
    enum class Kind : std::uint8_t { Base64, Url };
    Kind kind = Kind::Base64;
    std::string text;
    friend bool operator==(const ImageSource&, const ImageSource&) = default;
};

class ProvideFactory {
public:
    using Row = entity::ai_provide::Model;

    static constexpr std::uint32_t kMaxOutputTokens = 32768;

    // The shared client, built on first use. Throws Error.
    static std::shared_ptr<kiln_core::HttpClient> http_client();
    // Drops the shared client; calls in flight keep their copies.
    static void reset_http_client();
    // Grows at each drop of the shared client, so that a kept agent, which
    // holds the client it was built on, is known to be stale.
    static std::uint64_t client_generation();
    // Settings of clients built from now on.
    static void set_http_settings(ProvideHttpSettings settings);

    // Throws Error ("ai_provide.provider is not set", "unknown provider code: {}",
    // "failed to build {kind} client: {}").
    static kiln_agent::Agent finish_agent(const Row& row, std::string_view preamble,
                                          std::vector<kiln_agent::DynamicTool> tools,
                                          std::optional<kiln_agent::ToolServerHandle> handle, nlohmann::json params);
    static kiln_agent::Agent build_agent_without_thinking(const Row& row, std::string_view preamble,
                                                          std::vector<kiln_agent::DynamicTool> tools);
    // The same on a tool server that already runs, shared with other agents.
    static kiln_agent::Agent build_agent_without_thinking_on(const Row& row, std::string_view preamble,
                                                             kiln_agent::ToolServerHandle tools);
    static nlohmann::json level_params(const Row& row, std::optional<std::string_view> level);
    static nlohmann::json id_params(const Row& row);

    // The base address a row's calls go to: its url trimmed, or its kind's
    // public endpoint when blank ("" without a kind).
    static std::string endpoint(const Row& row);

    // The output cap of a row: half its context window, at most 32768.
    static std::uint32_t output_cap(const Row& row);

    // POST {url}/images/generations; the images, or the failure text.
    struct ImageResult {
        std::vector<ImageSource> images;
        std::optional<std::string> error;
    };
    static boost::asio::awaitable<ImageResult> generate_images(Row row, std::string prompt);
};

// The agents of one role, kept per row id while the row reads the same and
// the shared client is the one they hold: a one-shot flow would otherwise
// build the same agent on every call. Runs only read an agent, so one is
// shared by all of them.
class RowAgentCache {
public:
    using Row = entity::ai_provide::Model;
    using Agent = std::shared_ptr<const kiln_agent::Agent>;

    // The kept agent of `row`, else `build(row)` (kept once built; a throw keeps nothing).
    template <class Build>
    Agent get(const Row& row, Build&& build) const {
        // Read before the build: a drop during it leaves the agent stale, not kept as fresh.
        const std::uint64_t generation = ProvideFactory::client_generation();
        if (auto kept = find(row, generation)) return kept;
        auto made = std::make_shared<const kiln_agent::Agent>(build(row));
        keep(row, generation, made);
        return made;
    }

private:
    // More rows than a workstation configures: past it the cache starts over.
    static constexpr std::size_t kMaxRows = 32;
    struct Entry {
        Row row;
        std::uint64_t generation = 0;
        Agent agent;
    };
    Agent find(const Row& row, std::uint64_t generation) const;
    void keep(const Row& row, std::uint64_t generation, Agent agent) const;

    mutable std::mutex mu_;
    mutable std::unordered_map<std::string, Entry> entries_;
};

// The "data" items of an image generation reply: "b64_json" (first) or "url". Throws Error.
std::vector<ImageSource> parse_generated_images(std::string_view body);

}  // namespace velmora
