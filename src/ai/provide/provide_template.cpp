/*
 * Answers what is known in advance about a provider kind and its models from one compiled-in
 * table. A numeric code first becomes a kind through kind_of; the kind then selects table rows, a
 * single one by model name for the two resolve functions, or its whole group for template_models.
 * build_one joins that group with a display name and a default address, and to_json writes the
 * result out. Listing and lookup both expand a row's thinking switch through off_params, so they
 * agree. The table is constant, so calls need no order and no lock.
 */
#include "ai/provide/provide_template.hpp"

#include <nlohmann/json.hpp>

namespace velmora::provide_template {
namespace {

using K = AiProviderType;

// A tag for the request parameters that turn thinking off, because a JSON value cannot sit in a
// constexpr table; off_params expands it. None yields no parameters and says nothing about whether
// the model thinks.
enum class Off { None, D, M, L, Q };

struct Row {
    K kind;
    const char* name;
    std::int32_t max_token;
    bool vision;
    Off off;
};

// Row order matters: template_models returns the rows of a kind in this order, and find stops at
// the first match, so a second row with the same kind and name would be listed but not reached by
// lookups. Custom has no rows, so it lists no models and resolves nothing.
constexpr Row kModels[] = {
    {K::OpenAi, "gpt-4o", 128000, true, Off::None},
    {K::OpenAi, "gpt-4o-mini", 128000, true, Off::None},
    {K::OpenAi, "gpt-4-turbo", 128000, true, Off::None},
    {K::OpenAi, "gpt-4.1", 1048576, true, Off::None},
    {K::OpenAi, "gpt-4.1-mini", 1048576, true, Off::None},
    {K::OpenAi, "o3", 200000, true, Off::M},
    {K::OpenAi, "o4-mini", 200000, true, Off::M},
    {K::OpenAi, "gpt-5.4", 1000000, true, Off::M},
    {K::OpenAi, "gpt-5.4-mini", 1000000, true, Off::M},
    {K::Anthropic, "claude-opus-4-20250514", 200000, true, Off::D},
    {K::Anthropic, "claude-sonnet-4-20250514", 200000, true, Off::D},
    {K::Anthropic, "claude-sonnet-4-5-20250929", 200000, true, Off::D},
    {K::Anthropic, "claude-haiku-4-5-20251001", 200000, true, Off::D},
    {K::Anthropic, "claude-opus-4-5-20251101", 200000, true, Off::D},
    {K::Anthropic, "claude-3-5-sonnet-20241022", 200000, true, Off::None},
    {K::DeepSeek, "deepseek-chat", 1000000, false, Off::None},
    {K::DeepSeek, "deepseek-reasoner", 1000000, false, Off::None},
    {K::DeepSeek, "deepseek-v4-pro", 1000000, false, Off::D},
    {K::DeepSeek, "deepseek-v4-flash", 1000000, false, Off::D},
    {K::Ollama, "llama3.3:70b", 128000, false, Off::None},
    {K::Ollama, "qwen3:32b", 128000, false, Off::None},
    {K::Ollama, "deepseek-r1:70b", 128000, false, Off::None},
    {K::OpenRouter, "anthropic/claude-sonnet-4", 200000, true, Off::None},
    {K::OpenRouter, "openai/gpt-4o", 128000, true, Off::None},
    {K::OpenRouter, "google/gemini-2.5-pro", 1048576, true, Off::None},
    {K::OpenRouter, "deepseek/deepseek-chat", 1000000, false, Off::None},
    {K::OpenRouter, "meta-llama/llama-3.3-70b-instruct", 131072, false, Off::None},
    {K::Moonshot, "kimi-k3", 1000000, false, Off::None},
    {K::Moonshot, "kimi-k2.6", 256000, false, Off::D},
    {K::Moonshot, "kimi-k2.7-code", 256000, false, Off::None},
    {K::Moonshot, "kimi-k2.7-code-highspeed", 256000, false, Off::None},
    {K::Qwen, "qwen3.7-max", 1000000, false, Off::Q},
    {K::Qwen, "qwen3.7-plus", 1000000, false, Off::Q},
    {K::Qwen, "qwen3.7-max-preview", 1000000, false, Off::Q},
    {K::Zhipu, "glm-5.2", 1000000, false, Off::D},
    {K::Zhipu, "glm-5.1", 200000, false, Off::D},
    {K::Zhipu, "glm-5", 200000, false, Off::D},
    {K::Zhipu, "glm-5-turbo", 200000, false, Off::D},
    {K::Zhipu, "glm-4.7", 200000, false, Off::D},
    {K::Zhipu, "glm-4.7-flash", 200000, false, Off::D},
    {K::Zhipu, "glm-5v-turbo", 200000, true, Off::D},
    {K::Xai, "grok-4.6", 500000, true, Off::L},
    {K::Xai, "grok-4.5", 500000, true, Off::L},
    {K::Xai, "grok-4.3", 1000000, true, Off::None},
    {K::Xai, "grok-4.20-0309-non-reasoning", 1000000, true, Off::None},
    {K::Xai, "grok-4.20-0309-reasoning", 1000000, true, Off::None},
    {K::Xai, "grok-build-0.1", 256000, false, Off::None},
};

// Absent for None, otherwise a one-key object: the o3 row carries M and gives {"reasoning_effort":
// "minimal"}, the qwen3.7-max row carries Q and gives {"enable_thinking": false}.
std::optional<nlohmann::json> off_params(Off off) {
    switch (off) {
        case Off::None: return std::nullopt;
        case Off::D: return thinking_disabled();
        case Off::M: return nlohmann::json{{"reasoning_effort", "minimal"}};
        case Off::L: return nlohmann::json{{"reasoning_effort", "low"}};
        case Off::Q: return nlohmann::json{{"enable_thinking", false}};
    }
    return std::nullopt;
}

// Kind and full name must both match: gpt-4o is found under OpenAi, while OpenRouter has it only
// as openai/gpt-4o. The pointer leads into the static table, so it stays valid.
const Row* find(K kind, std::string_view model) {
    for (const auto& r : kModels) {
        if (r.kind == kind && model == r.name) return &r;
    }
    return nullptr;
}

}  // namespace

nlohmann::ordered_json to_json(const RespAiModelInfo& m) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["name"] = m.name;
    j["max_token"] = m.max_token;
    j["vision"] = m.vision;
    // json and ordered_json are distinct types, so the value is carried over as text: dumped from
    // one and parsed into the other.
    if (m.no_thinking) j["no_thinking"] = nlohmann::ordered_json::parse(m.no_thinking->dump());
    return j;
}

