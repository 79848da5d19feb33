/*
 * Turns a provider row into an agent, or into an image request sent directly. Both use one shared
 * HTTP client that is built on first need and dropped by a reset; a generation counter lets a
 * cache notice agents built on an earlier client. For an agent, the thinking parameters are chosen
 * first, then finish_agent adds the output cap, the client, the preamble and the tools. Agent
 * building throws Error on a bad row, while the image path hands request failures back as text in
 * its result. HTTP settings take effect only when a client is built, so a change needs a reset to
 * reach an existing one.
 */
#include "ai/provide/provide_factory.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "ai/provide/provide_template.hpp"
#include "core/standing_notices.hpp"
#include "core/error.hpp"
#include "core/utf8_util.hpp"
#include "kiln/core/client.hpp"
#include "kiln/core/http_client.hpp"
#include "kiln/core/providers/anthropic/client.hpp"
#include "kiln/core/providers/openai/openrouter.hpp"
#include "platform/service/base_api.hpp"

namespace velmora {
namespace {

using entity::ai_provide::AiProviderType;
namespace kc = kiln_core;

// Guards g_client. Lookups share the lock; only storing or dropping the client takes it
// exclusively.
std::shared_mutex g_client_mu;
std::shared_ptr<kc::HttpClient> g_client;  // HTTP_CLIENT
std::atomic<std::uint64_t> g_client_generation{0};
std::mutex g_settings_mu;
ProvideHttpSettings g_settings;

constexpr std::string_view kOpenAiBase = "https://api.openai.com/v1";
constexpr std::string_view kDeepSeekBase = "https://api.deepseek.com";
constexpr std::string_view kOllamaBase = "http://127.0.0.1:11434";
constexpr std::string_view kOpenRouterBase = "https://openrouter.ai/api/v1";
constexpr std::string_view kMoonshotBase = "https://api.moonshot.ai/v1";

std::string trim_ws(std::string_view s) { return std::string(utf8_util::trim(s)); }

// Throws where output_cap and endpoint tolerate an unknown provider, because no agent can be built
// without a kind.
AiProviderType checked_kind(const ProvideFactory::Row& row) {
    if (!row.provider) throw Error("ai_provide.provider is not set");
    auto kind = provide_template::kind_of(row.provider);
    if (!kind) throw Error(fmt::format("unknown provider code: {}", *row.provider));
    return *kind;
}

// Keys of `obj` win over equal keys in `map`. The merge is shallow: a nested object is replaced
// whole.
void merge_into(nlohmann::json& map, const nlohmann::json& obj) {
    for (auto it = obj.begin(); it != obj.end(); ++it) map[it.key()] = it.value();
}

// Where a row with a blank url goes.
std::string_view fallback_base(AiProviderType kind) {
    switch (kind) {
        case AiProviderType::Anthropic: return kc::providers::anthropic::kDefaultBaseUrl;
        case AiProviderType::DeepSeek: return kDeepSeekBase;
        case AiProviderType::Ollama: return kOllamaBase;
        case AiProviderType::OpenRouter: return kOpenRouterBase;
        case AiProviderType::Moonshot: return kMoonshotBase;
        default: return kOpenAiBase;
    }
}

// A url on the row replaces the default address of its kind, and a missing key becomes an empty
// string. Whatever the client builders throw is rethrown as Error with the provider's name in it.
kiln_agent::AgentBuilder agent_builder(AiProviderType kind, const ProvideFactory::Row& row,
                                       std::shared_ptr<kc::HttpClient> http) {
    const std::string base = trim_ws(row.url);
    const std::string key = row.key.value_or("");
    // Captures by reference, so it must not outlive this call. The default address goes in first
    // and is replaced only when the row has a url that is not blank.
    auto client_of = [&](kc::ApiKey api_key) {
        kc::ClientBuilder b{std::string(fallback_base(kind)), std::move(api_key)};
        b.http_client(http);
        if (!base.empty()) b.base_url(base);
        return std::move(b).build();
    };
    try {
        switch (kind) {
            case AiProviderType::Anthropic: {
                // Anthropic takes the key through its own builder and not as a bearer key, so it
                // does not go through client_of.
                auto b = kc::providers::anthropic::client_builder(key);
                b.http_client(http);
                if (!base.empty()) b.base_url(base);
                return kiln_agent::agent_for_client(std::move(b).build(), kiln_agent::ProviderKind::Anthropic, row.model);
            }
            case AiProviderType::DeepSeek:
                return kiln_agent::agent_for_client(client_of(kc::ApiKey::bearer(key)),
                                                    kiln_agent::ProviderKind::DeepSeek, row.model);
            case AiProviderType::Ollama: {
                // A row without a key talks to the local server with no credential at all.
                auto api_key = kc::ApiKey::ollama(key.empty() ? std::nullopt : std::optional<std::string>(key));
                return kiln_agent::agent_for_client(client_of(std::move(api_key)),
                                                    kiln_agent::ProviderKind::Ollama, row.model);
            }
            case AiProviderType::OpenRouter: {
                return kiln_agent::agent_for_client(client_of(kc::ApiKey::bearer(key)),
                                                    kiln_agent::ProviderKind::OpenRouter, row.model);
            }
            case AiProviderType::Moonshot:
                return kiln_agent::agent_for_client(client_of(kc::ApiKey::bearer(key)),
                                                    kiln_agent::ProviderKind::Moonshot, row.model);
            // Kinds without a case of their own are handled as OpenAI, in step with the default of
            // fallback_base.
            default:
                return kiln_agent::agent_for_client(client_of(kc::ApiKey::bearer(key)),
                                                    kiln_agent::ProviderKind::OpenAI, row.model);
        }
    } catch (const std::exception& e) {
        throw Error(fmt::format("failed to build {} client: {}", provide_template::debug_name(kind), e.what()));
    }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Only stores the values. A client that already exists keeps the settings it was built with until
// reset_http_client drops it.
void ProvideFactory::set_http_settings(ProvideHttpSettings settings) {
    std::lock_guard lk(g_settings_mu);
    g_settings = std::move(settings);
}

// Looks under the shared lock first, then copies the settings and builds with no client lock held,
// so a slow build does not block threads that only need the existing client.
std::shared_ptr<kc::HttpClient> ProvideFactory::http_client() {
    {
        std::shared_lock lk(g_client_mu);
        if (g_client) return g_client;
    }
    ProvideHttpSettings s;
    {
        std::lock_guard lk(g_settings_mu);
        s = g_settings;
    }
    std::shared_ptr<kc::HttpClient> built;
    try {
        kc::HttpClientOptions o;
        o.connect_timeout_ms = static_cast<long>(s.connect_timeout.count());
        o.idle_timeout_s = static_cast<long>(s.idle_timeout.count());
        o.read_timeout_s = static_cast<long>(s.read_timeout.count());
        o.tls12_to_13 = true;
        o.http1_only = true;
        o.ca_file = s.ca_file;
        built = std::make_shared<kc::HttpClient>(std::move(o));
    } catch (const std::exception& e) {
        throw Error(fmt::format("failed to build provider http client: {}", e.what()));
    }
    std::unique_lock lk(g_client_mu);
    // Another thread may have stored a client while this one was building. The first one stored
    // stays and the other is discarded, so callers end up sharing one.
    if (!g_client) g_client = std::move(built);
    return g_client;
}

void ProvideFactory::reset_http_client() {
    // Declared outside the locked block so that, if this is the last reference, the client is
    // destroyed after the lock is released. Requests holding their own shared_ptr keep the old
    // client alive.
    std::shared_ptr<kc::HttpClient> taken;
    {
        std::unique_lock lk(g_client_mu);
        taken = std::move(g_client);
        g_client.reset();
        // After the drop: a builder that reads the new count gets the new client.
        g_client_generation.fetch_add(1);
    }
}

std::uint64_t ProvideFactory::client_generation() { return g_client_generation.load(); }

// A hit needs the same id, the same generation and an equal row, so an edited row or a client
// reset gives null. The outdated entry stays until keep replaces it or clears the map.
RowAgentCache::Agent RowAgentCache::find(const Row& row, std::uint64_t generation) const {
    std::lock_guard lk(mu_);
    auto at = entries_.find(row.id);
    if (at == entries_.end() || at->second.generation != generation || !(at->second.row == row)) return nullptr;
    return at->second.agent;
}

// Pass the generation that was read before the agent was built. Read afterwards, it could file an
// agent holding the old client under the new count.
void RowAgentCache::keep(const Row& row, std::uint64_t generation, Agent agent) const {
    std::lock_guard lk(mu_);
    // A full cache is emptied as a whole when a new id arrives, which bounds its size without
    // tracking use. Replacing the entry of a known id never clears it.
    if (entries_.size() >= kMaxRows && !entries_.contains(row.id)) entries_.clear();
    entries_.insert_or_assign(row.id, Entry{row, generation, std::move(agent)});
}

// Half of the token window, up to a fixed maximum: a window of 32000 gives 16000, and one of 65536
// or more gives kMaxOutputTokens.
std::uint32_t ProvideFactory::output_cap(const Row& row) {
    auto cap_of = [](std::int64_t window) -> std::uint32_t {
        // Negative windows get the maximum as well, so the cast below only sees values from 0 to
        // 32767.
        if (window < 0 || window >= 65536) return kMaxOutputTokens;
        return static_cast<std::uint32_t>(window / 2);
    };
    // The row's own limit comes first. A missing or zero limit falls back to the template for the
    // kind and model, and then to the maximum.
    if (row.max_token && *row.max_token != 0) return cap_of(*row.max_token);
    if (auto kind = provide_template::kind_of(row.provider)) {
        if (auto window = provide_template::resolve_max_token(*kind, row.model)) return cap_of(*window);
    }
    return kMaxOutputTokens;
}

// Gives the row's url or else the default of its kind. An unknown provider yields an empty string,
// not an exception.
std::string ProvideFactory::endpoint(const Row& row) {
    std::string base = trim_ws(row.url);
    if (!base.empty()) return base;
    auto kind = provide_template::kind_of(row.provider);
    return kind ? std::string(fallback_base(*kind)) : std::string();
}

// The result is an object even when the row has no parameters, so callers can merge into it. Only
// "id" is taken; the row's other keys are the ones no_thinking_params uses to switch thinking off.
nlohmann::json ProvideFactory::id_params(const Row& row) {
    nlohmann::json map = nlohmann::json::object();
    if (row.params && row.params->is_object() && row.params->contains("id")) map["id"] = (*row.params)["id"];
    return map;
}

// The parameters of the level are merged over the id, so an "id" among them would win. A level
// without an object of parameters leaves the id alone.
nlohmann::json ProvideFactory::level_params(const Row& row, std::optional<std::string_view> level) {
    nlohmann::json map = id_params(row);
    auto found = entity::ai_provide::thinking_level_params(row, level);
    if (!found || !found->is_object()) return map;
    spdlog::info("[ai] model={} level={} params={}", row.model,
                 level ? std::string(*level) : std::string("default"), found->dump());
    merge_into(map, *found);
    return map;
}

kiln_agent::Agent ProvideFactory::finish_agent(const Row& row, std::string_view preamble,
                                               std::vector<kiln_agent::DynamicTool> tools,
                                               std::optional<kiln_agent::ToolServerHandle> handle, nlohmann::json params) {
    const std::uint32_t cap = output_cap(row);
    // Throws for a missing or unknown provider before a client is fetched or built.
    const AiProviderType kind = checked_kind(row);
    auto http = http_client();
    kiln_agent::AgentBuilder b = agent_builder(kind, row, std::move(http));
    b.max_tokens(cap);
    if (!preamble.empty()) b.preamble(std::string(preamble));
    if (params.is_object() && !params.empty()) b.additional_params(kiln_agent::Value(std::move(params)));
    // A tool server handle takes precedence: when one is given, the `tools` list is not used.
    if (handle) {
        b.tool_server_handle(std::move(*handle));
    } else if (!tools.empty()) {
        b.dynamic_tools(std::move(tools));
    }
    return std::move(b).build();
}

namespace {

// Agents are built for every model request: the warning stands per provider row.
StandingNotices& thinking_notices() {
    // Created on first use and shared by all later calls; the language guarantees that concurrent
    // first calls initialise it once.
    static StandingNotices notices;
    return notices;
}

// The row's id parameter and the parameters that switch its thinking off.
nlohmann::json no_thinking_params(const ProvideFactory::Row& row) {
    const AiProviderType kind = checked_kind(row);
    nlohmann::json map = ProvideFactory::id_params(row);
    // The row's parameters without "id". A row with {"id": 7} alone leaves this empty and so falls
    // through to the local template, while any further key makes the row's own parameters win.
    nlohmann::json cloud = nlohmann::json::object();
    if (row.params && row.params->is_object()) {
        for (auto it = row.params->begin(); it != row.params->end(); ++it) {
            if (it.key() != "id") cloud[it.key()] = it.value();
        }
    }
    const auto name = provide_template::debug_name(kind);
    // Agents are built per call: the parameters are only written out when the line is kept.
    const bool shown = spdlog::should_log(spdlog::level::info);
    if (!cloud.empty()) {
        if (shown) spdlog::info("[ai] 使用云端下发的关闭思考参数 provider={} model={} params={}", name, row.model, cloud.dump());
        merge_into(map, cloud);
        thinking_notices().clear(row.id);
    } else if (auto local = provide_template::resolve_no_thinking(kind, row.model)) {
        if (shown) spdlog::info("[ai] 使用本地模板的关闭思考参数 provider={} model={} params={}", name, row.model, local->dump());
        merge_into(map, *local);
        // Reached only when neither the row nor the template has parameters. The notice text
        // combines provider and model, and the warning is logged only when raise returns true.
        thinking_notices().clear(row.id);
    } else if (thinking_notices().raise(row.id, fmt::format("{}\x1f{}", name, row.model))) {
        spdlog::warn("[ai] 云端与本地模板均无关闭思考参数, 该模型仍会思考 provider={} model={}", name, row.model);
    }
    return map;
}

}  // namespace

kiln_agent::Agent ProvideFactory::build_agent_without_thinking(const Row& row, std::string_view preamble,
                                                               std::vector<kiln_agent::DynamicTool> tools) {
    auto params = no_thinking_params(row);
    return finish_agent(row, preamble, std::move(tools), std::nullopt, std::move(params));
}

// Same path as the overload with a tool list, but the tools come from a running server handle and
// the list stays empty.
kiln_agent::Agent ProvideFactory::build_agent_without_thinking_on(const Row& row, std::string_view preamble,
                                                                  kiln_agent::ToolServerHandle tools) {
    auto params = no_thinking_params(row);
    return finish_agent(row, preamble, {}, std::move(tools), std::move(params));
}

// One unusable item rejects the whole response. An empty data array is accepted and gives an empty
// list.
std::vector<ImageSource> parse_generated_images(std::string_view body) {
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        throw Error(fmt::format("image generation response is not JSON: {} body: {}", e.what(), body));
    }
    if (!j.is_object() || !j.contains("data") || !j["data"].is_array()) {
        throw Error(fmt::format("image generation response is missing the data array: {}", body));
    }
    std::vector<ImageSource> out;
    for (const auto& item : j["data"]) {
        // Base64 data wins when an item has both forms. The type test matters: with "b64_json"
        // null and "url" a string, the item is read as a url.
        if (item.is_object() && item.contains("b64_json") && item["b64_json"].is_string()) {
            out.push_back({ImageSource::Kind::Base64, item["b64_json"].get<std::string>()});
        } else if (item.is_object() && item.contains("url") && item["url"].is_string()) {
            out.push_back({ImageSource::Kind::Url, item["url"].get<std::string>()});
        } else {
            throw Error(fmt::format("image generation response data item has neither b64_json nor url: {}", item.dump()));
        }
    }
    return out;
}

// The row and prompt are taken by value so that they live in the coroutine's frame; references
// could dangle once it suspends.
boost::asio::awaitable<ProvideFactory::ImageResult> ProvideFactory::generate_images(Row row, std::string prompt) {
    std::string base = trim_ws(row.url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    nlohmann::json body = id_params(row);
    body["model"] = row.model;
    body["prompt"] = prompt;
    body["n"] = 1;
    const std::string text = body.dump();
    const std::string key = row.key.value_or("");
    // Runs at most twice, since the only `continue` requires attempt 1.
    for (int attempt = 1;; ++attempt) {
        std::shared_ptr<kc::HttpClient> http;
        try {
            // Fetched inside the loop so that the second attempt gets the client built after the
            // reset, not the dropped one.
            http = http_client();
        } catch (const std::exception& e) {
            co_return ImageResult{{}, std::string(e.what())};
        }
        const auto start = std::chrono::steady_clock::now();
        kc::HttpRequest req;
        req.method = "POST";
        req.url = base + "/images/generations";
        // The key stays out of every log line: only the request carries it.
        req.headers.set("Authorization", "Bearer " + key);
        req.headers.set("content-type", "application/json");
        req.body = text;
        // Set only when the send succeeds. After the try block there is either a response, an HTTP
        // status with its body, or a failure text with neither.
        std::optional<kc::LazyResponse> resp;
        std::string failure;
        bool transport = false;
        std::optional<std::uint16_t> status;
        std::string status_body;
        try {
            resp.emplace(co_await http->send(std::move(req)));
        } catch (const kc::http_client::Error& e) {
            // The server did answer, so this is never retried. Its headers are still observed, as
            // they are for a successful reply.
            if (e.is_status()) {
                status = e.status();
                status_body = e.payload();
                if (e.headers()) {
                    std::vector<std::pair<std::string, std::string>> hs(e.headers()->entries().begin(),
                                                                        e.headers()->entries().end());
                    BaseApiService::api_observe_config_version(hs);
                }
            } else {
                // Only this kind of error allows a retry. Other client errors and plain exceptions
                // end the call at once.
                transport = e.kind() == kc::http_client::Error::Kind::Instance;
                failure = e.what();
            }
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (!resp && !status) {
            if (attempt == 1 && transport) {
                spdlog::warn("[ai] 生成请求传输失败, 重置连接后重试 attempt={} model={} 耗时={:.1f}s error={}", attempt,
                             row.model, seconds_since(start), failure);
                // Makes the next attempt open its connection through a new client. It also raises
                // the generation, so cached agents built on the old client no longer match.
                reset_http_client();
                continue;
            }
            spdlog::warn("[ai] 生成请求失败 model={} 耗时={:.1f}s error={}", row.model, seconds_since(start), failure);
            co_return ImageResult{{}, "image generation model request failed: " + failure};
        }
        if (status) {
            spdlog::warn("[ai] 生成请求失败 model={} 耗时={:.1f}s status={} body={}", row.model, seconds_since(start),
                         kc::status_text(*status), status_body);
            co_return ImageResult{{}, fmt::format("image generation model request failed: HTTP {} {}", *status, status_body)};
        }
        // Past the two checks above, resp is known to be set. The headers are observed before the
        // body is read, so a failed read does not lose them.
        BaseApiService::api_observe_config_version(
            std::vector<std::pair<std::string, std::string>>(resp->headers.entries().begin(), resp->headers.entries().end()));
        std::string reply;
        try {
            // A failure while reading the body ends the call with an error text; the retry covers
            // the send only.
            reply = co_await resp->body.read();
        } catch (const std::exception& e) {
            co_return ImageResult{{}, fmt::format("failed to read image generation response: {}", e.what())};
        }
        try {
            // Errors thrown by the parser become the error text of the result. An empty image list
            // still counts as success.
            auto images = parse_generated_images(reply);
            spdlog::info("[ai] 生成请求完成 model={} 耗时={:.1f}s 图片={}", row.model, seconds_since(start), images.size());
            co_return ImageResult{std::move(images), std::nullopt};
        } catch (const std::exception& e) {
            co_return ImageResult{{}, std::string(e.what())};
        }
    }
}

}  // namespace velmora