nlohmann::ordered_json to_json(const RespAiProviderInfo& p) {
    nlohmann::ordered_json models = nlohmann::ordered_json::array();
    for (const auto& m : p.models) models.push_back(to_json(m));
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["name"] = p.name;
    j["provide_id"] = p.provide_id;
    j["models"] = std::move(models);
    // Both branches are spelled as ordered_json to give the conditional a single type.
    j["default_url"] = p.default_url ? nlohmann::ordered_json(*p.default_url) : nlohmann::ordered_json(nullptr);
    return j;
}

std::optional<AiProviderType> kind_of(std::optional<std::int16_t> code) {
    // The range test has to come before the shift, since a negative count or one beyond the mask's
    // width is undefined behaviour.
    if (!code || *code < 0 || *code > 20) return std::nullopt;
    // Each accepted code has its bit set in the mask. Code 8 leaves 0x1001, whose lowest bit is 1,
    // and passes; code 9 leaves 0x800, whose lowest bit is 0, and is refused. A new kind needs its
    // bit here as well as entries in debug_name, build_one and all_kinds.
    if (((0x1001FFu >> *code) & 1u) == 0) return std::nullopt;
    return static_cast<AiProviderType>(*code);
}

std::string_view debug_name(AiProviderType kind) {
    switch (kind) {
        case K::OpenAi: return "OpenAi";
        case K::Anthropic: return "Anthropic";
        case K::DeepSeek: return "DeepSeek";
        case K::Ollama: return "Ollama";
        case K::OpenRouter: return "OpenRouter";
        case K::Moonshot: return "Moonshot";
        case K::Qwen: return "Qwen";
        case K::Zhipu: return "Zhipu";
        case K::Xai: return "Xai";
        case K::Custom: return "Custom";
    }
    return "Custom";
}

std::vector<RespAiModelInfo> template_models(AiProviderType kind) {
    std::vector<RespAiModelInfo> out;
    for (const auto& r : kModels) {
        if (r.kind == kind) out.push_back({r.name, r.max_token, r.vision, off_params(r.off)});
    }
    return out;
}

// The doubled inner braces make {"type": "disabled"} an object; with one pair fewer it would
// become the array ["type", "disabled"].
nlohmann::json thinking_disabled() { return nlohmann::json{{"thinking", {{"type", "disabled"}}}}; }

std::optional<std::int32_t> resolve_max_token(AiProviderType kind, std::string_view model) {
    const Row* r = find(kind, model);
    if (!r) return std::nullopt;
    return r->max_token;
}

// An empty result has two causes the caller cannot tell apart: the model is not in the table, or
// its row is marked None.
std::optional<nlohmann::json> resolve_no_thinking(AiProviderType kind, std::string_view model) {
    const Row* r = find(kind, model);
    if (!r) return std::nullopt;
    return off_params(r->off);
}

RespAiProviderInfo build_one(AiProviderType kind) {
    RespAiProviderInfo p;
    p.provide_id = static_cast<std::int16_t>(kind);
    p.models = template_models(kind);
    switch (kind) {
        case K::OpenAi: p.name = "OpenAI"; p.default_url = "https://api.openai.com/v1"; break;
        case K::Anthropic: p.name = "Anthropic"; p.default_url = "https://api.anthropic.com"; break;
        case K::DeepSeek: p.name = "DeepSeek"; p.default_url = "https://api.deepseek.com"; break;
        // The server's own chat API sits at its root ("/api/chat"), not under
        // the "/v1" of its OpenAI-compatible one.
        case K::Ollama: p.name = "Ollama"; p.default_url = "http://127.0.0.1:11434"; break;
        case K::OpenRouter: p.name = "OpenRouter"; p.default_url = "https://openrouter.ai/api/v1"; break;
        case K::Moonshot: p.name = "Moonshot Kimi"; p.default_url = "https://api.moonshot.cn/v1"; break;
        case K::Qwen: p.name = "阿里千问 (百炼)"; p.default_url = "https://dashscope.aliyuncs.com/compatible-mode/v1"; break;
        case K::Zhipu: p.name = "智谱 AI (Z.ai)"; p.default_url = "https://api.z.ai/api/paas/v4"; break;
        case K::Xai: p.name = "xAI Grok"; p.default_url = "https://api.x.ai/v1"; break;
        // No default address: it stays unset, and to_json writes it as null.
        case K::Custom: p.name = "自定义中转 (OpenAI 兼容)"; break;
    }
    return p;
}

const std::vector<AiProviderType>& all_kinds() {
    // Built once on the first call, which the language makes thread-safe, so the returned
    // reference stays valid for later use.
    static const std::vector<AiProviderType> kinds = {K::OpenAi, K::Anthropic, K::DeepSeek, K::Ollama, K::OpenRouter,
                                                      K::Moonshot, K::Qwen, K::Zhipu, K::Xai, K::Custom};
    return kinds;
}

}  // namespace velmora::provide_template
